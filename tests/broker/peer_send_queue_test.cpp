// The send queues' rules with bounds in kilobytes and times in milliseconds,
// through a real ROUTER and DEALERs in process: a DEALER that does not read
// leaves what it was handed with ZeroMQ (an inproc pipe frees a message only
// once its reader takes it), so what a peer is owed is set exactly by the test.
// Each rule is pushed past its bound; the structural invariants are checked
// after every step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "broker/peer_send_queue.hpp"
#include "support/test_timing.hpp"

namespace quorvane::broker::internal {
namespace {

using namespace std::chrono_literals;
using Owed = PeerSendQueues::Owed;
using Result = PeerSendQueues::Result;
using test::eventually;
using test::scaled;

constexpr std::string_view kKind = "C";

// Kilobytes and milliseconds: a window of 16 KB, 48 KB owed per peer, 40 KB
// in the hub, a peer cut off for not reading after 300 ms, and first at the
// hub's bound once it took nothing for 150 ms.
PeerSendQueues::Limits small_limits() {
    return {.window_bytes = 16 * 1024,
            .total_bytes = 1 << 20,
            .peer_owed_bytes = 48 * 1024,
            .hub_owed_bytes = 40 * 1024,
            .stall_bytes = 2 * 1024,
            .pause_time = scaled(300ms),
            .read_rate = 1000,
            .rate_window = scaled(600ms),
            .idle_time = scaled(150ms),
            .large_bytes = 1 << 20,
            .large_per_slice = 64,
            .slice = 5ms};
}

SharedText text_of(std::size_t size, char fill) { return std::make_shared<const std::string>(size, fill); }

SharedText counted(const char *what, uint64_t n) {
    return std::make_shared<const std::string>(std::string(what) + ":" + std::to_string(n));
}

class SendQueueRules : public ::testing::Test {
protected:
    SendQueueRules()
        : router_(context_, zmq::socket_type::router),
          queues_(
              small_limits(), "ERROR",
              [](PeerSendQueues::CutOff why, uint64_t n) {
                  using CutOff = PeerSendQueues::CutOff;
                  return counted(why == CutOff::Behind ? "behind" : why == CutOff::Slow ? "slow" : "dropped", n);
              },
              [](uint64_t n) { return counted("requests", n); }) {
        router_.set(zmq::sockopt::router_mandatory, 1);
        router_.set(zmq::sockopt::linger, 0);
        router_.bind(endpoint_);
    }

    // A connected peer `id` that reads nothing until the test reads.
    zmq::socket_t &connect(const std::string &id) {
        auto &s = dealers_.emplace_back(context_, zmq::socket_type::dealer);
        s.set(zmq::sockopt::routing_id, id);
        s.set(zmq::sockopt::linger, 0);
        s.connect(endpoint_);
        s.send(zmq::str_buffer("hello"), zmq::send_flags::none);
        std::vector<zmq::message_t> hello;
        EXPECT_TRUE(zmq::recv_multipart(router_, std::back_inserter(hello)));
        return s;
    }

    Result push(const std::string &id, std::string type, const SharedText &body, Owed owed) {
        const Result r = queues_.push(router_, id, kKind, type, body, owed);
        EXPECT_TRUE(queues_.consistent());
        return r;
    }

    // [type, body] of the next message the peer reads, pumping meanwhile.
    std::optional<std::pair<std::string, std::string>> read(zmq::socket_t &s) {
        const auto end = std::chrono::steady_clock::now() + scaled(5s);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<zmq::message_t> parts;
            if (zmq::recv_multipart(s, std::back_inserter(parts), zmq::recv_flags::dontwait)) {
                EXPECT_EQ(parts.size(), 3u);
                if (parts.size() != 3) return std::nullopt;
                return std::make_pair(parts[1].to_string(), parts[2].to_string());
            }
            queues_.pump(router_, kKind);
            EXPECT_TRUE(queues_.consistent());
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }

    // What the peer reads until it has nothing more for 100 ms: types, and
    // ERROR bodies in full.
    std::vector<std::string> read_all(zmq::socket_t &s) {
        std::vector<std::string> got;
        for (;;) {
            std::vector<zmq::message_t> parts;
            const auto quiet_end = std::chrono::steady_clock::now() + 100ms;
            bool any = false;
            while (std::chrono::steady_clock::now() < quiet_end) {
                if (zmq::recv_multipart(s, std::back_inserter(parts), zmq::recv_flags::dontwait)) {
                    any = true;
                    break;
                }
                queues_.pump(router_, kKind);
                EXPECT_TRUE(queues_.consistent());
                std::this_thread::sleep_for(1ms);
            }
            if (!any) return got;
            got.push_back(parts[1].to_string() == "ERROR" ? parts[2].to_string() : parts[1].to_string());
        }
    }

