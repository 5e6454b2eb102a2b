// hub::ZmqQueue against raw libzmq sockets: the writer's ring and overflow
// policies, the reader's ring, gap counting, tag checks and frame errors with
// their counters and log lines, the factories' refusals, start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "hub/zmq_queue.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "support/raw_zmq.hpp"

namespace quorvane::test::zmq {
namespace {

using namespace std::chrono_literals;
using hub::OverflowPolicy;
using hub::QueueReader;
using hub::QueueWriter;
using hub::ZmqQueue;
using hub::ZmqSchemaField;

// The writer and reader interfaces lack ZmqQueue's own counters and actual_endpoint(), so the
// tests go through these casts. The reference form of dynamic_cast throws std::bad_cast on a wrong
// type instead of giving a null pointer to check.
ZmqQueue &as_zmq(QueueWriter &w) { return dynamic_cast<ZmqQueue &>(w); }
ZmqQueue &as_zmq(QueueReader &r) { return dynamic_cast<ZmqQueue &>(r); }

// An endpoint the writer binds and nobody connects to: its sends would block.
// (A connecting PUSH queues messages for a peer that is not there yet.)
std::string nowhere(const TempDir &dir) { return "ipc://" + (dir / "nobody.ipc").string(); }

// With bind left false the writer connects. The tests that need a full ring pass true, because
// only a bound PUSH without a peer has nowhere to put a message.
std::unique_ptr<QueueWriter> writer(const std::string &endpoint, OverflowPolicy policy, size_t depth,
                                    bool bind = false, int retry_ms = 10) {
    return ZmqQueue::push_to(endpoint, test_schema(), "aligned", bind, std::nullopt, 0, depth, policy, retry_ms);
}

// Binds to port 0, so the system picks a free port. A test must start the reader first and then
// ask actual_endpoint() where to connect its raw PUSH socket.
std::unique_ptr<QueueReader> reader(size_t depth, std::optional<std::array<uint8_t, 8>> tag = std::nullopt) {
    return ZmqQueue::pull_from("tcp://127.0.0.1:0", test_schema(), "aligned", true, depth, tag);
}

// Acquires with a zero time-out, so the ring must have room when this is called. A failed ASSERT
// in this void helper only leaves the helper; the calling test runs on.
void fill(QueueWriter &w, uint64_t id) {
    auto *item = static_cast<TestItem *>(w.write_acquire(0ms));
    ASSERT_NE(item, nullptr);
    item->id = id;
    item->check = check_of(id);
    w.write_commit();
}

// Fills a ring of depth 2 that cannot drain, then follows the two entries to their end: the third
// acquire is refused, and stop() drops both.
TEST(ZmqQueue, DropWriterWithoutPeer) {
    run_logged_scenario([](const ScenarioLog &) {
        TempDir dir;
        auto w = writer(nowhere(dir), OverflowPolicy::Drop, 2, true);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->policy_info(), "zmq_push_drop");
        EXPECT_EQ(w->capacity(), 2U);
        // 16 bytes is the aligned size. The same schema packed gives 12 in
        // EmptyHandleAfterMoveIsNeutral, so 4 of these bytes are padding.
        EXPECT_EQ(w->item_size(), 16U);
        EXPECT_EQ(w->write_acquire(0ms), nullptr); // not started
        // The refused acquire on a stopped writer must not count as an overrun; that counter is
        // for a full ring.
        EXPECT_EQ(w->metrics().overrun_count, 0U);
        ASSERT_TRUE(w->start());
        fill(*w, 1);
        fill(*w, 2);
        // An entry that is being retried still holds its place in the ring, so two fills leave no
        // room whether or not the sender has already picked up the first.
        EXPECT_EQ(w->write_acquire(100ms), nullptr); // Drop never waits
        EXPECT_EQ(w->metrics().overrun_count, 1U);
        // Waits until a send has really failed and been put off, so that stop() meets a sender in
        // the middle of its retries and not one that has yet to try.
        EXPECT_TRUE(eventually([&] { return as_zmq(*w).send_retry_count() > 0; }));
        const auto t0 = std::chrono::steady_clock::now();
        w->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(2s));
        // Each entry left was tried once more and dropped.
        EXPECT_EQ(w->metrics().send_drop_count, 2U);
        EXPECT_FALSE(w->is_running());
    });
}

