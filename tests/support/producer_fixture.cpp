/*
 * Plays the broker for a producer under test and supplies real consumer processes to talk to it.
 * The scripted broker keeps the last accepted registration under a mutex and builds its discovery
 * answers from it, so the producer has to register before a consumer looks the channel up. A
 * consumer process blocks on its pipe until connect() sends the endpoint and channel, then opens
 * the channel, reports ready and runs its body. Later lines pass through the same two pipes, and
 * finished_ok() or the destructor reaps the process.
 */
#include "support/producer_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "hub/detail/broker_replies.hpp"
#include "hub/registration_records.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {

using json = nlohmann::json;
using Frames = ScriptedBroker::Frames;
namespace proto = hub::protocol;

// A consumer's connect_channel and a producer's registration time-out: 5 s,
// longer under the sanitizers.
const int kConnectMs = static_cast<int>(scaled(std::chrono::seconds(5)).count());

ChannelBroker::ChannelBroker() {
    broker.on("REG_REQ", [this](const ScriptedBroker::Received &r) {
        const std::string name = r.body()["channel_name"];
        // A refusal returns before the body is stored, so discovery goes on answering from the
        // last accepted registration.
        if (refuse) {
            return std::vector<Frames>{
                ScriptedBroker::control("ERROR", proto::make_error_reply("SCHEMA_MISMATCH", "refused by test"))};
        }
        // Handlers run on the broker's thread while the test may call last_registration(), hence
        // the lock.
        std::lock_guard lock(mu);
        registration = r.body();
        return std::vector<Frames>{ScriptedBroker::control("REG_ACK", proto::make_reg_ack(name))};
    });
    broker.on("DISC_REQ", [this](const ScriptedBroker::Received &) {
        std::lock_guard lock(mu);
        proto::DiscoveryReply reply;
        // Needs an accepted REG_REQ first, because json::value throws on the null that
        // `registration` holds until then. Keys missing from the body take the defaults given
        // here: a registration with just a channel name is discovered as PubSub over "shm", with
        // has_shared_memory false.
        reply.shm_name = registration.value("shm_name", "");
        reply.schema_hash = registration.value("schema_hash", "");
        reply.schema_version = registration.value("schema_version", 0u);
        reply.has_shared_memory = registration.value("has_shared_memory", false);
        reply.channel_pattern = hub::channel_pattern_from_str(registration.value("channel_pattern", "PubSub"));
        reply.zmq_ctrl_endpoint = registration.value("zmq_ctrl_endpoint", "");
        reply.zmq_data_endpoint = registration.value("zmq_data_endpoint", "");
        reply.zmq_pubkey = registration.value("zmq_pubkey", "");
        reply.data_transport = registration.value("data_transport", "shm");
        reply.zmq_node_endpoint = registration.value("zmq_node_endpoint", "");
        return std::vector<Frames>{ScriptedBroker::control("DISC_ACK", proto::make_disc_ack(reply))};
    });
    broker.on("CONSUMER_REG_REQ", [](const ScriptedBroker::Received &r) {
        const std::string name = r.body()["channel_name"];
        return std::vector<Frames>{
            ScriptedBroker::control("CONSUMER_REG_ACK", proto::make_consumer_reg_ack(name))};
    });
    broker.reply_to("CONSUMER_DEREG_REQ", "CONSUMER_DEREG_ACK", proto::make_consumer_dereg_ack());
    broker.reply_to("DEREG_REQ", "DEREG_ACK", proto::make_dereg_ack());
}

json ChannelBroker::last_registration() {
    std::lock_guard lock(mu);
    return registration;
}

void ChannelBroker::push(const std::string &type, const json &body) {
    // The notice goes to the identity of the front REG_REQ entry alone, even if several clients
    // registered; with no entry the identity is empty.
    const auto regs = broker.received_of("REG_REQ");
    broker.push(type, body, regs.empty() ? std::string() : regs.front().identity);
}

ConnectedMessenger::ConnectedMessenger(const ChannelBroker &broker) {
    EXPECT_TRUE(messenger.connect(broker.broker.endpoint()));
}

hub::ProducerOptions options_for(const std::string &name) {
    hub::ProducerOptions o;
    o.channel_name = name;
    // 32 raw bytes of 0xab, not hex digits.
    o.schema_hash = std::string(32, '\xab');
    o.schema_version = 3;
    o.timeout_ms = kConnectMs; // the registration reply
    return o;
}

