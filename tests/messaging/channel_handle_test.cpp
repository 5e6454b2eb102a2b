// The channel handle and the peer protocol between a producer's handle and a
// consumer's handle over real CURVE sockets on 127.0.0.1, for each pattern,
// with the sockets made as the messenger makes them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/channel_handle.hpp"
#include "hub/messaging/channel_sockets.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelHandle;
using quorvane::hub::ChannelPattern;
namespace peer = quorvane::hub::peer;
namespace internal = quorvane::hub::internal;

std::string text_of(const std::vector<std::byte> &buf) {
    return std::string(reinterpret_cast<const char *>(buf.data()), buf.size());
}

// A producer's handle and one consumer's handle of one channel, in a
// context of their own (declared first, so it outlives the sockets).
struct PeerPair {
    zmq::context_t context{1};
    ChannelHandle producer;
    ChannelHandle consumer;
    std::string ctrl_endpoint;
    std::string data_endpoint;
    std::string public_key;

    explicit PeerPair(ChannelPattern pattern) {
        const auto keys = internal::CurveKeyPair::generate();
        EXPECT_TRUE(keys.has_value());
        auto ps = internal::bind_producer_sockets(context, pattern, *keys);
        ctrl_endpoint = ps.ctrl_endpoint;
        data_endpoint = ps.data_endpoint;
        public_key = keys->public_key;

        quorvane::hub::ConsumerInfo info;
        info.channel_pattern = pattern;
        info.zmq_ctrl_endpoint = ctrl_endpoint;
        // Bidir keeps no data socket even when an endpoint is reported.
        info.zmq_data_endpoint = pattern == ChannelPattern::Bidir ? ctrl_endpoint : data_endpoint;
        info.zmq_pubkey = public_key;
        auto cs = internal::connect_consumer_sockets(context, info);

        producer = quorvane::hub::make_producer_handle("lab.ch", pattern, true, std::move(ps.ctrl),
                                                       std::move(ps.data), ps.has_data, "lab.ch");
        consumer = quorvane::hub::make_consumer_handle("lab.ch", pattern, true, std::move(cs.ctrl),
                                                       std::move(cs.data), cs.has_data, "lab.ch", "zmq",
                                                       "tcp://127.0.0.1:7000");
    }

    // The consumer greets the producer; returns the identity the producer saw.
    std::string hello() {
        const std::string payload = peer::make_hello_payload(static_cast<uint64_t>(::getpid()));
        // A send waits at most 1 s for the connection; on a loaded machine it
        // may come up later, and a send that fails queues nothing.
        EXPECT_TRUE(quorvane::test::eventually(
            [&] { return consumer.send_typed_ctrl(peer::kHello, payload.data(), payload.size()); },
            std::chrono::seconds(10)));
        std::vector<std::byte> buf;
        std::string type;
        std::string identity;
        EXPECT_TRUE(producer.recv_ctrl(buf, quorvane::test::scaled_ms(5000), &type, &identity));
        EXPECT_EQ(type, "HELLO");
        EXPECT_EQ(text_of(buf), R"({"consumer_pid":)" + std::to_string(::getpid()) + "}");
        EXPECT_EQ(peer::read_hello_consumer_pid(text_of(buf)), static_cast<uint64_t>(::getpid()));
        EXPECT_FALSE(identity.empty());
        return identity;
    }
};

std::string pattern_name(ChannelPattern p) { return quorvane::hub::channel_pattern_to_str(p); }

class PeerProtocol : public ::testing::TestWithParam<ChannelPattern> {};

