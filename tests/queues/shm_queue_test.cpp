// hub::ShmQueue over a writer and a reader of one block in one process:
// handles held between acquire and commit/release, checksum options and
// mismatches, the flexible zone, metrics, names and what destruction releases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "hub/data_block.hpp"
#include "hub/data_block_diagnostic.hpp"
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
using hub::QueueReader;
using hub::QueueWriter;
using hub::ShmQueue;

// One block with its creating writer and one attached reader.
struct Channel {
    explicit Channel(const hub::DataBlockConfig &config = block_config())
        : name(unique_shm_name("shmq")), producer(make_producer(name, config)), consumer(make_consumer(name)) {
        // gtest's ASSERT macros cannot be used in a constructor, so a failed attach is recorded
        // but does not stop the scenario.
        EXPECT_NE(consumer, nullptr);
    }
    // The order of these members matters. The name is needed to open both ends, and the producer
    // must create the block before the consumer can find it. Destruction runs backwards, so the
    // reader detaches before the writer's segment goes.
    std::string name;
    std::unique_ptr<hub::DataBlockProducer> producer;
    std::unique_ptr<hub::DataBlockConsumer> consumer;
};

// Stores one 8-byte value at the start of the slot and publishes it. A failed ASSERT leaves only
// this helper: the failure is recorded and the caller carries on.
void put(QueueWriter &w, uint64_t value) {
    auto *buf = static_cast<uint64_t *>(w.write_acquire(scaled(1000ms)));
    ASSERT_NE(buf, nullptr);
    *buf = value;
    w.write_commit();
}

// The value of the next item, or ~0 when none came.
uint64_t take(QueueReader &r, std::chrono::milliseconds timeout = scaled(200ms)) {
    const auto *buf = static_cast<const uint64_t *>(r.read_acquire(timeout));
    // A null means either a timeout or an item refused for its checksum. The callers tell the two
    // apart by the log and the failure count.
    if (buf == nullptr) return ~0ULL;
    // Copied before the release, since afterwards the writer may reuse the slot.
    const uint64_t v = *buf;
    r.read_release();
    return v;
}

TEST(ShmQueue, SidesNamesSizesAndCapacity) {
    run_logged_scenario([](const ScenarioLog &) {
        Channel ch;
        // These queues only borrow the two ends in ch, so ch must outlive them; being declared
        // first, it is destroyed last.
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 4096, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 4096, "chan");
        EXPECT_EQ(w->policy_info(), "shm_write");
        EXPECT_EQ(r->policy_info(), "shm_read");
        EXPECT_EQ(w->name(), "chan");
        EXPECT_EQ(w->capacity(), 4U);
        EXPECT_EQ(r->capacity(), 4U);
        EXPECT_EQ(w->item_size(), kItemSize);
        EXPECT_EQ(r->flexzone_size(), 4096U);
        EXPECT_TRUE(w->start());
        EXPECT_TRUE(r->start());
        EXPECT_TRUE(w->is_running());
        EXPECT_TRUE(r->is_running());

        // Without a name the queue shows its data block's name.
        auto wn = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "");
        auto rn = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 0, "");
        EXPECT_EQ(wn->name(), ch.producer->name());
        EXPECT_EQ(rn->name(), ch.consumer->name());
        // The block's own name contains the shared-memory name but need not be equal to it.
        EXPECT_NE(wn->name().find(ch.name), std::string::npos);

        // Six items go through four slots, so the last two reuse slots while last_seq() goes on to
        // 4 and 5. It reports the item's id, not a slot index.
        for (uint64_t i = 0; i < 6; ++i) {
            put(*w, 100 + i);
            EXPECT_EQ(take(*r), 100 + i);
            EXPECT_EQ(r->last_seq(), i);
        }
    }, ScenarioSetup().with_hub());
}

