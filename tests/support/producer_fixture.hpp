#pragma once
// Producer endpoint scenarios: the producer runs in a forked scenario child
// (Logger, ZMQContext, CryptoUtils and the hub module) against a scripted
// broker that acknowledges registrations and hands the recorded REG_REQ out
// on discovery. Consumer peers are separate processes, forked from the test
// process before any thread or ZeroMQ context exists; each connects through
// its own messenger (connect_channel) and is driven over a line pipe.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/channel_handle.hpp"
#include "hub/data_block_config.hpp"
#include "hub/messenger.hpp"
#include "hub/producer.hpp"
#include "support/line_pipe.hpp"
#include "support/test_timing.hpp"
#include "support/logged_scenario.hpp"
#include "support/scripted_broker.hpp"

namespace quorvane::test {

// Acknowledges REG_REQ (or refuses it while `refuse` is set), DEREG_REQ,
// CONSUMER_REG_REQ and CONSUMER_DEREG_REQ; answers DISC_REQ from the last
// recorded REG_REQ.
struct ChannelBroker {
    ScriptedBroker broker;
    std::mutex mu;
    nlohmann::json registration;
    std::atomic<bool> refuse{false};

    ChannelBroker();
    // The broker's thread reads the members below: stop it before they go.
    ~ChannelBroker() { broker.stop(); }
    nlohmann::json last_registration();
    size_t count(const std::string &type) const { return broker.received_of(type).size(); }
    size_t heartbeats() const { return count("HEARTBEAT_REQ"); }
    // Pushes a notice to the producer's messenger (the client that registered).
    void push(const std::string &type, const nlohmann::json &body);
};

// A connected messenger of the scenario child.
struct ConnectedMessenger {
    hub::Messenger messenger;
    explicit ConnectedMessenger(const ChannelBroker &broker);
};

// The default options of the tests: channel `name`, PubSub, no shm, a 32-byte hash.
hub::ProducerOptions options_for(const std::string &name);
std::string unique_channel(const std::string &prefix);
// A four-slot ring buffer of one page per slot.
hub::DataBlockConfig small_block();


// What a consumer peer's body works with.
struct ConsumerPeer {
    hub::ChannelHandle &handle;
    const LinePipe &from_test;
    const LinePipe &to_test;
    // Empty when the test sends nothing for a minute (scaled): a failed
    // scenario never leaves the consumer waiting for ever.
    std::string wait() const { return from_test.recv(scaled(std::chrono::seconds(60))); }
    void tell(const std::string &line) const { to_test.send(line); }
    // A control message to the producer.
    bool ctrl(const std::string &type, const std::string &payload) const {
        return handle.send_typed_ctrl(type, payload.data(), payload.size());
    }
    // The control socket queues only to a finished connection, and a CURVE
    // handshake on a loaded machine can outlast one send's wait.
    bool hello(uint64_t pid) const {
        return eventually([&] { return ctrl("HELLO", hub::peer::make_hello_payload(pid)); });
    }
    // Another connection of this process to the channel (a new identity).
    std::function<hub::ChannelHandle()> another;
};

// A consumer process. Forked at construction (call it before the scenario);
// it waits for "<broker endpoint> <channel>", connects, tells "ready" and
// runs `body`. Its exit code says whether its own checks held. A process
// never waited for is killed and reaped when the object goes.
class ConsumerProcess {
public:
    explicit ConsumerProcess(std::function<void(const ConsumerPeer &)> body);
    ~ConsumerProcess();
    ConsumerProcess(const ConsumerProcess &) = delete;
    ConsumerProcess &operator=(const ConsumerProcess &) = delete;

    // From the scenario child: lets the consumer connect and waits for "ready".
    void connect(const ChannelBroker &broker, const std::string &channel) const;
    void tell(const std::string &line) const { to_child_.send(line); }
    // The consumer's next line; empty after the bound, or at once when the
    // consumer ended without one (its own checks failed).
    std::string wait() const;
    pid_t pid() const { return pid_; }
    // Waits for the process (test process only; killed after a generous
    // bound); true when it exited 0.
    bool finished_ok();

private:
    LinePipe to_child_;
    LinePipe from_child_;
    pid_t pid_ = -1;
    pid_t owner_ = -1; // the process that forked it, the only one that may reap it
    bool waited_ = false;
};

// Runs `scenario` as a producer scenario child (TRACE log, echoed on failure).
void run_producer_scenario(const Scenario &scenario);

} // namespace quorvane::test