// Goes through what Block does on a full ring: a zero time-out fails at once, a commit without an
// acquire is dropped, and a longer wait ends when a late peer makes room.
TEST(ZmqQueue, BlockWriterWaitsForRoom) {
    run_logged_scenario([](const ScenarioLog &log) {
        TempDir dir;
        const std::string ep = "ipc://" + (dir / "late.ipc").string();
        auto w = writer(ep, OverflowPolicy::Block, 2, true);
        ASSERT_TRUE(w->start());
        EXPECT_EQ(w->policy_info(), "zmq_push_block");
        fill(*w, 1);
        fill(*w, 2);
        // Full ring, time-out 0: at once, counted.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(w->write_acquire(0ms), nullptr);
        EXPECT_EQ(w->metrics().overrun_count, 1U);
        // A second commit without an acquire on the full ring is dropped.
        w->write_commit();
        // The refused acquire made the count 1 and the dropped commit makes it 2: both ways of not
        // getting into the ring share this counter.
        EXPECT_EQ(w->metrics().overrun_count, 2U);
        EXPECT_TRUE(log.wait_for(
            "[hub::ZmqQueue] write_commit on '" + ep + "': ring full — violated single-acquire contract; item dropped",
            2s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(2s));

        // A peer appears later: the waiting acquire returns once an entry is sent.
        RawSocket pull(ZMQ_PULL);
        const auto t1 = std::chrono::steady_clock::now(); // before the peer's 200 ms begin
        // libzmq sockets may move between threads but not be used by two at once. Starting the
        // thread and joining it hand the socket over and back, so the test must not touch pull
        // before late.join().
        std::thread late([&] {
            std::this_thread::sleep_for(200ms);
            pull.connect(ep);
        });
        void *buf = w->write_acquire(scaled(10s));
        const auto waited = std::chrono::steady_clock::now() - t1;
        late.join();
        EXPECT_NE(buf, nullptr);
        // The peer connects no sooner than 200 ms after t1, so a return before 150 ms would mean
        // that the acquire did not wait for room.
        EXPECT_GE(waited, 150ms);
        EXPECT_LT(waited, scaled(5s));
        // A wait that ends with a buffer is not an overrun, so the count stays at 2.
        EXPECT_EQ(w->metrics().overrun_count, 2U);
        Bytes got;
        ASSERT_TRUE(pull.recv(got));
        // The first argument of test_frame is the item's id, the second the frame's sequence
        // number. Items 1 and 2 were committed first and second, so they carry numbers 0 and 1.
        EXPECT_EQ(got, test_frame(1, 0));
        ASSERT_TRUE(pull.recv(got));
        EXPECT_EQ(got, test_frame(2, 1));
        w->stop();
    });
}

// stop() has to wake a caller that would otherwise sleep in write_acquire for 30 s, while the
// sender holds an entry it cannot deliver.
TEST(ZmqQueue, StopIsPromptWithBlockWriterWaitingAndNoPeer) {
    run_logged_scenario([](const ScenarioLog &) {
        TempDir dir;
        auto w = writer(nowhere(dir), OverflowPolicy::Block, 1, true, 1000);
        ASSERT_TRUE(w->start());
        fill(*w, 1);
        auto waiter = std::async(std::launch::async, [&] { return w->write_acquire(30s); });
        // Gives the other thread time to enter its wait. This is likely but not certain, which is
        // why the overrun check below accepts 0 as well as 1.
        std::this_thread::sleep_for(300ms);
        const auto t0 = std::chrono::steady_clock::now();
        w->stop();
        // get() comes before the time is checked, so the 2 s limit covers both stop() and the
        // return of the waiting acquire.
        EXPECT_EQ(waiter.get(), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(2s));
        EXPECT_LE(w->metrics().overrun_count, 1U); // 0 only when the waiter came after the stop
        EXPECT_EQ(w->metrics().send_drop_count, 1U);
    });
}

// When the reader falls behind, the oldest items give way. With depth 1 and items 100, 101 and
// 102, only 102 is left to read.
TEST(ZmqQueue, ReaderRingKeepsNewestAndCountsOverflow) {
    run_logged_scenario([](const ScenarioLog &) {
        auto r = reader(1);
        ASSERT_TRUE(r->start());
        EXPECT_EQ(r->policy_info(), "zmq_pull_ring_1");
        RawSocket push(ZMQ_PUSH);
        push.connect(as_zmq(*r).actual_endpoint());
        for (uint64_t s = 0; s < 3; ++s) ASSERT_TRUE(push.send(test_frame(100 + s, s)));
        // last_seq() follows what was received, not what was read, so it reaches 2 with no read at
        // all. Reading earlier could still catch item 100 or 101.
        ASSERT_TRUE(eventually([&] { return r->last_seq() == 2; }));
        const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(1s)));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->id, 102U);
        EXPECT_EQ(item->check, check_of(102));
        EXPECT_EQ(r->read_acquire(50ms), nullptr);
        // Three frames into one place: two items were pushed out, and each counts once.
        EXPECT_EQ(r->metrics().recv_overflow_count, 2U);
        r->read_release();
    });
}