TEST(ShmQueue, ReacquireGivesBackTheHeldSlotUnpublished) {
    run_logged_scenario([](const ScenarioLog &) {
        Channel ch;
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 0, "chan");
        auto *first = static_cast<uint64_t *>(w->write_acquire(scaled(100ms)));
        ASSERT_NE(first, nullptr);
        *first = 1;
        auto *second = static_cast<uint64_t *>(w->write_acquire(scaled(100ms)));
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second, first) << "the id given back is drawn again, so the same slot";
        *second = 2;
        w->write_commit();
        // Only the second value arrives, and under id 0: the abandoned first item used up neither
        // an id nor a place in the stream.
        EXPECT_EQ(take(*r), 2U);
        EXPECT_EQ(r->last_seq(), 0U);
        EXPECT_EQ(take(*r, 50ms), ~0ULL);
        const DataBlockMetrics m = block_metrics(ch.name);
        EXPECT_EQ(m.total_slots_written, 1U);
        EXPECT_EQ(m.commit_index, 0U);
    }, ScenarioSetup().with_hub());
}

TEST(ShmQueue, CommitDiscardAndReleaseWithoutAHeldItemDoNothing) {
    run_logged_scenario([](const ScenarioLog &) {
        Channel ch;
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 0, "chan");
        // None of these three calls has an acquire before it, so they must leave the block
        // untouched; the written count below confirms it.
        w->write_commit();
        w->write_discard();
        r->read_release();
        EXPECT_EQ(block_metrics(ch.name).total_slots_written, 0U);

        // A discarded item is never published and its slot id is drawn again.
        ASSERT_NE(w->write_acquire(scaled(100ms)), nullptr);
        w->write_discard();
        w->write_commit(); // nothing held any more
        EXPECT_EQ(take(*r, 50ms), ~0ULL);
        put(*w, 9);
        EXPECT_EQ(take(*r), 9U);
        // Id 0 again: had the discard used up its id, this item would be number 1.
        EXPECT_EQ(r->last_seq(), 0U);
        EXPECT_EQ(block_metrics(ch.name).total_slots_written, 1U);
    }, ScenarioSetup().with_hub());
}

TEST(ShmQueue, ItemLargerThanTheSlotIsNeverPublished) {
    run_logged_scenario([](const ScenarioLog &) {
        Channel ch;
        // 1 << 20 bytes is far more than a slot of this block holds. Creating the queue does not
        // check the size; the refusal comes at commit.
        auto w = ShmQueue::from_producer_ref(*ch.producer, 1 << 20, 0, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 0, "chan");
        EXPECT_EQ(w->item_size(), 1U << 20); // accepted as given
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(w->write_acquire(scaled(100ms)), nullptr);
            w->write_commit(); // refused by the block: the slot goes back to free
        }
        EXPECT_EQ(take(*r, 50ms), ~0ULL);
        EXPECT_EQ(block_metrics(ch.name).total_slots_written, 0U);
    }, ScenarioSetup().with_hub());
}

TEST(ShmQueue, FlexibleZoneThroughBothSides) {
    run_logged_scenario([](const ScenarioLog &) {
        // With the block's own checksums off, nothing but a queue's sync call can seal the
        // flexible zone, which makes the effect of that call visible below.
        Channel ch(block_config(ChecksumPolicy::None));
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 4096, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 4096, "chan");
        auto w0 = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "chan");
        auto r0 = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 0, "chan");

        ASSERT_NE(w->write_flexzone(), nullptr);
        // The queue hands out the block's zone itself, not a copy. That is why the text written
        // next is readable on the other side without a commit.
        EXPECT_EQ(w->write_flexzone(), static_cast<void *>(ch.producer->flexible_zone_span().data()));
        std::strcpy(static_cast<char *>(w->write_flexzone()), "gain=3");
        EXPECT_STREQ(static_cast<const char *>(r->read_flexzone()), "gain=3");

        // A queue made without a flexible zone hides the block's and syncs nothing.
        EXPECT_EQ(w0->write_flexzone(), nullptr);
        EXPECT_EQ(r0->read_flexzone(), nullptr);
        w0->sync_flexzone_checksum();
        // The zone already holds text but no matching checksum, which shows that the sync through
        // w0 did nothing. The same call through w then seals it.
        EXPECT_FALSE(ch.consumer->verify_checksum_flexible_zone());
        w->sync_flexzone_checksum();
        EXPECT_TRUE(ch.consumer->verify_checksum_flexible_zone());
    }, ScenarioSetup().with_hub());
}