TEST_P(PeerProtocol, HelloControlDataAndBye) {
    const ChannelPattern pattern = GetParam();
    PeerPair pair(pattern);
    ASSERT_TRUE(pair.producer.is_valid());
    ASSERT_TRUE(pair.consumer.is_valid());
    EXPECT_EQ(pair.producer.internal_data_socket_ptr() != nullptr, pattern != ChannelPattern::Bidir);
    EXPECT_EQ(pair.consumer.internal_data_socket_ptr() != nullptr, pattern != ChannelPattern::Bidir);

    const std::string identity = pair.hello();

    // Typed and untyped control messages both ways.
    std::vector<std::byte> buf;
    std::string type;
    const std::string cfg = "rate=10";
    EXPECT_FALSE(pair.producer.send_typed_ctrl("CONFIG", cfg.data(), cfg.size())); // no identity
    ASSERT_TRUE(pair.producer.send_typed_ctrl("CONFIG", cfg.data(), cfg.size(), identity));
    ASSERT_TRUE(pair.consumer.recv_ctrl(buf, quorvane::test::scaled_ms(5000), &type));
    EXPECT_EQ(type, "CONFIG");
    EXPECT_EQ(text_of(buf), cfg);
    ASSERT_TRUE(pair.consumer.send_ctrl("x", 1));
    std::string seen_identity;
    ASSERT_TRUE(pair.producer.recv_ctrl(buf, quorvane::test::scaled_ms(5000), &type, &seen_identity));
    EXPECT_EQ(type, "CTRL");
    EXPECT_EQ(text_of(buf), "x");
    EXPECT_EQ(seen_identity, identity);

    // Data frames.
    const std::string record = "record-1";
    if (pattern == ChannelPattern::Bidir) {
        ASSERT_TRUE(pair.producer.send(record.data(), record.size(), identity));
        ASSERT_TRUE(pair.consumer.recv(buf, quorvane::test::scaled_ms(5000)));
        EXPECT_EQ(text_of(buf), record);
        ASSERT_TRUE(pair.consumer.send("up", 2));
        seen_identity.clear();
        ASSERT_TRUE(pair.producer.recv(buf, quorvane::test::scaled_ms(5000), &seen_identity));
        EXPECT_EQ(text_of(buf), "up");
        EXPECT_EQ(seen_identity, identity);
    } else {
        // A subscription reaches the XPUB some time after the connection.
        const bool got = quorvane::test::eventually(
            [&] {
                EXPECT_TRUE(pair.producer.send(record.data(), record.size()));
                return pair.consumer.recv(buf, 100);
            },
            10s, 1ms);
        ASSERT_TRUE(got);
        EXPECT_EQ(text_of(buf), record);
        EXPECT_FALSE(pair.consumer.send("up", 2));       // consumers send no data here
        EXPECT_FALSE(pair.producer.recv(buf, 100));      // producers receive none
        ASSERT_TRUE(pair.producer.send(nullptr, 0));     // an empty payload is an empty frame
        ASSERT_TRUE(pair.consumer.recv(buf, quorvane::test::scaled_ms(5000)));
        EXPECT_TRUE(buf.empty() || text_of(buf) == record);
    }

    // BYE carries an empty payload.
    ASSERT_TRUE(pair.consumer.send_typed_ctrl(peer::kBye, nullptr, 0));
    ASSERT_TRUE(pair.producer.recv_ctrl(buf, quorvane::test::scaled_ms(5000), &type, &seen_identity));
    EXPECT_EQ(type, "BYE");
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(seen_identity, identity);
}