// The reader expects the number after the last one it saw. This test moves that expectation
// forwards, backwards and past a refused frame, and checks that the count grows only for numbers
// that were skipped.
TEST(ZmqQueue, GapsCountMissingNumbers) {
    run_logged_scenario([](const ScenarioLog &) {
        auto r = reader(64);
        ASSERT_TRUE(r->start());
        RawSocket push(ZMQ_PUSH);
        push.connect(as_zmq(*r).actual_endpoint());
        for (uint64_t s : {0, 1, 5}) ASSERT_TRUE(push.send(test_frame(s, s)));
        ASSERT_TRUE(eventually([&] { return r->last_seq() == 5; }));
        // After 1 the reader expects 2, but 5 arrives: numbers 2, 3 and 4 are missing, which makes
        // 3.
        EXPECT_EQ(as_zmq(*r).recv_gap_count(), 3U);
        ASSERT_TRUE(push.send(test_frame(2, 2))); // lower: accepted, no gap; 3 is expected next
        ASSERT_TRUE(eventually([&] { return r->last_seq() == 2; }));
        ASSERT_TRUE(push.send(test_frame(3, 3)));
        ASSERT_TRUE(eventually([&] { return r->last_seq() == 3; }));
        EXPECT_EQ(as_zmq(*r).recv_gap_count(), 3U);
        // A frame refused after its number still moves the expectation on.
        const TestItem bad{9, 9};
        // This frame has number 4 but only one uint64 field, which does not match the schema. It
        // is refused, yet the reader then expects 5; had the expectation stayed at 4, the next
        // frame would add a gap.
        Bytes f = frame_of({{"uint64", 1, 0}}, &bad, 4);
        ASSERT_TRUE(push.send(f));
        ASSERT_TRUE(eventually([&] { return as_zmq(*r).recv_frame_error_count() == 1; }));
        ASSERT_TRUE(push.send(test_frame(5, 5)));
        ASSERT_TRUE(eventually([&] { return r->last_seq() == 5; }));
        EXPECT_EQ(as_zmq(*r).recv_gap_count(), 3U);
        uint64_t n = 0;
        while (r->read_acquire(100ms) != nullptr) ++n;
        // The accepted frames are 0, 1, 5, 2, 3 and 5 again, six in all. The refused frame never
        // reaches the ring, and a repeated number is no reason to drop an item.
        EXPECT_EQ(n, 6U);
    });
}