// With the block's own checksums off, the queue's options decide what is
// stored, and a reader that verifies refuses items stored without them.
TEST(ShmQueue, ChecksumOptionsMatterWhenTheBlockComputesNone) {
    run_logged_scenario([](const ScenarioLog &log) {
        Channel ch(block_config(ChecksumPolicy::None));
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 4096, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 4096, "chan");
        // Only the reader's side is switched on here; the writer's options keep their defaults, so
        // the next item is stored without a checksum.
        r->set_verify_checksum(true, true);
        put(*w, 1); // no checksum stored
        EXPECT_EQ(take(*r), ~0ULL);
        EXPECT_EQ(log.count("[ShmQueue] slot checksum mismatch on slot 0 channel 'chan'"), 1U) << log.text();
        // Neither the slot nor the zone has a checksum at this point, yet the count is 1 and the
        // log names the slot. The slot is checked first and a mismatch ends the check.
        EXPECT_EQ(block_metrics(ch.name).checksum_failures, 1U);

        w->set_checksum_options(true, false); // slot only: the flexible zone still fails
        put(*w, 2);
        EXPECT_EQ(take(*r), ~0ULL);
        // The message names slot 1, so the refused item 0 was passed over and not offered again.
        EXPECT_EQ(log.count("[ShmQueue] flexzone checksum mismatch on slot 1 channel 'chan'"), 1U) << log.text();
        EXPECT_EQ(block_metrics(ch.name).checksum_failures, 2U);

        w->set_checksum_options(true, true);
        put(*w, 3);
        EXPECT_EQ(take(*r), 3U);
        // The two refused items kept ids 0 and 1, so the first good one is number 2. The failure
        // count is cumulative and stays at 2.
        EXPECT_EQ(r->last_seq(), 2U);
        EXPECT_EQ(block_metrics(ch.name).checksum_failures, 2U);
    }, ScenarioSetup().with_hub());
}

// A record damaged after it was published: one ERROR line of the queue, one
// count in the header whichever side verifies, and the reader moves on.
struct CorruptionCase {
    // Becomes the last part of the test's name, so it must be unique and free of spaces and
    // dashes.
    const char *label;
    // None leaves the checksums to the queue's options; Enforced has the block handle them too,
    // and even then one damaged item must count once.
    ChecksumPolicy block_policy;
    bool damage_slot; // else the flexible zone
};

class ShmQueueCorruptionTest : public ::testing::TestWithParam<CorruptionCase> {};

TEST_P(ShmQueueCorruptionTest, MismatchIsReportedCountedOnceAndSkipped) {
    const CorruptionCase c = GetParam();
    run_logged_scenario([c](const ScenarioLog &log) {
        Channel ch(block_config(c.block_policy));
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 4096, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 4096, "chan");
        w->set_checksum_options(true, true);
        r->set_verify_checksum(true, true);
        std::strcpy(static_cast<char *>(w->write_flexzone()), "offsets");
        w->sync_flexzone_checksum();
        // Publishing the three items before the damage leaves item 1 next in line and item 2 ready
        // behind it. Three items do not wrap a ring of four, so slot 1 holds item 1, the value 11.
        for (uint64_t i = 0; i < 3; ++i) put(*w, 10 + i);
        EXPECT_EQ(take(*r), 10U);

        // A second, writable view of the same block changes bytes without going through the queue,
        // so the stored checksums stay as they were.
        hub::DataBlock view(ch.name, hub::DataBlockOpenMode::WriteAttach);
        if (c.damage_slot) {
            // Flipping one bit changes the byte whatever it held, so the damage cannot come out
            // equal to the old content.
            view.slot_buffer(1)[7] ^= std::byte{0x40};
        } else {
            // The byte at index 3 of "offsets" is 's', 0x73, and flipping 0x40 turns it into 0x33,
            // '3'.
            view.flexible_zone()[3] ^= std::byte{0x40};
        }
        EXPECT_EQ(take(*r), ~0ULL);
        const std::string line = std::string("[ShmQueue] ") + (c.damage_slot ? "slot" : "flexzone") +
                                 " checksum mismatch on slot 1 channel 'chan'";
        EXPECT_EQ(log.count(line), 1U) << log.text();
        EXPECT_NE(log.text().find("[ERROR ]"), std::string::npos);
        EXPECT_EQ(block_metrics(ch.name).checksum_failures, 1U);

        // Slot damage is confined to item 1, but the zone is shared, so item 2 would be refused as
        // well. The new seal covers the zone as it now stands; the flipped bit is not put back.
        if (!c.damage_slot) w->sync_flexzone_checksum(); // the writer re-seals its zone
        // Item 1 with its value 11 is lost for good; the reader goes straight on to 12.
        EXPECT_EQ(take(*r), 12U);
        EXPECT_EQ(r->last_seq(), 2U);
        EXPECT_EQ(block_metrics(ch.name).checksum_failures, 1U);
    }, ScenarioSetup().with_hub());
}