    std::string endpoint_ = "inproc://send-queue-rules";
    zmq::context_t context_;
    zmq::socket_t router_;
    std::deque<zmq::socket_t> dealers_; // connect() hands out references
    PeerSendQueues queues_;
};

// A peer that asks faster than it reads: at its bound its requests are
// dropped and counted, its earlier answers all arrive, then one ERROR with
// the count, and its next request is taken again.
TEST_F(SendQueueRules, RequestsPastThePeerBoundAreDroppedAndCountedInOneError) {
    zmq::socket_t &asker = connect("asker");
    int answered = 0;
    uint64_t dropped = 0;
    for (int i = 0; i < 200; ++i) {
        if (!queues_.take_query("asker")) {
            ++dropped;
            continue;
        }
        ASSERT_EQ(push("asker", "ANSWER", text_of(1024, 'a'), Owed::Answer), Result::Queued);
        ++answered;
    }
    ASSERT_GT(dropped, 0u);
    // Everything owed stays within the bound and one answer.
    EXPECT_LE(queues_.owed_bytes("asker"), small_limits().peer_owed_bytes + 1024 + 256);

    const std::vector<std::string> got = read_all(asker);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(answered) + 1);
    for (int i = 0; i < answered; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], "ANSWER");
    EXPECT_EQ(got.back(), "requests:" + std::to_string(dropped));
    EXPECT_TRUE(queues_.take_query("asker"));
}

// A peer that stays within its bound has every request taken.
TEST_F(SendQueueRules, PeerThatReadsHasEveryRequestTaken) {
    zmq::socket_t &asker = connect("reader");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(queues_.take_query("reader"));
        ASSERT_EQ(push("reader", "ANSWER", text_of(1024, 'a'), Owed::Answer), Result::Queued);
        const auto got = read(asker);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, "ANSWER");
    }
}

// A consumer owed more deliveries than its bound: its queue is dropped, it is
// told exactly how many it lost (those dropped later included), its closing
// notice still arrives, and it is served again afterwards.
TEST_F(SendQueueRules, SlowConsumerIsToldTheExactCountKeepsItsClosingNoticeAndIsServedAgain) {
    zmq::socket_t &consumer = connect("consumer");
    int pushed = 0;
    bool cut = false;
    for (; pushed < 40; ++pushed) {
        const Result r = push("consumer", "DELIVERY", text_of(4096, 'd'), Owed::Delivery);
        if (r == Result::Gone) cut = true;
        // Owed deliveries never pass the bound.
        EXPECT_LE(queues_.owed_bytes("consumer"), small_limits().peer_owed_bytes);
    }
    ASSERT_TRUE(cut);
    ASSERT_EQ(push("consumer", "CHANNEL_CLOSING_NOTIFY", text_of(100, 'c'), Owed::Closing), Result::Queued);

    const std::vector<std::string> got = read_all(consumer);
    uint64_t delivered = 0;
    uint64_t told = 0;
    for (const std::string &m : got) {
        if (m == "DELIVERY") ++delivered;
        if (m.rfind("behind:", 0) == 0) told += std::stoull(m.substr(7));
    }
    EXPECT_GT(told, 0u);
    EXPECT_EQ(delivered + told, static_cast<uint64_t>(pushed));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "CHANNEL_CLOSING_NOTIFY");

    ASSERT_EQ(push("consumer", "DELIVERY", text_of(4096, 'd'), Owed::Delivery), Result::Queued);
    const auto again = read(consumer);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, "DELIVERY");
}

// A consumer that keeps up is never cut off, however many it is sent.
TEST_F(SendQueueRules, ConsumerThatKeepsUpGetsEverything) {
    zmq::socket_t &consumer = connect("keeps-up");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(push("keeps-up", "DELIVERY", text_of(4096, 'd'), Owed::Delivery), Result::Queued);
        const auto got = read(consumer);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, "DELIVERY");
    }
}