// Sends 20 frames with a foreign tag, then one with the right tag, and checks that all 20 are
// counted while the log gets a single line.
TEST(ZmqQueue, TagMismatchCountedWithOneWarningPerSecond) {
    run_logged_scenario([](const ScenarioLog &log) {
        const std::array<uint8_t, 8> tag{1, 2, 3, 4, 5, 6, 7, 8};
        auto r = reader(64, tag);
        ASSERT_TRUE(r->start());
        RawSocket push(ZMQ_PUSH);
        push.connect(as_zmq(*r).actual_endpoint());
        for (uint64_t s = 0; s < 20; ++s) ASSERT_TRUE(push.send(test_frame(s, s, {9, 9, 9, 9, 9, 9, 9, 9})));
        ASSERT_TRUE(push.send(test_frame(7, 30, tag)));
        // The frames share one connection and arrive in order, so once the good item is here the
        // 20 before it have been handled and the counters can be read without waiting.
        const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(5s)));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->id, 7U);
        EXPECT_EQ(as_zmq(*r).recv_frame_error_count(), 20U);
        // Mismatched frames are dropped before their numbers are looked at.
        EXPECT_EQ(as_zmq(*r).recv_gap_count(), 0U);
        EXPECT_EQ(r->last_seq(), 30U);
        // The log names the endpoint as it was given to the factory, port 0 included, and not the
        // port that was really bound.
        const std::string warn = "[hub::ZmqQueue] schema tag mismatch on '" + std::string("tcp://127.0.0.1:0") +
                                 "' (suppressing further warnings for 1s)";
        EXPECT_EQ(log.count(warn), 1U) << log.text();
    });
}

// Sends four kinds of broken message and then a good one on the same connection. Reading the good
// one shows that the reader survived the others and has already counted them.
TEST(ZmqQueue, MalformedMessagesAreFrameErrors) {
    run_logged_scenario([](const ScenarioLog &log) {
        auto r = reader(64);
        ASSERT_TRUE(r->start());
        RawSocket push(ZMQ_PUSH);
        push.connect(as_zmq(*r).actual_endpoint());
        Bytes oversized = test_frame(1, 0);
        // The sizes mark the limit from both sides: this message has 32 + 9 + 9 = 50 bytes and is
        // refused, while just_fits has 49 and is accepted.
        oversized.resize(32 + 9 + 9, 0xC0); // the receive buffer size of the schema
        Bytes just_fits = test_frame(2, 1);
        just_fits.resize(32 + 9 + 9 - 1, 0xC0); // bytes after the frame are ignored
        Bytes negative_magic = test_frame(3, 2);
        negative_magic[1] = 0xD2; // int 32 -1 in place of uint 32
        // Byte 0 is the array header and byte 1 the type of the first element, so bytes 2 to 5
        // hold its value. The value still has four bytes, and only type and sign are wrong.
        std::memset(negative_magic.data() + 2, 0xFF, 4);
        // 0xDD starts a MessagePack array with a 32-bit length. It announces 4294967295 elements
        // with nothing behind it, so the reader must refuse it without making room for them.
        const Bytes huge_array{0xDD, 0xFF, 0xFF, 0xFF, 0xFF};
        const Bytes empty;
        for (const Bytes *b : std::initializer_list<const Bytes *>{&oversized, &negative_magic, &huge_array, &empty}) ASSERT_TRUE(push.send(*b));
        ASSERT_TRUE(push.send(just_fits));
        const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(5s)));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->id, 2U);
        // Oversized, wrong type, huge array and empty make four. The log checks below cover the
        // last three, each with the text of its own unpacking error.
        EXPECT_EQ(as_zmq(*r).recv_frame_error_count(), 4U);
        EXPECT_EQ(log.count("[hub::ZmqQueue] unpack error on 'tcp://127.0.0.1:0': std::bad_cast"), 1U) << log.text();
        EXPECT_EQ(log.count("[hub::ZmqQueue] unpack error on 'tcp://127.0.0.1:0': array size overflow"), 1U);
        EXPECT_EQ(log.count("[hub::ZmqQueue] unpack error on 'tcp://127.0.0.1:0': insufficient bytes"), 1U);
    });
}