INSTANTIATE_TEST_SUITE_P(ShmQueue, ShmQueueCorruptionTest,
                         ::testing::Values(CorruptionCase{"NoBlockChecksum_Slot", ChecksumPolicy::None, true},
                                           CorruptionCase{"NoBlockChecksum_Flexzone", ChecksumPolicy::None, false},
                                           CorruptionCase{"BlockChecksum_Slot", ChecksumPolicy::Enforced, true},
                                           CorruptionCase{"BlockChecksum_Flexzone", ChecksumPolicy::Enforced,
                                                          false}),
                         [](const ::testing::TestParamInfo<CorruptionCase> &info) { return info.param.label; });

TEST(ShmQueue, MetricsCarryTheLoopOverruns) {
    run_logged_scenario([](const ScenarioLog &) {
        Channel ch;
        ch.producer->set_loop_policy(hub::LoopPolicy::FixedRate, 1ms);
        ch.consumer->set_loop_policy(hub::LoopPolicy::FixedRate, 1ms);
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "chan");
        auto r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 0, "chan");
        for (uint64_t i = 0; i < 3; ++i) {
            put(*w, i);
            EXPECT_EQ(take(*r), i);
            // Ten milliseconds against a period of one makes the following pass late on both
            // sides. How often that is counted depends on timing, so the checks below ask only for
            // at least one.
            std::this_thread::sleep_for(10ms);
        }
        const hub::QueueMetrics wm = w->metrics();
        const hub::QueueMetrics rm = r->metrics();
        EXPECT_GE(wm.overrun_count, 1U);
        // The queue passes on the count kept by the producer. Nothing runs between the two reads,
        // so they can be compared for equality.
        EXPECT_EQ(wm.overrun_count, ch.producer->metrics().loop_overrun_count);
        // The counters are unsigned and cannot cancel each other out, so a sum of zero stands for
        // five zeros.
        EXPECT_EQ(wm.recv_overflow_count + wm.recv_frame_error_count + wm.recv_gap_count + wm.send_drop_count +
                      wm.send_retry_count,
                  0U);
        // The reader's late passes appear under recv_overflow_count and its overrun_count stays 0,
        // unlike on the writer's side. Code that reads both sides must look at different fields.
        EXPECT_GE(rm.recv_overflow_count, 1U);
        EXPECT_EQ(rm.recv_overflow_count, ch.consumer->metrics().loop_overrun_count);
        EXPECT_EQ(rm.recv_frame_error_count + rm.recv_gap_count + rm.send_drop_count + rm.send_retry_count +
                      rm.overrun_count,
                  0U);
    }, ScenarioSetup().with_hub());
}