// A peer that does not read at all is cut off after the pause, and then
// loses its closing notices too, counted.
TEST_F(SendQueueRules, PeerThatDoesNotReadIsCutOffAndLosesItsClosingNoticeCounted) {
    zmq::socket_t &idle = connect("idle");
    // 16 fill its window, the rest and a closing notice wait in its queue.
    for (int i = 0; i < 20; ++i) push("idle", "ANSWER", text_of(1024, 'a'), Owed::Answer);
    ASSERT_EQ(push("idle", "CHANNEL_CLOSING_NOTIFY", text_of(100, 'c'), Owed::Closing), Result::Queued);
    const std::size_t owed = queues_.owed_bytes("idle");
    // Cut off once the pause has passed: its queue is dropped.
    ASSERT_TRUE(eventually(
        [&] {
            queues_.pump(router_, kKind);
            return queues_.owed_bytes("idle") < owed;
        },
        5s, 10ms));
    EXPECT_EQ(push("idle", "CHANNEL_CLOSING_NOTIFY", text_of(100, 'c'), Owed::Closing), Result::Gone);
    const std::vector<std::string> got = read_all(idle);
    ASSERT_EQ(got.size(), 17u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], "ANSWER");
    EXPECT_EQ(got[16], "dropped:6") << "4 answers and 2 closing notices";
}

// A peer that reads slowly but steadily is never judged not to read.
TEST_F(SendQueueRules, SlowSteadyReaderIsNeverCutOff) {
    zmq::socket_t &reader = connect("steady");
    const auto end = std::chrono::steady_clock::now() + scaled(1200ms);
    int pushed = 0;
    int got = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (push("steady", "ANSWER", text_of(1024, 'a'), Owed::Answer) == Result::Queued) ++pushed;
        if (pushed - got > 4) {
            const auto m = read(reader);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->first, "ANSWER");
            ++got;
        }
        std::this_thread::sleep_for(20ms);
    }
    for (const std::string &m : read_all(reader)) {
        EXPECT_EQ(m, "ANSWER");
        ++got;
    }
    EXPECT_EQ(got, pushed);
}

// Past the hub-wide bound, with no peer idle, the peer holding the most is
// cut off (whatever its own bound) and told; a peer owed less keeps its
// whole queue.
TEST_F(SendQueueRules, HubBoundCutsOffThePeerOwedTheMostFirst) {
    zmq::socket_t &big = connect("big");
    zmq::socket_t &small = connect("small");
    int to_small = 0;
    for (int i = 0; i < 9; ++i, ++to_small)
        ASSERT_EQ(push("small", "DELIVERY", text_of(3000, static_cast<char>('a' + i)), Owed::Delivery),
                  Result::Queued);
    int to_big = 0;
    while (queues_.hub_owed_bytes() + 3000 + 256 <= small_limits().hub_owed_bytes) {
        ASSERT_EQ(push("big", "DELIVERY", text_of(3000, static_cast<char>('k' + to_big % 8)), Owed::Delivery),
                  Result::Queued);
        ++to_big;
    }
    // The next one passes the hub's bound, not the peer's.
    ASSERT_LT(queues_.owed_bytes("big") + 3000 + 256, small_limits().peer_owed_bytes);
    push("big", "DELIVERY", text_of(3000, 'z'), Owed::Delivery);
    ++to_big;
    EXPECT_LE(queues_.hub_owed_bytes(), small_limits().hub_owed_bytes);

    const std::vector<std::string> small_got = read_all(small);
    EXPECT_EQ(small_got, std::vector<std::string>(static_cast<std::size_t>(to_small), "DELIVERY"));
    uint64_t delivered = 0;
    uint64_t told = 0;
    for (const std::string &m : read_all(big)) {
        if (m == "DELIVERY") ++delivered;
        if (m.rfind("behind:", 0) == 0) told += std::stoull(m.substr(7));
    }
    EXPECT_GT(told, 0u);
    EXPECT_EQ(delivered + told, static_cast<uint64_t>(to_big));
}