std::string unique_channel(const std::string &prefix) {
    // The pid separates test processes running side by side and the counter separates calls within
    // one: prefix "chan" in process 4711 gives chan_4711_1, then chan_4711_2.
    static int counter = 0;
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

hub::DataBlockConfig small_block() {
    hub::DataBlockConfig c;
    c.policy = hub::DataBlockPolicy::RingBuffer;
    c.consumer_sync_policy = hub::ConsumerSyncPolicy::Latest_only;
    c.physical_page_size = hub::system_page_size();
    c.ring_buffer_capacity = 4;
    return c;
}


// owner_ is set before the fork, so each copy of the object made by a later fork still names the
// process that created the consumer.
ConsumerProcess::ConsumerProcess(std::function<void(const ConsumerPeer &)> body) : owner_(::getpid()) {
    pid_ = spawn_child([this, body = std::move(body)]() -> int {
        return scenario_main(
            [&](const ScenarioLog &) {
                // Both values come in one line split at whitespace, so neither may contain a
                // blank.
                std::istringstream in(to_child_.recv(scaled(std::chrono::seconds(60))));
                std::string endpoint, channel;
                in >> endpoint >> channel;
                hub::Messenger messenger;
                // A failed ASSERT leaves this lambda before "ready" is sent; the process then ends
                // without a line, which wait() on the test's side notices early.
                ASSERT_TRUE(messenger.connect(endpoint));
                auto handle = messenger.connect_channel(channel, kConnectMs);
                ASSERT_TRUE(handle.has_value());
                ConsumerPeer peer{*handle, to_child_, from_child_, [&]() {
                                      auto more = messenger.connect_channel(channel, kConnectMs);
                                      EXPECT_TRUE(more.has_value());
                                      return more ? std::move(*more) : hub::ChannelHandle();
                                  }};
                from_child_.send("ready");
                body(peer);
            },
            ScenarioSetup().with_zmq_context());
    });
}

ConsumerProcess::~ConsumerProcess() {
    // The scenario child is a fork with its own copy of this object. Without the pid check,
    // destroying that copy would kill a consumer that the test process still has to reap.
    if (waited_ || pid_ <= 0 || ::getpid() != owner_) return;
    ::kill(pid_, SIGKILL);
    wait_child(pid_);
}

namespace {

// True while `pid` runs; a zombie has ended. Works from any process, not
// only the parent.
bool still_running(pid_t pid) {
    // Signal 0 delivers nothing and just tests that the pid exists. A zombie passes this test too,
    // hence the look at its state below.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which is in parentheses and may itself contain
    // ')' or blanks, so the last ')' counts: in "42 (a) b) Z 1" the letter two places after it is
    // Z. Text that cannot be parsed counts as running, and the caller's time limit then ends the
    // wait.
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

} // namespace

std::string ConsumerProcess::wait() const {
    using namespace std::chrono;
    const auto end = steady_clock::now() + scaled(seconds(60));
    for (;;) {
        // Short slices let the loop notice a dead consumer within about 200 ms instead of sitting
        // out the whole limit.
        std::string line = from_child_.recv(milliseconds(200));
        if (!line.empty()) return line;
        if (steady_clock::now() >= end) return {};
        if (!still_running(pid_)) return from_child_.recv(milliseconds(0)); // a line written just before the end
    }
}

void ConsumerProcess::connect(const ChannelBroker &broker, const std::string &channel) const {
    to_child_.send(broker.broker.endpoint() + " " + channel);
    EXPECT_EQ(wait(), "ready");
}

bool ConsumerProcess::finished_ok() {
    // Set before the wait, so that the destructor never signals a pid that has been reaped and may
    // belong to another process by then.
    waited_ = true;
    const ChildResult r = wait_child_for(pid_, scaled(std::chrono::seconds(120)));
    return r.exited && r.exit_code == 0;
}

void run_producer_scenario(const Scenario &scenario) {
    run_logged_scenario(scenario, ScenarioSetup()
                                      .with_zmq_context()
                                      .with_hub()
                                      .at_level(utils::Logger::Level::TRACE)
                                      .echoing_log(LogEcho::OnFailure));
}

} // namespace quorvane::test