// A sender that makes every frame malformed gets a bounded number of lines:
// the first of each kind of fault, then counts.
TEST(ZmqQueue, MalformedFloodLogsBoundedLines) {
    // Counting and logging part ways here: the error counter must reach every one of the 200000
    // frames, while the number of log lines depends only on the time that passed.
    run_logged_scenario([](const ScenarioLog &log) {
        auto r = reader(64);
        ASSERT_TRUE(r->start());
        RawSocket push(ZMQ_PUSH);
        push.connect(as_zmq(*r).actual_endpoint());
        const Bytes huge_array{0xDD, 0xFF, 0xFF, 0xFF, 0xFF};
        const Bytes empty;
        constexpr uint64_t kFrames = 200000;
        const auto t0 = std::chrono::steady_clock::now();
        // The two faults alternate, so no message repeats the fault just before it. A limit that
        // merely skipped repeated lines would fail here; it has to be kept per kind of fault.
        for (uint64_t i = 0; i < kFrames; ++i) ASSERT_TRUE(push.send(i % 2 == 0 ? huge_array : empty));
        ASSERT_TRUE(push.send(test_frame(5, 0)));
        const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(60s)));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->id, 5U);
        EXPECT_EQ(as_zmq(*r).recv_frame_error_count(), kFrames);
        // One line per fault and 5 s interval: more than one only when the
        // flood took that long (a loaded machine).
        const auto intervals = static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() / 5);
        // For example, a flood of 12 s gives intervals = 12 / 5 = 2, and up to three of these
        // lines are then allowed.
        const std::size_t overflow_lines =
            log.count("[hub::ZmqQueue] unpack error on 'tcp://127.0.0.1:0': array size overflow");
        EXPECT_GE(overflow_lines, 1U);
        EXPECT_LE(overflow_lines, 1U + intervals);
        // Bounds the queue's lines of every kind together, so that no other message can grow with
        // the number of frames.
        EXPECT_LT(log.count("[hub::ZmqQueue] "), 20U + 4 * intervals);
    });
}

// A frame far beyond the item's frame size never reaches the queue: ZeroMQ
// drops it with its connection before reading it in, so it is not even
// counted; the sender's next connection delivers again.
TEST(ZmqQueue, FrameBeyondTheItemSizeIsNeverRead) {
    auto r = reader(64);
    ASSERT_TRUE(r->start());
    RawSocket push(ZMQ_PUSH);
    push.connect(as_zmq(*r).actual_endpoint());
    // 64 << 20 is 67108864 bytes, against the 50 bytes of the receive buffer. The send succeeds,
    // because PUSH only queues the message locally.
    ASSERT_TRUE(push.send(Bytes(std::size_t{64} << 20, 0xC0)));
    ASSERT_TRUE(push.send(test_frame(6, 0)));
    // The long time-out leaves room for the sender to notice the lost connection and connect
    // again.
    const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(30s)));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, 6U);
    EXPECT_EQ(as_zmq(*r).recv_frame_error_count(), 0U);
}