TEST(ShmQueue, DestructionReleasesHeldSlotsAndOwnedBlocks) {
    run_logged_scenario([](const ScenarioLog &) {
        Channel ch;
        {
            // Borrowed writer destroyed with an item held: nothing published,
            // the block stays usable.
            std::unique_ptr<QueueWriter> w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "chan");
            ASSERT_NE(w->write_acquire(scaled(100ms)), nullptr);
        }
        EXPECT_EQ(block_metrics(ch.name).total_slots_written, 0U);
        auto w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "chan");
        // The dropped writer gave its id back, so this item gets id 0 and lies in slot 0, the slot
        // inspected below.
        put(*w, 5);
        {
            // Borrowed reader destroyed while reading: the reader leaves the slot.
            std::unique_ptr<QueueReader> r = ShmQueue::from_consumer_ref(*ch.consumer, kItemSize, 0, "chan");
            ASSERT_NE(r->read_acquire(scaled(100ms)), nullptr);
            // The diagnostic handle sees the slot's state without counting as a reader, so the 1
            // below is the queue's own hold.
            auto diag = hub::open_datablock_for_diagnostic(ch.name);
            ASSERT_NE(diag, nullptr);
            EXPECT_EQ(diag->slot_rw_state(0)->reader_count, 1U);
            // Destroyed while diag is still open, so the count can be seen falling from 1 to 0.
            r.reset();
            EXPECT_EQ(diag->slot_rw_state(0)->reader_count, 0U);
        }

        // Owned ends go with the queue: the reader's heartbeat entry, then the
        // writer's segment.
        ConsumerHeartbeatInfo entries[8]{};
        // Starts at -1 so that a call which leaves it unset cannot pass for an answer.
        int n = -1;
        ASSERT_EQ(datablock_list_consumers(ch.name.c_str(), entries, 8, &n), 0);
        // The one entry is that of ch.consumer: destroying the queue that borrowed it did not
        // unregister it.
        EXPECT_EQ(n, 1);
        // Ownership moves into the queue and ch.consumer is null from here on, so resetting the
        // queue destroys the consumer and its entry.
        std::unique_ptr<QueueReader> owned_r = ShmQueue::from_consumer(std::move(ch.consumer), kItemSize, 0, "");
        owned_r.reset();
        ASSERT_EQ(datablock_list_consumers(ch.name.c_str(), entries, 8, &n), 0);
        EXPECT_EQ(n, 0);

        // This queue borrows ch.producer, so it must go before the producer is handed to a queue
        // that destroys it.
        w.reset();
        std::unique_ptr<QueueWriter> owned_w = ShmQueue::from_producer(std::move(ch.producer), kItemSize, 0, "");
        // The segment is still there with no reader registered; only the end of the owning writer
        // removes it.
        EXPECT_TRUE(shm_exists(ch.name));
        owned_w.reset();
        EXPECT_FALSE(shm_exists(ch.name));
    }, ScenarioSetup().with_hub());
}

TEST(ShmQueue, MovedFromQueueIsEmpty) {
    run_logged_scenario([](const ScenarioLog &) {
        Channel ch;
        std::unique_ptr<QueueWriter> w = ShmQueue::from_producer_ref(*ch.producer, kItemSize, 0, "chan");
        // The move constructor needs the concrete type, while w holds the interface. w goes on
        // owning the emptied object and destroys it at the end.
        auto &source = dynamic_cast<ShmQueue &>(*w);
        ShmQueue moved(std::move(source));
        // An emptied queue still answers: a placeholder name, null from both acquires, zero sizes
        // and counts. capacity() is the exception and throws.
        EXPECT_EQ(source.name(), "(null)");
        EXPECT_EQ(source.policy_info(), "shm_unconnected");
        EXPECT_FALSE(source.is_running());
        EXPECT_EQ(source.write_acquire(10ms), nullptr);
        EXPECT_EQ(source.read_acquire(10ms), nullptr);
        EXPECT_EQ(source.item_size(), 0U);
        EXPECT_EQ(source.last_seq(), 0U);
        EXPECT_EQ(source.metrics().overrun_count, 0U);
        // Caught by hand because the message is checked too, not just the type.
        try {
            (void)source.capacity();
            ADD_FAILURE() << "capacity() of an empty queue must throw";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "ShmQueue::capacity(): not connected");
        }
        EXPECT_EQ(moved.name(), "chan");
        EXPECT_EQ(moved.capacity(), 4U);
        // The borrowed producer went along with the move, so the new queue can acquire and publish
        // at once.
        ASSERT_NE(moved.write_acquire(scaled(100ms)), nullptr);
        moved.write_commit();
        EXPECT_EQ(block_metrics(ch.name).total_slots_written, 1U);
    }, ScenarioSetup().with_hub());
}

} // namespace
} // namespace quorvane::test::queues