// A whole-registry reply larger than the hub-wide bound is held by the reply
// bound alone: its reader is not cut off for it, being built or queued.
TEST_F(SendQueueRules, WholeRegistryReplyOverTheHubBoundIsNoCutOff) {
    zmq::socket_t &reader = connect("lister");
    zmq::socket_t &other = connect("member");
    ASSERT_TRUE(queues_.push_query("lister", "CHANNEL_LIST_ACK", SlicedReply(SlicedReply::Kind::ChannelList, ""),
                                   "ERROR", counted("busy", 0), counted("failed", 0)));
    const std::optional<PeerSendQueues::Build> build = queues_.next_build(router_, kKind);
    ASSERT_TRUE(build);
    queues_.note_build_size(100 * 1024);
    push("member", "DELIVERY", text_of(1024, 'd'), Owed::Delivery);
    ASSERT_EQ(queues_.finish_build(router_, kKind, text_of(100 * 1024, 'l')), Result::Queued);
    push("member", "DELIVERY", text_of(1024, 'd'), Owed::Delivery);
    EXPECT_EQ(read_all(reader), std::vector<std::string>{"CHANNEL_LIST_ACK"});
    EXPECT_EQ(read_all(other), (std::vector<std::string>{"DELIVERY", "DELIVERY"}));
}

// One body queued for many peers counts once toward the hub's bound: a
// broadcast to many consumers is no reason to cut any of them off.
TEST_F(SendQueueRules, SharedBodyCountsOnceTowardTheHubBound) {
    std::vector<zmq::socket_t *> peers;
    for (int i = 0; i < 12; ++i) {
        peers.push_back(&connect("member-" + std::to_string(i)));
        // A reader of messages as large as its window: handed one at the bound.
        push("member-" + std::to_string(i), "PRIMER", text_of(16 * 1024, 'p'), Owed::Delivery);
        ASSERT_TRUE(read(*peers.back()));
    }
    // Each peer's window is filled first, so the shared body stays queued.
    const SharedText shared = text_of(12 * 1024, 's');
    for (int i = 0; i < 12; ++i) {
        const std::string id = "member-" + std::to_string(i);
        ASSERT_EQ(push(id, "FILL", text_of(16 * 1024, 'f'), Owed::Delivery), Result::Queued);
        ASSERT_EQ(push(id, "BROADCAST", shared, Owed::Delivery), Result::Queued);
    }
    EXPECT_LT(queues_.hub_owed_bytes(), 12 * 1024 + 12 * 1024);
    for (zmq::socket_t *peer : peers)
        for (const char *type : {"FILL", "BROADCAST"}) {
            const auto got = read(*peer);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->first, type);
        }
}

// At the hub's bound the peer whose connection took nothing for the idle
// time goes first, though a peer that reads holds more: the reader keeps its
// whole queue.
TEST_F(SendQueueRules, HubBoundCutsOffThePeerTakingNothingBeforeALargerReader) {
    zmq::socket_t &idle = connect("idle");
    zmq::socket_t &reader = connect("reader");
    for (int i = 0; i < 14; ++i) ASSERT_EQ(push("idle", "ANSWER", text_of(2048, 'i'), Owed::Answer), Result::Queued);
    std::this_thread::sleep_for(small_limits().idle_time + scaled(50ms)); // the idle time is the rule's input
    ASSERT_EQ(push("reader", "ANSWER", text_of(2048, 'r'), Owed::Answer), Result::Queued);
    ASSERT_TRUE(read(reader));
    queues_.pump(router_, kKind); // its free is seen: it reads
    int to_reader = 0;
    while (queues_.hub_owed_bytes() + 2048 + 256 <= small_limits().hub_owed_bytes) {
        ASSERT_EQ(push("reader", "ANSWER", text_of(2048, 'r'), Owed::Answer), Result::Queued);
        ++to_reader;
    }
    ASSERT_GT(queues_.owed_bytes("reader"), queues_.owed_bytes("idle"));
    ASSERT_EQ(push("reader", "ANSWER", text_of(2048, 'r'), Owed::Answer), Result::Queued);
    ++to_reader;
    EXPECT_LE(queues_.hub_owed_bytes(), small_limits().hub_owed_bytes);
    EXPECT_EQ(read_all(reader), std::vector<std::string>(static_cast<std::size_t>(to_reader), "ANSWER"));
    std::vector<std::string> expected(8, "ANSWER"); // its window, taken by ZeroMQ before the cut-off
    expected.push_back("dropped:6");
    EXPECT_EQ(read_all(idle), expected);
}