// Without the producer's public key a peer gets nothing through either socket.
TEST_P(PeerProtocol, PlainPeersAreRefusedByCurveSockets) {
    const ChannelPattern pattern = GetParam();
    PeerPair pair(pattern);
    zmq::socket_t plain_ctrl(pair.context, zmq::socket_type::dealer);
    plain_ctrl.set(zmq::sockopt::linger, 0);
    plain_ctrl.connect(pair.ctrl_endpoint);
    const std::string payload = peer::make_hello_payload(1);
    plain_ctrl.send(zmq::str_buffer("C"), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    plain_ctrl.send(zmq::str_buffer("HELLO"), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    plain_ctrl.send(zmq::buffer(payload), zmq::send_flags::dontwait);
    std::vector<std::byte> buf;
    EXPECT_FALSE(pair.producer.recv_ctrl(buf, 500));

    if (pattern == ChannelPattern::PubSub) {
        zmq::socket_t plain_sub(pair.context, zmq::socket_type::sub);
        plain_sub.set(zmq::sockopt::linger, 0);
        plain_sub.set(zmq::sockopt::subscribe, "");
        plain_sub.connect(pair.data_endpoint);
        const bool curve_got = quorvane::test::eventually(
            [&] {
                EXPECT_TRUE(pair.producer.send("d", 1));
                return pair.consumer.recv(buf, 100);
            },
            10s, 1ms);
        EXPECT_TRUE(curve_got);
        zmq::pollitem_t item{plain_sub.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, 300ms);
        EXPECT_EQ(item.revents & ZMQ_POLLIN, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Patterns, PeerProtocol,
                         ::testing::Values(ChannelPattern::PubSub, ChannelPattern::Pipeline, ChannelPattern::Bidir),
                         [](const auto &info) { return pattern_name(info.param); });

// Wrong-kind and short messages are discarded by the receiver, which waits on.
TEST(PeerFraming, BidirDiscardsWrongKindAndShortMessages) {
    PeerPair pair(ChannelPattern::Bidir);
    const std::string identity = pair.hello();
    std::vector<std::byte> buf;
    std::string type;

    // Producer's ROUTER: recv_ctrl discards a data message, recv a control one.
    ASSERT_TRUE(pair.consumer.send("data", 4));
    ASSERT_TRUE(pair.consumer.send_typed_ctrl("T1", "c", 1));
    ASSERT_TRUE(pair.producer.recv_ctrl(buf, quorvane::test::scaled_ms(5000), &type));
    EXPECT_EQ(type, "T1");
    EXPECT_FALSE(pair.producer.recv(buf, 200)); // the data message is gone
    ASSERT_TRUE(pair.consumer.send_typed_ctrl("T2", "c", 1));
    ASSERT_TRUE(pair.consumer.send("data2", 5));
    ASSERT_TRUE(pair.producer.recv(buf, quorvane::test::scaled_ms(5000)));
    EXPECT_EQ(text_of(buf), "data2");
    EXPECT_FALSE(pair.producer.recv_ctrl(buf, 200));

    // Consumer's DEALER: a two-frame control message is discarded; a kind
    // frame of several bytes counts by its first byte.
    zmq::socket_t &router = *pair.producer.internal_ctrl_socket_ptr();
    const auto raw = [&](std::vector<std::string> frames) {
        router.send(zmq::buffer(identity), zmq::send_flags::sndmore);
        for (size_t i = 0; i < frames.size(); ++i) {
            router.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore
                                                                        : zmq::send_flags::none);
        }
    };
    raw({"C", "SHORT"});
    EXPECT_FALSE(pair.consumer.recv_ctrl(buf, 300));
    raw({"", "x"});       // empty kind frame
    raw({"AX", "long-kind"});
    ASSERT_TRUE(pair.consumer.recv(buf, quorvane::test::scaled_ms(5000)));
    EXPECT_EQ(text_of(buf), "long-kind");
    raw({"C", "T3", "p", "ignored"}); // frames after the payload are ignored
    ASSERT_TRUE(pair.consumer.recv_ctrl(buf, quorvane::test::scaled_ms(5000), &type));
    EXPECT_EQ(type, "T3");
    EXPECT_EQ(text_of(buf), "p");

    // A consumer that has gone: ZeroMQ drops the message, send still succeeds.
    EXPECT_TRUE(pair.producer.send("x", 1, "no-such-peer"));
    EXPECT_FALSE(pair.producer.send("x", 1, ""));
}

TEST(ChannelHandleState, TimeoutZeroInvalidateMoveAndDefaults) {
    PeerPair pair(ChannelPattern::PubSub);
    std::vector<std::byte> buf;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.consumer.recv(buf, 0));
    EXPECT_FALSE(pair.consumer.recv_ctrl(buf, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, quorvane::test::scaled(100ms));

    EXPECT_EQ(pair.consumer.channel_name(), "lab.ch");
    EXPECT_EQ(pair.consumer.shm_name(), "lab.ch");
    EXPECT_TRUE(pair.consumer.has_shm());
    EXPECT_EQ(pair.consumer.data_transport(), "zmq");
    EXPECT_EQ(pair.consumer.zmq_node_endpoint(), "tcp://127.0.0.1:7000");
    EXPECT_EQ(pair.producer.data_transport(), "shm");
    EXPECT_EQ(pair.producer.zmq_node_endpoint(), "");

    pair.consumer.invalidate();
    EXPECT_FALSE(pair.consumer.is_valid());
    EXPECT_NE(pair.consumer.internal_ctrl_socket_ptr(), nullptr);
    EXPECT_FALSE(pair.consumer.send_ctrl("x", 1));
    EXPECT_FALSE(pair.consumer.recv_ctrl(buf, 10));

    ChannelHandle moved(std::move(pair.producer));
    EXPECT_TRUE(moved.is_valid());
    EXPECT_FALSE(pair.producer.is_valid()); // NOLINT(bugprone-use-after-move): moved-from answers defaults
    EXPECT_EQ(pair.producer.data_transport(), "shm");
    EXPECT_EQ(pair.producer.channel_name(), "");
    EXPECT_EQ(pair.producer.pattern(), ChannelPattern::PubSub);
    EXPECT_FALSE(pair.producer.has_shm());
    EXPECT_EQ(pair.producer.internal_ctrl_socket_ptr(), nullptr);
    EXPECT_FALSE(pair.producer.send("x", 1));
    EXPECT_FALSE(pair.producer.recv(buf, 10));

    ChannelHandle fresh;
    EXPECT_FALSE(fresh.is_valid());
    EXPECT_EQ(fresh.data_transport(), "shm");
    fresh = std::move(moved); // the fresh handle's own implementation is freed
    EXPECT_TRUE(fresh.is_valid());
    EXPECT_EQ(fresh.pattern(), ChannelPattern::PubSub);

    zmq::context_t ctx;
    auto h = quorvane::hub::make_consumer_handle("c", ChannelPattern::Pipeline, false,
                                                 zmq::socket_t(ctx, zmq::socket_type::dealer), zmq::socket_t(),
                                                 false, "", "", "");
    EXPECT_EQ(h.data_transport(), "shm");
    EXPECT_EQ(h.pattern(), ChannelPattern::Pipeline);
    EXPECT_EQ(h.internal_data_socket_ptr(), nullptr);
}

TEST(PeerPayloads, HelloReading) {
    EXPECT_EQ(peer::make_hello_payload(42), R"({"consumer_pid":42})");
    const struct {
        const char *payload;
        uint64_t pid;
    } cases[] = {
        {R"({"consumer_pid":7})", 7}, {"{}", 0}, {R"({"consumer_pid":-1})", 0}, {R"({"consumer_pid":"7"})", 0},
        {"not json", 0},              {"", 0},   {"[7]", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(peer::read_hello_consumer_pid(c.payload), c.pid) << c.payload;
    }
}

} // namespace

// Sends never block without limit: a Pipeline producer with no consumer, and a
// consumer greeting a producer that is gone, are refused within the bound
// (1000 ms) and send nothing.
TEST(PeerSend, NoPeerIsRefusedWithinTheBound) {
    zmq::context_t context{1};
    const auto keys = internal::CurveKeyPair::generate();
    ASSERT_TRUE(keys.has_value());

    auto pipeline = internal::bind_producer_sockets(context, ChannelPattern::Pipeline, *keys);
    ChannelHandle producer = quorvane::hub::make_producer_handle(
        "lab.ch", ChannelPattern::Pipeline, false, std::move(pipeline.ctrl), std::move(pipeline.data),
        pipeline.has_data, "");

    // A Bidir producer that was there once: its endpoint no longer answers.
    quorvane::hub::ConsumerInfo info;
    info.channel_pattern = ChannelPattern::Bidir;
    info.zmq_pubkey = keys->public_key;
    {
        auto gone = internal::bind_producer_sockets(context, ChannelPattern::Bidir, *keys);
        info.zmq_ctrl_endpoint = gone.ctrl_endpoint;
    }
    auto cs = internal::connect_consumer_sockets(context, info);
    ChannelHandle consumer = quorvane::hub::make_consumer_handle(
        "lab.ch", ChannelPattern::Bidir, false, std::move(cs.ctrl), std::move(cs.data), cs.has_data, "", "shm", "");

    const std::string payload = peer::make_hello_payload(1);
    const struct {
        const char *name;
        std::function<bool()> send;
    } cases[] = {
        {"pipeline_send_without_consumer", [&] { return producer.send(payload.data(), payload.size()); }},
        {"hello_to_gone_producer",
         [&] { return consumer.send_typed_ctrl(peer::kHello, payload.data(), payload.size()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.send());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, quorvane::test::scaled(3s)); // bound 1 s, with margin for loaded machines
    }
}
