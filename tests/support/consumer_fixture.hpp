#pragma once
// Consumer endpoint scenarios.
//
// Unit level: one scenario child (Logger, ZMQContext, CryptoUtils and the hub
// module) builds a consumer handle from raw ZeroMQ sockets (RawChannel) and
// plays the producer's end itself; the messenger is not connected, so hooks
// and deregistration go nowhere.
//
// Cross-process: the test process forks a producer and a consumer process
// (RoleProcess) before any thread or ZeroMQ context exists, then serves the
// broker double itself; each role waits for the broker's endpoint, connects
// its own messenger and runs its body, talking to the test over line pipes.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "support/test_timing.hpp"
#include "hub/channel_handle.hpp"
#include "hub/consumer.hpp"
#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/messenger.hpp"
#include "hub/producer.hpp"
#include "support/line_pipe.hpp"
#include "support/channel_registry_double.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test {

using namespace std::chrono_literals;

// "/qvr_test_<prefix>_<pid>_<n>": a channel name that is also a unique
// shared-memory name.
std::string unique_channel(const std::string &prefix);

hub::ProducerOptions producer_options(const std::string &channel);
// Its time-out (discovery, registration, the data block) is scaled.
hub::ConsumerOptions consumer_options(const std::string &channel);
// A small ring (4 slots of one page), Sequential, with `secret`.
hub::DataBlockConfig small_block(uint64_t secret, hub::ConsumerSyncPolicy sync = hub::ConsumerSyncPolicy::Sequential);

// Runs `body` in a scenario child (ZMQ context and hub module, TRACE log,
// echoed on failure).
void run_endpoint_scenario(const Scenario &body);

// The producer's end of a channel made of raw sockets, and a consumer handle
// connected to it.
class RawChannel {
public:
    RawChannel(const std::string &name, hub::ChannelPattern pattern, bool has_shm = false,
               std::string data_transport = "shm", std::string zmq_node_endpoint = {});
    // Moved into connect_from_parts.
    hub::ChannelHandle handle;

    // Frames after the identity of the next message on the ROUTER; empty on time-out.
    std::vector<std::string> recv_ctrl(std::chrono::milliseconds timeout = scaled(5s));
    void send_ctrl(const std::string &type, const std::string &payload);
    void send_bidir_data(const std::string &payload);
    // On the data socket (PubSub, Pipeline); `kind` is the first frame.
    void send_data(const std::string &payload, const std::string &kind = "A");
    // Sends frames as given to the consumer on the ROUTER.
    void send_raw_ctrl(const std::vector<std::string> &frames);
    // Sends frames all marked "more": a message whose sender never ends it.
    void send_unfinished_ctrl(const std::vector<std::string> &frames);
    // PubSub: waits for the subscription on the XPUB.
    bool wait_subscribed(std::chrono::milliseconds timeout = scaled(5s));
    const std::string &consumer_identity() const { return identity_; }

private:
    zmq::socket_t router_;
    zmq::socket_t data_;
    std::string identity_;
};

// The consumer on `raw`'s handle (default options for `name` when `o` names
// no channel), without a data block.
std::optional<hub::Consumer> connect_raw(hub::Messenger &m, RawChannel &raw, const std::string &name,
                                         hub::ConsumerOptions o = {});


// A role's waits (its link's and the test's for it) end within the row's time.
struct RoleLink {
    hub::Messenger &messenger;
    const ScenarioLog &log;
    const LinePipe &from_test;
    const LinePipe &to_test;
    const RowBudget &budget;
    // `timeout` is scaled.
    std::string wait(std::chrono::milliseconds timeout = 30s) const { return from_test.recv(budget.left(timeout)); }
    void tell(const std::string &line) const { to_test.send(line); }
};

// A role process with its own lifecycle and messenger. Forked at
// construction: construct every role before the broker double.
class RoleProcess {
public:
    explicit RoleProcess(std::function<void(const RoleLink &)> body);
    RoleProcess(const RoleProcess &) = delete;
    RoleProcess &operator=(const RoleProcess &) = delete;

    // Hands the broker's endpoint to the role; it connects and runs its body.
    void start(const ChannelRegistryDouble &broker) const { to_child_.send(broker.endpoint()); }
    void tell(const std::string &line) const { to_child_.send(line); }
    // `timeout` is scaled.
    std::string wait(std::chrono::milliseconds timeout = 30s) const { return from_child_.recv(budget_.left(timeout)); }
    pid_t pid() const { return pid_; }
    // Waits for the process (killed when it outlives the wait); true when it
    // exited 0.
    bool finished_ok();
    void kill_now();

private:
    const RowBudget budget_; // before the fork: the role's waits share it
    LinePipe to_child_;
    LinePipe from_child_;
    pid_t pid_ = -1;
};

} // namespace quorvane::test