// A peer that reads, holding only answers, cut off above its share at the
// hub's bound is told it fell behind, never that it did not read: the
// answers it took and the count it is told make all it was sent.
TEST_F(SendQueueRules, ReaderCutAtTheHubBoundIsToldItFellBehind) {
    zmq::socket_t &reader = connect("reader");
    ASSERT_EQ(push("reader", "ANSWER", text_of(2048, 'r'), Owed::Answer), Result::Queued);
    ASSERT_TRUE(read(reader));
    queues_.pump(router_, kKind); // its free is seen: it reads
    int sent = 0;
    while (queues_.hub_owed_bytes() + 2048 + 256 <= small_limits().hub_owed_bytes) {
        ASSERT_EQ(push("reader", "ANSWER", text_of(2048, 'r'), Owed::Answer), Result::Queued);
        ++sent;
    }
    push("reader", "ANSWER", text_of(2048, 'r'), Owed::Answer); // passes the hub's bound
    ++sent;
    EXPECT_LE(queues_.hub_owed_bytes(), small_limits().hub_owed_bytes);
    uint64_t answered = 0;
    uint64_t told = 0;
    for (const std::string &m : read_all(reader)) {
        if (m == "ANSWER") ++answered;
        else if (m.rfind("slow:", 0) == 0) told += std::stoull(m.substr(5));
        else ADD_FAILURE() << m;
    }
    EXPECT_GT(told, 0u);
    EXPECT_EQ(answered + told, static_cast<uint64_t>(sent));
}

// With no peer idle, a peer above its fair share is cut for its deliveries
// only: its answers still arrive, after the ERROR that counts the
// deliveries it fell behind by.
TEST_F(SendQueueRules, PeerBehindOnDeliveriesKeepsItsAnswers) {
    zmq::socket_t &consumer = connect("consumer");
    int deliveries = 0;
    int answers = 0;
    bool cut = false;
    for (int i = 0; i < 40; ++i) {
        if (i % 4 == 0) {
            ASSERT_TRUE(queues_.take_query("consumer")) << "deliveries never count toward its asking bound";
            ASSERT_EQ(push("consumer", "ANSWER", text_of(512, 'a'), Owed::Answer), Result::Queued);
            ++answers;
        }
        if (push("consumer", "DELIVERY", text_of(4096, 'd'), Owed::Delivery) == Result::Gone) cut = true;
        ++deliveries;
    }
    ASSERT_TRUE(cut);
    uint64_t delivered = 0;
    uint64_t told = 0;
    int answered = 0;
    for (const std::string &m : read_all(consumer)) {
        if (m == "DELIVERY") ++delivered;
        if (m == "ANSWER") ++answered;
        if (m.rfind("behind:", 0) == 0) told += std::stoull(m.substr(7));
        EXPECT_EQ(m.rfind("dropped:", 0), std::string::npos) << m;
    }
    EXPECT_EQ(answered, answers);
    EXPECT_GT(told, 0u);
    EXPECT_EQ(delivered + told, static_cast<uint64_t>(deliveries));
}

// The window is granted out of the hub's bound: with the hub at it (pinned by
// three peers that do not read), a peer holds with ZeroMQ no more than its
// share of the bound (10 KB of 40 KB among four), and gets the rest, in
// order, as it takes what it holds.
TEST_F(SendQueueRules, AtTheHubBoundAWindowHoldsItsShareOfTheBound) {
    for (int p = 0; p < 3; ++p) {
        const std::string id = "pinner-" + std::to_string(p);
        connect(id);
        for (int i = 0; i < 8; ++i) push(id, "FILL", text_of(2048, 'f'), Owed::Answer);
    }
    ASSERT_GE(queues_.total_bytes(), small_limits().hub_owed_bytes);
    zmq::socket_t &reader = connect("reader");
    const auto answer = [](int i) {
        return std::make_shared<const std::string>(std::to_string(i) + ":" + std::string(1024, 'r'));
    };
    for (int i = 0; i < 14; ++i) ASSERT_EQ(push("reader", "ANSWER", answer(i), Owed::Answer), Result::Queued);
    EXPECT_LE(queues_.unfreed_bytes("reader"), small_limits().hub_owed_bytes / 4);
    EXPECT_GT(queues_.unfreed_bytes("reader"), 0u);
    for (int i = 0; i < 14; ++i) {
        const auto got = read(reader);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->second, *answer(i));
    }
}