// One bad set of arguments that is given to both factories. The two texts are separate because the
// factories name the depth parameter differently.
struct RefusalCase {
    const char *label;
    std::vector<ZmqSchemaField> schema;
    std::string packing;
    size_t depth;
    const char *push_text; // after "[hub::ZmqQueue] push_to 'E': "
    const char *pull_text;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside RefusalCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class ZmqQueueRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ZmqQueueRefusal, BothFactoriesLogAndReturnNull) {
    const RefusalCase c = GetParam();
    run_logged_scenario([c](const ScenarioLog &log) {
        // "E" is not a valid endpoint, but that plays no part: the arguments are refused before a
        // socket is opened. A bad endpoint alone shows up only in start(), as
        // FailedBindLeavesNothingOpen checks.
        EXPECT_EQ(ZmqQueue::push_to("E", c.schema, c.packing, false, std::nullopt, 0, c.depth, OverflowPolicy::Drop,
                                    10),
                  nullptr);
        EXPECT_EQ(ZmqQueue::pull_from("E", c.schema, c.packing, false, c.depth, std::nullopt), nullptr);
        EXPECT_EQ(log.count(std::string("[hub::ZmqQueue] push_to 'E': ") + c.push_text), 1U) << log.text();
        EXPECT_EQ(log.count(std::string("[hub::ZmqQueue] pull_from 'E': ") + c.pull_text), 1U) << log.text();
        // One line from each factory and no other error, so a refusal is not reported twice.
        EXPECT_EQ(log.count("[ERROR ]"), 2U);
    });
}

