// hub::ShmQueue between a real writer process and a real reader process: one
// item per slot through a ring smaller than the stream, the flexible zone,
// checksums written and verified, start and stop on both sides.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <tuple>

#include "hub/shm_queue.hpp"
#include "support/queue_blocks.hpp"
#include "support/cross_process.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test::queues {
namespace {

using namespace std::chrono_literals;
using hub::ChecksumPolicy;
using hub::ConsumerSyncPolicy;

constexpr uint64_t kItems = 40; // ten times the ring
constexpr char kFlexText[] = "calibration table v3";

// Item 2, byte 3 gives 2 * 131 + 3 = 265, which is 9 after the mask. The same byte differs between
// neighbouring items, so a stale, repeated or shifted item shows up.
uint64_t pattern(uint64_t i, size_t byte) { return (i * 131 + byte) & 0xFF; }

using StreamCase = std::tuple<ChecksumPolicy, ConsumerSyncPolicy>;

class ShmQueueStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ShmQueueStreamTest, ReaderProcessGetsEveryItemOfWriterProcessInOrder) {
    const auto [checksum, sync] = GetParam();
    const std::string name = unique_shm_name("shmq_stream");
    // Made before the forks so that both children inherit the descriptors. They fix the order: the
    // block exists before the reader attaches, the reader is attached before the first item, and
    // the writer stays until the reader has finished.
    Pipe created, attached, done;

    // The init-captures copy checksum and sync because C++17 does not let a lambda capture
    // structured bindings directly.
    const pid_t writer = spawn_logged_scenario([&, checksum = checksum, sync = sync](const ScenarioLog &) {
        auto producer = make_producer(name, block_config(checksum, sync));
        auto w = hub::ShmQueue::from_producer(std::move(producer), kItemSize, 4096, "stream");
        ASSERT_TRUE(w->start());
        EXPECT_TRUE(w->is_running());
        EXPECT_EQ(w->policy_info(), "shm_write");
        // With these options the queue stores checksums itself, which the runs with
        // ChecksumPolicy::None need, since the reader verifies in each run.
        w->set_checksum_options(true, true);
        // sizeof counts the terminating zero, which the reader's string comparison depends on.
        std::memcpy(w->write_flexzone(), kFlexText, sizeof kFlexText);
        // The zone must be filled and sealed before created is signalled, because the reader
        // checks it along with the items.
        w->sync_flexzone_checksum();
        created.signal();
        // The reader expects ids from 0, so nothing may be written until it is attached.
        ASSERT_TRUE(attached.wait());
        for (uint64_t i = 0; i < kItems; ++i) {
            // With 40 items and four slots the writer soon has to wait for the reader to release
            // one; the timeout bounds that wait.
            auto *buf = static_cast<unsigned char *>(w->write_acquire(scaled(5000ms)));
            ASSERT_NE(buf, nullptr) << i;
            std::memset(buf, 0, kItemSize);
            for (size_t b = 0; b < kItemSize; ++b) buf[b] = static_cast<unsigned char>(pattern(i, b));
            w->write_commit();
        }
        ASSERT_TRUE(done.wait()); // the segment must outlive the reader's attach and reads
        w->stop();
        EXPECT_EQ(w->metrics().overrun_count, 0U);
    }, ScenarioSetup().with_hub());

    const pid_t reader = spawn_logged_scenario([&](const ScenarioLog &log) {
        ASSERT_TRUE(created.wait());
        auto consumer = make_consumer(name);
        ASSERT_NE(consumer, nullptr);
        auto r = hub::ShmQueue::from_consumer(std::move(consumer), kItemSize, 4096, "stream");
        ASSERT_TRUE(r->start());
        EXPECT_EQ(r->policy_info(), "shm_read");
        EXPECT_EQ(r->capacity(), 4U);
        // Set before attached is signalled, so verification is already on when the first item
        // arrives.
        r->set_verify_checksum(true, true);
        attached.signal();
        for (uint64_t i = 0; i < kItems; ++i) {
            const auto *buf = static_cast<const unsigned char *>(r->read_acquire(scaled(5000ms)));
            ASSERT_NE(buf, nullptr) << i;
            EXPECT_EQ(r->last_seq(), i);
            // One flag for the 64 bytes gives a single failure for a bad item instead of one per
            // byte.
            bool same = true;
            for (size_t b = 0; b < kItemSize; ++b) same = same && buf[b] == pattern(i, b);
            EXPECT_TRUE(same) << "item " << i;
            EXPECT_STREQ(static_cast<const char *>(r->read_flexzone()), kFlexText);
            r->read_release();
        }
        // A zero timeout only polls. The writer has committed its last item and is waiting for
        // done, so nothing more can arrive.
        EXPECT_EQ(r->read_acquire(0ms), nullptr);
        // Read before done is signalled, while the writer still keeps the segment alive.
        const DataBlockMetrics m = block_metrics(name);
        EXPECT_EQ(m.checksum_failures, 0U);
        EXPECT_EQ(m.total_slots_written, kItems);
        // This is the id of the last item, 39, not the number of items, 40.
        EXPECT_EQ(m.commit_index, kItems - 1);
        EXPECT_EQ(log.count("checksum mismatch"), 0U);
        r->stop();
        EXPECT_TRUE(r->is_running()); // stop() of a shared-memory queue does nothing
        done.signal();
    }, ScenarioSetup().with_hub());

