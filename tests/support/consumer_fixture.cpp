/*
 * Builds both ends of a channel for consumer tests, inside one process or across forked ones. A
 * RawChannel binds the producer's sockets, connects the consumer's to them and puts the latter in
 * a handle, which connect_raw moves into a Consumer; from then on the test speaks to that consumer
 * through the ROUTER and the data socket. A RoleProcess forks a child that blocks on its pipe
 * until start() sends the endpoint, then runs its body with a messenger of its own. Its pipes and
 * time budget exist before the fork, so both sides hold them.
 */
#include "support/consumer_fixture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "hub/zmq_context.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {

// The pid separates processes running side by side, the counter separates calls within one. It is
// shared by all prefixes: a third call, with "ring" in process 812, gives "/qvr_test_ring_812_3".
// The counter is a plain int, so calls must not overlap between threads.
std::string unique_channel(const std::string &prefix) {
    remove_shm_of_dead_tests_once();
    static int counter = 0;
    return "/qvr_test_" + prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}


hub::ProducerOptions producer_options(const std::string &channel) {
    hub::ProducerOptions o;
    o.channel_name = channel;
    // Must stay equal to expected_schema_hash in consumer_options; a test of a mismatch changes
    // one of them afterwards.
    o.schema_hash = std::string(32, '\xab');
    o.schema_version = 1;
    o.timeout_ms = scaled_ms(o.timeout_ms); // the registration reply
    return o;
}

hub::ConsumerOptions consumer_options(const std::string &channel) {
    hub::ConsumerOptions o;
    o.channel_name = channel;
    o.expected_schema_hash = std::string(32, '\xab');
    o.consumer_uid = "CONS-TEST-1";
    o.consumer_name = "test-consumer";
    o.timeout_ms = scaled_ms(o.timeout_ms);
    return o;
}

hub::DataBlockConfig small_block(uint64_t secret, hub::ConsumerSyncPolicy sync) {
    hub::DataBlockConfig c;
    c.policy = hub::DataBlockPolicy::RingBuffer;
    c.consumer_sync_policy = sync;
    c.physical_page_size = hub::system_page_size();
    c.ring_buffer_capacity = 4;
    c.shared_secret = secret;
    return c;
}

void run_endpoint_scenario(const Scenario &body) {
    run_logged_scenario(body, ScenarioSetup()
                                  .with_zmq_context()
                                  .with_hub()
                                  .at_level(utils::Logger::Level::TRACE)
                                  .echoing_log(LogEcho::OnFailure));
}

// --- RawChannel -------------------------------------------------------------------

namespace {
std::string last_endpoint(zmq::socket_t &s) { return s.get(zmq::sockopt::last_endpoint); }
} // namespace

RawChannel::RawChannel(const std::string &name, hub::ChannelPattern pattern, bool has_shm,
                       std::string data_transport, std::string zmq_node_endpoint) {
    zmq::context_t &ctx = *hub::get_zmq_context();
    router_ = zmq::socket_t(ctx, zmq::socket_type::router);
    // With no linger, closing a socket drops what is still unsent, so ending the context does not
    // wait for a peer that has gone.
    router_.set(zmq::sockopt::linger, 0);
    // The system picks a free port; last_endpoint reads back the address really bound, which the
    // connecting side needs.
    router_.bind("tcp://127.0.0.1:*");
    zmq::socket_t dealer(ctx, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::linger, 0);
    identity_ = "consumer-" + std::to_string(::getpid());
    // Set before connect, because a routing id applies only to later connections. Choosing it here
    // lets the ROUTER address the consumer without first reading a message from it.
    dealer.set(zmq::sockopt::routing_id, identity_);
    dealer.connect(last_endpoint(router_));
    zmq::socket_t consumer_data;
    const bool has_data = pattern != hub::ChannelPattern::Bidir;
    if (has_data) {
        const bool pubsub = pattern == hub::ChannelPattern::PubSub;
        // XPUB rather than PUB: it hands subscriptions to its owner as readable messages, which
        // wait_subscribed relies on.
        data_ = zmq::socket_t(ctx, pubsub ? zmq::socket_type::xpub : zmq::socket_type::push);
        data_.set(zmq::sockopt::linger, 0);
        data_.bind("tcp://127.0.0.1:*");
        consumer_data = zmq::socket_t(ctx, pubsub ? zmq::socket_type::sub : zmq::socket_type::pull);
        consumer_data.set(zmq::sockopt::linger, 0);
        // A SUB socket receives nothing until it subscribes.
        if (pubsub) consumer_data.set(zmq::sockopt::subscribe, "");
        consumer_data.connect(last_endpoint(data_));
    }
    // The consumer's sockets leave with the handle; router_ and data_ stay here. For Bidir both
    // data sockets are left unopened.
    handle = hub::make_consumer_handle(name, pattern, has_shm, std::move(dealer), std::move(consumer_data), has_data,
                                       name, std::move(data_transport), std::move(zmq_node_endpoint));
}