// Each row breaks one rule. The type and length rows put the bad field second, so checking only
// the first is not enough. "too large" is 0x20000000 * 8 = 4294967296 bytes, one more than 32 bits
// can hold; "no memory" has a field of 4294967295 bytes, which passes that check and fails at the
// allocation instead.
INSTANTIATE_TEST_SUITE_P(
    Factories, ZmqQueueRefusal,
    ::testing::Values(
        RefusalCase{"empty", {}, "aligned", 4, "schema must not be empty", "schema must not be empty"},
        RefusalCase{"depth", {{"uint8", 1, 0}}, "aligned", 0, "send_buffer_depth must be > 0",
                    "max_buffer_depth must be > 0"},
        RefusalCase{"packing",
                    {{"uint8", 1, 0}},
                    "Packed",
                    4,
                    "invalid packing 'Packed' (must be \"aligned\" or \"packed\")",
                    "invalid packing 'Packed' (must be \"aligned\" or \"packed\")"},
        RefusalCase{"type", {{"uint8", 1, 0}, {"u8", 1, 0}}, "packed", 4, "invalid type_str 'u8'",
                    "invalid type_str 'u8'"},
        RefusalCase{"length", {{"uint8", 1, 0}, {"bytes", 1, 0}}, "aligned", 4, "string/bytes field has length=0",
                    "string/bytes field has length=0"},
        RefusalCase{"count", {{"float64", 0, 0}}, "aligned", 4, "numeric/array field count must be >= 1",
                    "numeric/array field count must be >= 1"},
        RefusalCase{"too large", {{"uint64", 0x20000000, 0}}, "aligned", 4, "field too large (4294967296 bytes)",
                    "field too large (4294967296 bytes)"},
        RefusalCase{"no memory", {{"uint8", 0xFFFFFFFF, 0}}, "aligned", SIZE_MAX / 2,
                    "cannot allocate buffers (depth 9223372036854775807, item size 4294967295 bytes)",
                    "cannot allocate buffers (depth 9223372036854775807, item size 4294967295 bytes)"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) {
        std::string n = info.param.label;
        for (char &ch : n) {
            // GoogleTest accepts only letters, digits and underscores in these names, so "no
            // memory" becomes "no_memory". Labels must stay distinct after this. The cast is
            // needed because isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// A start() that fails must give back what it opened. Descriptors and threads are counted before
// and after, first for a failed bind and then for a failed connect.
TEST(ZmqQueue, FailedBindLeavesNothingOpen) {
    run_logged_scenario([](const ScenarioLog &log) {
        RawSocket holder(ZMQ_PULL);
        const std::string taken = holder.bind("tcp://127.0.0.1:0");
        auto w = ZmqQueue::push_to(taken, test_schema(), "aligned", true, std::nullopt, 0, 4, OverflowPolicy::Drop,
                                   10);
        ASSERT_NE(w, nullptr);
        // Taken after the holder and the writer exist, so their own resources are part of the
        // baseline and only what start() leaves behind can change it.
        const size_t fds = open_fds();
        const size_t threads = thread_count();
        EXPECT_FALSE(w->start());
        EXPECT_FALSE(w->is_running());
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(thread_count(), threads);
        EXPECT_TRUE(log.wait_for("[hub::ZmqQueue] zmq_bind failed for '" + taken + "': Address already in use", 2s))
            << log.text();
        EXPECT_EQ(w->write_acquire(0ms), nullptr);

        // The factory accepts an endpoint with an unknown protocol; the fault appears when start()
        // tries to connect.
        auto r = ZmqQueue::pull_from("nonsense://x", test_schema(), "aligned", false, 4, std::nullopt);
        EXPECT_FALSE(r->start());
        EXPECT_TRUE(log.wait_for("[hub::ZmqQueue] zmq_connect failed for 'nonsense://x': Protocol not supported", 2s));
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(thread_count(), threads);
    });
}

// stop() ends the reception but not the queue's memory: unread items, counters and the next
// expected number all carry over into the second start().
TEST(ZmqQueue, StartStopAndRestartKeepRingAndCounters) {
    run_logged_scenario([](const ScenarioLog &) {
        TempDir dir;
        const std::string ep = "ipc://" + (dir / "restart.ipc").string();
        auto r = ZmqQueue::pull_from(ep, test_schema(), "aligned", true, 64, std::nullopt);
        r->stop(); // never started: nothing
        EXPECT_EQ(r->read_acquire(10ms), nullptr);
        ASSERT_TRUE(r->start());
        // Starting a running queue is refused with false, and it goes on running: the frames below
        // still arrive.
        EXPECT_FALSE(r->start());
        EXPECT_EQ(as_zmq(*r).actual_endpoint(), ep);
        EXPECT_EQ(r->policy_info(), "zmq_pull_ring_64");
        EXPECT_EQ(r->name(), ep);
        {
            RawSocket push(ZMQ_PUSH);
            push.connect(ep);
            for (uint64_t s : {0, 1, 3}) ASSERT_TRUE(push.send(test_frame(s, s)));
            // Sent last on the connection, so once this error is counted the three good frames
            // have been received too, and stop() cannot cut them off.
            ASSERT_TRUE(push.send(Bytes{0x01}));
            ASSERT_TRUE(eventually([&] { return as_zmq(*r).recv_frame_error_count() == 1; }));
        }
        r->stop();
        EXPECT_FALSE(r->is_running());
        ASSERT_TRUE(r->start());
        const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(1s)));
        ASSERT_NE(item, nullptr);
        // Item 0 was received before the stop and is read after the restart, oldest first.
        EXPECT_EQ(item->id, 0U);
        const hub::QueueMetrics m = r->metrics();
        EXPECT_EQ(m.recv_gap_count, 1U);
        EXPECT_EQ(m.recv_frame_error_count, 1U);
        EXPECT_EQ(r->last_seq(), 3U);
        RawSocket push(ZMQ_PUSH);
        push.connect(ep);
        ASSERT_TRUE(push.send(test_frame(6, 6))); // the expectation survived too: 4 and 5 missing
        ASSERT_TRUE(eventually([&] { return r->last_seq() == 6; }));
        // One number was missing before the stop (2) and two after it (4 and 5), which makes 3.
        EXPECT_EQ(as_zmq(*r).recv_gap_count(), 3U);
        int left = 0;
        while (r->read_acquire(100ms) != nullptr) ++left;
        // Four items were accepted, 0, 1, 3 and 6, and the first has been read already.
        EXPECT_EQ(left, 3);
    });
}

// Compares whole frames byte by byte, tag included, and checks that a port chosen by the system is
// reported by actual_endpoint() while name() keeps the text from the factory.
TEST(ZmqQueue, BoundPortIsReportedAndFramesAreExact) {
    run_logged_scenario([](const ScenarioLog &) {
        RawSocket pull(ZMQ_PULL);
        const std::array<uint8_t, 8> tag{'s', 'c', 'h', 'e', 'm', 'a', '0', '1'};
        auto w = ZmqQueue::push_to("tcp://127.0.0.1:0", test_schema(), "aligned", true, tag, 0, 8,
                                   OverflowPolicy::Block, 10);
        ASSERT_TRUE(w->start());
        const std::string ep = as_zmq(*w).actual_endpoint();
        // rfind with position 0 looks only at the start of the string, so 0 means that ep begins
        // with this prefix.
        EXPECT_EQ(ep.rfind("tcp://127.0.0.1:", 0), 0U);
        EXPECT_NE(ep, "tcp://127.0.0.1:0");
        EXPECT_EQ(w->name(), "tcp://127.0.0.1:0");
        pull.connect(ep);
        for (uint64_t id = 0; id < 3; ++id) {
            auto *item = static_cast<TestItem *>(w->write_acquire(scaled(1s)));
            ASSERT_NE(item, nullptr);
            item->id = id;
            item->check = check_of(id);
            if (id == 1) {
                w->write_discard(); // a private copy: the next acquire returns the same buffer
                ASSERT_EQ(w->write_acquire(scaled(1s)), item);
            }
            // For id 1 the values written before the discard are still in the buffer and are sent
            // now without being filled in again. The frame carries number 1, so the discard used
            // up no number.
            w->write_commit();
        }
        for (uint64_t id = 0; id < 3; ++id) {
            Bytes got;
            ASSERT_TRUE(pull.recv(got));
            EXPECT_EQ(got, test_frame(id, id, tag));
        }
        // No frame error, retry or drop on the way.
        const hub::QueueMetrics m = w->metrics();
        EXPECT_EQ(m.send_drop_count + m.overrun_count, 0U);
    });
}

// A moved-from ZmqQueue must answer each call with a neutral value instead of touching state it no
// longer has. The test moves the queue out, starts it, and moves it back while it runs.
TEST(ZmqQueue, EmptyHandleAfterMoveIsNeutral) {
    auto r = ZmqQueue::pull_from("tcp://127.0.0.1:0", test_schema(), "packed", true, 4, std::nullopt);
    ASSERT_NE(r, nullptr);
    ZmqQueue &q = as_zmq(*r);
    // r still owns the object q refers to; only its contents move, so q can be called and later
    // assigned again.
    ZmqQueue moved(std::move(q));
    EXPECT_EQ(q.name(), "(null)");
    EXPECT_EQ(q.policy_info(), "zmq_unconnected");
    EXPECT_FALSE(q.start());
    EXPECT_EQ(q.read_acquire(10ms), nullptr);
    EXPECT_EQ(q.write_acquire(10ms), nullptr);
    EXPECT_EQ(q.capacity(), 0U);
    EXPECT_EQ(q.actual_endpoint(), "");
    EXPECT_EQ(moved.capacity(), 4U);
    EXPECT_EQ(moved.item_size(), 12U);
    ASSERT_TRUE(moved.start());
    // The queue is running at this point, so its reception must not depend on the address of the
    // handle it was started through.
    q = std::move(moved); // moves the running queue back
    EXPECT_TRUE(q.is_running());
    EXPECT_EQ(q.read_flexzone(), nullptr);
    // The casts choose through which of the two base interfaces the question is asked. This queue
    // has no flexzone on either side, hence null and 0.
    EXPECT_EQ(static_cast<QueueReader &>(q).flexzone_size(), 0U);
    EXPECT_EQ(static_cast<QueueWriter &>(q).write_flexzone(), nullptr);
}

} // namespace
} // namespace quorvane::test::zmq