// At the hub's bound, connections that took nothing are handed nothing
// beyond their share, however many join: each would otherwise pin one
// message with ZeroMQ that it never takes.
TEST_F(SendQueueRules, AtTheHubBoundAConnectionThatTookNothingPinsNoMessage) {
    for (int p = 0; p < 3; ++p) {
        const std::string id = "pinner-" + std::to_string(p);
        connect(id);
        for (int i = 0; i < 8; ++i) push(id, "FILL", text_of(2048, 'f'), Owed::Answer);
    }
    ASSERT_GE(queues_.total_bytes(), small_limits().hub_owed_bytes);
    constexpr int kCrowd = 30;
    std::size_t crowd_held = 0;
    for (int i = 0; i < kCrowd; ++i) {
        const std::string id = "crowd-" + std::to_string(i);
        connect(id);
        push(id, "BROADCAST", text_of(8 * 1024, static_cast<char>('a' + i % 26)), Owed::Delivery);
        crowd_held += queues_.unfreed_bytes(id);
    }
    // Only shares of the bound, never a message each.
    EXPECT_LE(crowd_held, small_limits().hub_owed_bytes);
}

// Both sides of that rule: at the hub's bound, with ZeroMQ holding more than
// the bound, a connection that lately took messages as large, holding
// nothing, is handed its next at once (and reads it); a fresh one is handed
// nothing beyond its share.
TEST_F(SendQueueRules, AtTheHubBoundAReaderHoldingNothingGetsItsMessageAndAFreshConnectionWaits) {
    constexpr std::size_t kSize = 12 * 1024;
    zmq::socket_t &reader = connect("reader");
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(push("reader", "ANSWER", text_of(kSize, 'r'), Owed::Answer), Result::Queued);
        ASSERT_TRUE(read(reader));
    }
    queues_.pump(router_, kKind);
    ASSERT_EQ(queues_.unfreed_bytes("reader"), 0u);
    std::size_t pinned = 0;
    for (int p = 0; p < 3; ++p) {
        const std::string id = "pinner-" + std::to_string(p);
        connect(id);
        for (int i = 0; i < 8; ++i) push(id, "FILL", text_of(2048, 'f'), Owed::Answer);
        pinned += queues_.unfreed_bytes(id);
    }
    ASSERT_GE(queues_.total_bytes(), small_limits().hub_owed_bytes);
    ASSERT_GT(pinned + kSize, small_limits().hub_owed_bytes);
    connect("fresh");
    ASSERT_EQ(push("fresh", "ANSWER", text_of(kSize, 'n'), Owed::Answer), Result::Queued);
    EXPECT_EQ(queues_.unfreed_bytes("fresh"), 0u);
    ASSERT_EQ(push("reader", "ANSWER", text_of(kSize, 'r'), Owed::Answer), Result::Queued);
    EXPECT_EQ(queues_.unfreed_bytes("reader"), kSize);
    const auto got = read(reader);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, std::string(kSize, 'r'));
}

// At the hub's bound a newcomer is handed nothing while others hold the
// bound with ZeroMQ, so it takes nothing: cut off over its share, it is told
// it fell behind, never that it did not read, and what it was sent is all
// either delivered or counted in that notice.
TEST_F(SendQueueRules, NewcomerHandedNothingAtTheHubBoundIsToldItFellBehind) {
    std::vector<std::string> pinners;
    for (int p = 0; p < 3; ++p) {
        const std::string id = "pinner-" + std::to_string(p);
        connect(id);
        pinners.push_back(id);
        // Only what ZeroMQ takes: nothing of theirs is queued in the hub.
        while (queues_.total_bytes() < small_limits().hub_owed_bytes &&
               queues_.unfreed_bytes(id) + 2048 <= small_limits().window_bytes)
            ASSERT_EQ(push(id, "FILL", text_of(2048, 'f'), Owed::Answer), Result::Queued);
        ASSERT_EQ(queues_.owed_bytes(id), queues_.unfreed_bytes(id));
    }
    ASSERT_GE(queues_.total_bytes(), small_limits().hub_owed_bytes);
    constexpr std::size_t kSize = 12 * 1024;
    const std::vector<std::string> newcomers{"new-a", "new-b"};
    for (const std::string &id : newcomers) {
        connect(id);
        ASSERT_EQ(push(id, "BROADCAST", text_of(kSize, 'b'), Owed::Delivery), Result::Queued);
        ASSERT_EQ(queues_.unfreed_bytes(id), 0u);
    }
    std::this_thread::sleep_for(small_limits().idle_time + scaled(50ms)); // past the idle time, handed nothing
    for (const std::string &id : newcomers) push(id, "BROADCAST", text_of(kSize, 'b'), Owed::Delivery);
    EXPECT_LE(queues_.hub_owed_bytes(), small_limits().hub_owed_bytes);
    for (const std::string &id : pinners) read_all(dealers_[static_cast<std::size_t>(&id - pinners.data())]);
    uint64_t told = 0;
    for (std::size_t n = 0; n < newcomers.size(); ++n) {
        uint64_t delivered = 0, behind = 0;
        for (const std::string &m : read_all(dealers_[pinners.size() + n])) {
            if (m == "BROADCAST") ++delivered;
            else if (m.rfind("behind:", 0) == 0) behind += std::stoull(m.substr(7));
            else ADD_FAILURE() << newcomers[n] << " was told " << m;
        }
        EXPECT_EQ(delivered + behind, 2u) << newcomers[n];
        told += behind;
    }
    EXPECT_GT(told, 0u); // the bound was kept by a cut-off
}