    const ChildResult rr = wait_child(reader);
    if (rr.exit_code != 0) { // let the writer finish if the reader failed early
        // The parent holds the same pipes and can signal in the reader's place, because a failed
        // ASSERT returns from the reader's body early. A second byte in a pipe does no harm: each
        // wait takes just one.
        attached.signal();
        done.signal();
    }
    const ChildResult wr = wait_child(writer);
    // A failed check in a child is recorded only in that child's memory, so the exit codes have to
    // carry it here.
    EXPECT_TRUE(rr.exited);
    EXPECT_EQ(rr.exit_code, 0);
    EXPECT_TRUE(wr.exited);
    EXPECT_EQ(wr.exit_code, 0);
    EXPECT_FALSE(shm_exists(name));
}

// gtest needs distinct names without spaces or dashes. Two policies on each side give four, such
// as BlockChecksum_Sequential; a third value on either side would repeat a name and needs its own
// branch here.
std::string stream_case_name(const ::testing::TestParamInfo<StreamCase> &info) {
    const ChecksumPolicy checksum = std::get<0>(info.param);
    const ConsumerSyncPolicy sync = std::get<1>(info.param);
    return std::string(checksum == ChecksumPolicy::None ? "NoBlockChecksum" : "BlockChecksum") + "_" +
           (sync == ConsumerSyncPolicy::Sequential ? "Sequential" : "SequentialSync");
}

INSTANTIATE_TEST_SUITE_P(ShmQueue, ShmQueueStreamTest,
                         ::testing::Combine(::testing::Values(ChecksumPolicy::None, ChecksumPolicy::Enforced),
                                            ::testing::Values(ConsumerSyncPolicy::Sequential,
                                                              ConsumerSyncPolicy::Sequential_sync)),
                         stream_case_name);

// Items discarded or replaced by a new acquire never reach a reader process,
// and their slot ids are given back.
TEST(ShmQueueProcess, ReaderNeverSeesAnItemThatWasNotCommitted) {
    const std::string name = unique_shm_name("shmq_discard");
    Pipe created, go, done;
    const pid_t writer = spawn_logged_scenario([&](const ScenarioLog &) {
        auto producer = make_producer(name, block_config());
        auto w = hub::ShmQueue::from_producer_ref(*producer, kItemSize, 0, "discard");
        created.signal();
        // Holding back the first acquire until the reader is attached means that an item published
        // by mistake would be there for it to see.
        ASSERT_TRUE(go.wait());
        auto *buf = static_cast<uint64_t *>(w->write_acquire(scaled(1000ms)));
        ASSERT_NE(buf, nullptr);
        *buf = 111;
        w->write_discard();
        buf = static_cast<uint64_t *>(w->write_acquire(scaled(1000ms)));
        ASSERT_NE(buf, nullptr);
        *buf = 222;
        w->write_acquire(scaled(1000ms)); // replaces the held item unpublished
        buf = static_cast<uint64_t *>(w->write_acquire(scaled(1000ms)));
        ASSERT_NE(buf, nullptr);
        *buf = 333;
        // Each of the four acquires draws id 0: 111 is discarded, 222 is dropped by the next
        // acquire, and that blank item is dropped in turn. This commit therefore publishes 333 as
        // the first item.
        w->write_commit();
        ASSERT_TRUE(done.wait());
    }, ScenarioSetup().with_hub());
    const pid_t reader = spawn_logged_scenario([&](const ScenarioLog &) {
        ASSERT_TRUE(created.wait());
        auto consumer = make_consumer(name);
        ASSERT_NE(consumer, nullptr);
        auto r = hub::ShmQueue::from_consumer_ref(*consumer, kItemSize, 0, "discard");
        go.signal();
        const auto *buf = static_cast<const uint64_t *>(r->read_acquire(scaled(5000ms)));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(*buf, 333U);
        EXPECT_EQ(r->last_seq(), 0U); // abandoned ids were given back
        r->read_release();
        // The extra wait shows that no abandoned item turns up after 333.
        EXPECT_EQ(r->read_acquire(100ms), nullptr);
        r.reset();
        done.signal();
    }, ScenarioSetup().with_hub());
    const ChildResult rr = wait_child(reader);
    if (rr.exit_code != 0) {
        go.signal();
        done.signal();
    }
    const ChildResult wr = wait_child(writer);
    EXPECT_EQ(rr.exit_code, 0);
    EXPECT_EQ(wr.exit_code, 0);
}

} // namespace
} // namespace quorvane::test::queues