// ZeroMQ delivers a multipart message whole, so once the poll succeeds the later frames are there
// too and the loop does not wait.
std::vector<std::string> RawChannel::recv_ctrl(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) return {};
    std::vector<std::string> frames;
    for (;;) {
        zmq::message_t m;
        (void)router_.recv(m);
        frames.push_back(m.to_string());
        if (!m.more()) break;
    }
    // The ROUTER puts the sender's identity first: {"consumer-812", "C", type, payload} is
    // returned as {"C", type, payload}.
    frames.erase(frames.begin()); // identity
    return frames;
}

// The ROUTER consumes the identity frame to choose the peer. `frames` needs at least one element,
// since its last one ends the message that the identity opened.
void RawChannel::send_raw_ctrl(const std::vector<std::string> &frames) {
    router_.send(zmq::buffer(identity_), zmq::send_flags::sndmore);
    for (size_t i = 0; i < frames.size(); ++i) {
        router_.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

// The ROUTER stays in the middle of this message: the identity of a later send would be taken as
// one more of its parts.
void RawChannel::send_unfinished_ctrl(const std::vector<std::string> &frames) {
    router_.send(zmq::buffer(identity_), zmq::send_flags::sndmore);
    for (const std::string &f : frames) router_.send(zmq::buffer(f), zmq::send_flags::sndmore);
}

void RawChannel::send_ctrl(const std::string &type, const std::string &payload) {
    send_raw_ctrl({"C", type, payload});
}

void RawChannel::send_bidir_data(const std::string &payload) { send_raw_ctrl({"A", payload}); }

void RawChannel::send_data(const std::string &payload, const std::string &kind) {
    data_.send(zmq::buffer(kind), zmq::send_flags::sndmore);
    data_.send(zmq::buffer(payload), zmq::send_flags::none);
}

// A publisher drops messages that have no subscriber, so call this before the first send_data on
// PubSub.
bool RawChannel::wait_subscribed(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{data_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) return false;
    zmq::message_t m;
    return data_.recv(m).has_value();
}

std::optional<hub::Consumer> connect_raw(hub::Messenger &m, RawChannel &raw, const std::string &name,
                                         hub::ConsumerOptions o) {
    // The whole of `o` is replaced, so other fields set without a channel name are lost.
    if (o.channel_name.empty()) o = consumer_options(name);
    return hub::Consumer::connect_from_parts(m, std::move(raw.handle), nullptr, o);
}

// --- LinePipe ---------------------------------------------------------------------

// --- RoleProcess ------------------------------------------------------------------

RoleProcess::RoleProcess(std::function<void(const RoleLink &)> body) {
    pid_ = spawn_child([this, body = std::move(body)]() -> int {
        return scenario_main(
            [&](const ScenarioLog &log) {
                // The first line is taken as the endpoint, so start() has to come before any
                // tell().
                const std::string endpoint = to_child_.recv(budget_.left(30s));
                ASSERT_FALSE(endpoint.empty());
                hub::Messenger messenger;
                ASSERT_TRUE(messenger.connect(endpoint));
                // The pipes swap names here: the test's to_child_ is the role's from_test.
                RoleLink link{messenger, log, to_child_, from_child_, budget_};
                body(link);
            },
            ScenarioSetup()
                .with_zmq_context()
                .with_hub()
                .at_level(utils::Logger::Level::TRACE)
                .echoing_log(LogEcho::OnFailure));
    });
}

bool RoleProcess::finished_ok() {
    // A role ended by a signal, as by kill_now, does not count as finished.
    const ChildResult r = wait_child_for(pid_, budget_.left_for_child(60s));
    return r.exited && r.exit_code == 0;
}

void RoleProcess::kill_now() { ::kill(pid_, SIGKILL); }

} // namespace quorvane::test