// A peer whose connection takes nothing past the not-reading time while
// ZeroMQ holds its messages is disconnected (its record goes with it); a
// peer that reads with pauses under that time never is.
TEST_F(SendQueueRules, PeerPastTheNotReadingTimeIsDisconnectedAndAReaderNever) {
    std::vector<std::string> disconnected;
    queues_.set_disconnector([&](const std::string &id) {
        disconnected.push_back(id);
        return true;
    });
    connect("idle");
    zmq::socket_t &reader = connect("reader");
    for (int i = 0; i < 4; ++i) push("idle", "ANSWER", text_of(1024, 'i'), Owed::Answer);
    const auto end = std::chrono::steady_clock::now() + 3 * small_limits().pause_time;
    int pushed = 0;
    int got = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (push("reader", "ANSWER", text_of(1024, 'r'), Owed::Answer) == Result::Queued) ++pushed;
        if (pushed % 3 == 0)
            while (got < pushed) {
                ASSERT_TRUE(read(reader));
                ++got;
            }
        queues_.pump(router_, kKind);
        std::this_thread::sleep_for(small_limits().pause_time / 10);
    }
    EXPECT_EQ(disconnected, std::vector<std::string>{"idle"});
    EXPECT_EQ(queues_.owed_bytes("idle"), 0u);
    for (const std::string &m : read_all(reader)) {
        EXPECT_EQ(m, "ANSWER");
        ++got;
    }
    EXPECT_EQ(got, pushed);
}

// The not-reading decision asks the connection afresh, whenever the probe's
// own schedule would next look (here past the not-reading time): a peer whose
// connection takes bytes keeps it, one whose connection takes nothing is
// disconnected.
TEST_F(SendQueueRules, NotReadingIsDecidedOnAFreshProbe) {
    PeerSendQueues::Limits limits = small_limits();
    limits.idle_time = 20 * limits.pause_time; // the schedule's first look comes long after the decision
    PeerSendQueues queues(
        limits, "ERROR", [](PeerSendQueues::CutOff, uint64_t n) { return counted("dropped", n); },
        [](uint64_t n) { return counted("requests", n); });
    std::vector<std::string> disconnected;
    queues.set_disconnector([&](const std::string &id) {
        disconnected.push_back(id);
        return true;
    });
    uint64_t taken = 0;
    queues.set_progress_probe([&](const std::string &id) -> std::optional<PeerSendQueues::Progress> {
        // "taking" acknowledges more at every look; "stuck" never does.
        if (id == "taking") taken += 64 * 1024;
        return PeerSendQueues::Progress{id == "taking" ? taken : 0, true};
    });
    connect("taking");
    connect("stuck");
    for (int i = 0; i < 4; ++i) {
        queues.push(router_, "taking", kKind, "ANSWER", text_of(1024, 't'), Owed::Answer);
        queues.push(router_, "stuck", kKind, "ANSWER", text_of(1024, 's'), Owed::Answer);
    }
    const auto end = std::chrono::steady_clock::now() + 4 * limits.pause_time;
    while (std::chrono::steady_clock::now() < end) {
        queues.pump(router_, kKind);
        ASSERT_TRUE(queues.consistent());
        std::this_thread::sleep_for(limits.pause_time / 30);
    }
    EXPECT_EQ(disconnected, std::vector<std::string>{"stuck"});
    EXPECT_EQ(queues.owed_bytes("stuck"), 0u);
    EXPECT_GT(queues.unfreed_bytes("taking"), 0u);
}

} // namespace
} // namespace quorvane::broker::internal
