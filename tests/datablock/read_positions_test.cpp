// The read positions and the publication order under every consumer policy:
// a consumer leaving (or dying) never stalls the writer, read_index never
// moves backwards, a Latest_only reader never goes back in time, the
// reader's back-out never wraps reader_count, and the integrity repair
// leaves a slot being written to its writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "facade_test_support.hpp"
#include "hub/data_block_metrics.hpp"
#include "hub/data_block_recovery.hpp"
#include "hub/datablock/slot_rw_protocol.hpp"
#include "support/cross_process.hpp"

namespace {

namespace hub = quorvane::hub;
namespace test = quorvane::test;
using namespace quorvane::test::facades;
using test::ScenarioLog;

// ------------------------------------------------------------ a consumer leaves

enum class Leaving { Normally, Killed };

class SlowConsumerLeaves : public ::testing::TestWithParam<Leaving> {};

// Writer, fast consumer and slow consumer in their own processes, capacity
// 4, Sequential_sync; the slow one reads two records and then leaves (or is
// killed and a supervisor process cleans up). The writer must go on and the
// fast consumer get every record.
TEST_P(SlowConsumerLeaves, WriterGoesOnAndTheFastConsumerGetsEverything) {
    constexpr uint64_t kRecords = 200;
    const int kWaitMs = test::scaled_ms(20000); // far above what a stall-free run needs
    const std::string name = test::unique_shm_name("leave");
    test::Pipe published, slow_done, finish;

    const pid_t writer = spawn_hub_process([&] {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential_sync, 4));
        published.signal();
        published.signal();
        HeaderView view(name);
        // Both consumers take their entries before the first record.
        test::eventually([&] { return hub::load_shared(view->active_consumer_count) >= 2; },
                         std::chrono::seconds(10), std::chrono::milliseconds(1));
        for (uint64_t i = 0; i < kRecords; ++i) {
            if (!write_one(*p, kWaitMs)) {
                return false;
            }
        }
        return finish.wait(); // keeps the segment until the fast consumer is done
    });
    const auto reader = [&](uint64_t records, bool slow) {
        return spawn_hub_process([&, records, slow] {
            if (!published.wait()) {
                return false;
            }
            auto c = attach_when_ready(name);
            if (!c) {
                return false;
            }
            for (uint64_t i = 0; i < records; ++i) {
                auto h = c->acquire_consume_slot(kWaitMs);
                if (!h || h->slot_id() != i || !record_ok(h->buffer_span(), i) || !c->release_consume_slot(*h)) {
                    return false;
                }
            }
            if (slow) {
                // Leave only once the fast consumer caught up with the full
                // ring and waits: from then on only the freed entry can let
                // the writer go on.
                HeaderView view(name);
                const auto fast_position = [&] {
                    uint64_t most = 0;
                    for (const uint64_t &pos : view->consumer_positions) {
                        most = std::max(most, hub::load_shared(pos));
                    }
                    return most;
                };
                const bool caught_up = test::eventually([&] { return fast_position() >= records + 4; },
                                                        std::chrono::seconds(10), std::chrono::milliseconds(1));
                if (!caught_up) std::fprintf(stderr, "slow reader: the fast one never reached the full ring\n");
                slow_done.signal();
                if (!caught_up) return false;
                if (GetParam() == Leaving::Killed) {
                    pause(); // killed here, its entry still taken
                }
            }
            return true; // leaving: the consumer's destructor frees its entry
        });
    };
    const pid_t fast = reader(kRecords, false);
    const pid_t slow = reader(2, true);

    ASSERT_TRUE(slow_done.wait());
    if (GetParam() == Leaving::Killed) {
        ::kill(slow, SIGKILL);
        test::wait_child(slow);
        const pid_t supervisor =
            spawn_hub_process([&] { return datablock_cleanup_dead_consumers(name.c_str()) == RECOVERY_SUCCESS; });
        EXPECT_EQ(test::wait_child(supervisor).exit_code, 0);
    } else {
        EXPECT_EQ(test::wait_child(slow).exit_code, 0);
    }
    EXPECT_EQ(test::wait_child(fast).exit_code, 0) << "the fast consumer missed records";
    finish.signal();
    EXPECT_EQ(test::wait_child(writer).exit_code, 0) << "the writer stalled";
    quorvane::platform::shm_unlink(name.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, SlowConsumerLeaves, ::testing::Values(Leaving::Normally, Leaving::Killed),
                         [](const auto &info) { return std::string(info.param == Leaving::Normally ? "Normally"
                                                                                                    : "Killed"); });

// Every path that frees an entry recomputes read_index over the live
// consumers; with none left it stays where it is.
TEST(ReadIndex, FollowsTheLiveSequentialSyncConsumersAndStaysWithNone) {
    with_block([](const std::string &name, const ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential_sync, 16));
        auto a = attach(name);
        auto b = attach(name);
        ASSERT_TRUE(a && b);
        HeaderView view(name);
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        for (int i = 0; i < 6; ++i) {
            auto h = b->acquire_consume_slot(0);
            ASSERT_TRUE(h);
            ASSERT_TRUE(b->release_consume_slot(*h));
        }
        auto h = a->acquire_consume_slot(0);
        ASSERT_TRUE(h);
        ASSERT_TRUE(a->release_consume_slot(*h));
        EXPECT_EQ(view->read_index, 1u); // a is the slowest
        a.reset();                       // leaves: b alone decides
        EXPECT_EQ(view->read_index, 6u);
        b.reset();
        EXPECT_EQ(view->read_index, 6u); // nobody left: unchanged
    });
}

// ------------------------------------------------------------ a reader stopped between records

class FullRing : public ::testing::TestWithParam<ConsumerSyncPolicy> {};

// A reader attached but reading nothing holds the writer back by design:
// after 3 s of a full ring the writer names it, once.
TEST_P(FullRing, WriterNamesTheReaderItWaitsOnAfterThreeSeconds) {
    with_block([](const std::string &name, const ScenarioLog &log) {
        auto p = make_producer(name, config_for(GetParam(), 4));
        auto r = attach(name);
        ASSERT_TRUE(p && r);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        const std::string line = "waiting on the slowest reader (pid " + std::to_string(getpid()) + ", 1 attached)";
        const auto t0 = std::chrono::steady_clock::now();
        const auto give_up_at = t0 + test::scaled(std::chrono::seconds(10));
        auto next_look = t0; // the log is read (and flushed) at most every 50 ms
        p->set_wait_stop([&] {
            const auto now = std::chrono::steady_clock::now();
            if (now >= give_up_at) {
                return true;
            }
            if (now < next_look) {
                return false;
            }
            next_look = now + std::chrono::milliseconds(50);
            return log.has(line);
        });
        EXPECT_FALSE(write_one(*p, -1)) << "the full ring took a record";
        const auto waited = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(log.has(line)) << "no word of the reader the writer waits on:\n" << log.text();
        EXPECT_GE(waited, std::chrono::seconds(3)) << "said before 3 s of waiting";
        EXPECT_EQ(log.count("the ring has been full"), 1u) << log.text();
    });
}

INSTANTIATE_TEST_SUITE_P(SequentialPolicies, FullRing,
                         ::testing::Values(ConsumerSyncPolicy::Sequential, ConsumerSyncPolicy::Sequential_sync),
                         [](const auto &info) {
                             return std::string(info.param == ConsumerSyncPolicy::Sequential ? "Sequential"
                                                                                             : "SequentialSync");
                         });

// ------------------------------------------------------------ read_index never moves back

TEST(ReadIndex, SequentialReleaseOutOfOrderNeverMovesItBack) {
    with_block([](const std::string &name, const ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential, 4));
        auto a = attach(name);
        auto b = attach(name);
        ASSERT_TRUE(a && b);
        HeaderView view(name);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        auto held = a->acquire_consume_slot(0); // id 0, held across b's reads
        ASSERT_TRUE(held);
        for (uint64_t id = 0; id < 2; ++id) {
            auto h = b->acquire_consume_slot(0);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->slot_id(), id);
            ASSERT_TRUE(b->release_consume_slot(*h));
        }
        EXPECT_EQ(view->read_index, 2u);
        ASSERT_TRUE(a->release_consume_slot(*held));
        EXPECT_EQ(view->read_index, 2u); // not back to 1
        auto next = a->acquire_consume_slot(0);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->slot_id(), 2u);
        EXPECT_TRUE(record_ok(next->buffer_span(), 2));
    });
}

// ------------------------------------------------------------ Latest_only never goes back

// Two writer threads commit out of order; a reader that follows the newest
// record checks each record by the id in its own payload.
TEST(LatestOnly, NeverAnOlderRecordAfterANewerOneWithTwoWriterThreads) {
    with_block([](const std::string &name, const ScenarioLog &) {
        constexpr uint64_t kPerWriter = 20000;
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 8));
        auto c = attach(name);
        ASSERT_TRUE(p && c);
        std::atomic<int> writers_left{2};
        std::atomic<bool> failed{false};
        const auto write_loop = [&](int slow_every) {
            for (uint64_t i = 0; i < kPerWriter && !failed; ++i) {
                auto h = p->acquire_write_slot(test::scaled_ms(5000));
                if (!h) {
                    failed = true;
                    break;
                }
                fill_record(h->buffer_span(), h->slot_id());
                if (i % slow_every == 0) {
                    std::this_thread::yield(); // let the other thread draw and commit a later id
                }
                h->commit(64);
                p->release_write_slot(*h);
            }
            --writers_left;
        };
        std::thread w1(write_loop, 3);
        std::thread w2(write_loop, 5);
        uint64_t newest = 0;
        bool any = false;
        uint64_t seen = 0;
        while (writers_left > 0 || seen == 0) {
            auto h = c->acquire_consume_slot(1);
            if (!h) {
                continue;
            }
            const uint64_t id = record_id(h->buffer_span());
            EXPECT_TRUE(record_ok(h->buffer_span(), id));
            if (any && id <= newest) {
                ADD_FAILURE() << "record " << id << " after " << newest;
                failed = true;
            }
            newest = id;
            any = true;
            ++seen;
            c->release_consume_slot(*h);
        }
        w1.join();
        w2.join();
        EXPECT_FALSE(failed);
        EXPECT_GT(seen, 0u);
    });
}

// ------------------------------------------------------------ the reader's back-out

// A forced recovery clears reader_count while a reader is between its
// increment and its second look; the back-out must not take the count below
// zero (a wrapped count holds every later writer in its drain).
TEST(SlotProtocol, ReaderBackOutNeverWrapsTheReaderCount) {
    hub::SlotRWState rw{};
    hub::shared_field(rw.slot_state).store(static_cast<uint8_t>(hub::SlotState::COMMITTED));
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> worst{0};
    std::thread recovery([&] {
        auto state = hub::shared_field(rw.slot_state);
        auto readers = hub::shared_field(rw.reader_count);
        while (!stop.load(std::memory_order_relaxed)) {
            readers.store(0, std::memory_order_relaxed);
            state.store(static_cast<uint8_t>(hub::SlotState::DRAINING), std::memory_order_relaxed);
            state.store(static_cast<uint8_t>(hub::SlotState::COMMITTED), std::memory_order_relaxed);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 1000; ++i) {
            uint64_t generation = 0;
            if (hub::acquire_read(&rw, nullptr, &generation) == SLOT_ACQUIRE_OK) {
                hub::release_read(&rw, nullptr);
            }
            const uint32_t now = hub::load_shared(rw.reader_count);
            uint32_t w = worst.load(std::memory_order_relaxed);
            if (now > w) {
                worst.store(now, std::memory_order_relaxed);
            }
        }
    }
    stop = true;
    recovery.join();
    EXPECT_LE(worst.load(), 1u) << "reader_count wrapped";
}

// ------------------------------------------------------------ header counters

// Counters that writer and readers update are read and reset by others at
// the same time: every access is atomic (ThreadSanitizer checks it here).
TEST(HeaderCounters, ReadAndResetWhileWriterAndReaderCount) {
    with_block([](const std::string &name, const ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 4));
        auto c = attach(name);
        ASSERT_TRUE(p && c);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            while (!stop) {
                write_one(*p, 0);
            }
        });
        std::thread reader([&] {
            while (!stop) {
                if (auto h = c->acquire_consume_slot(0)) {
                    c->release_consume_slot(*h);
                }
            }
        });
        DataBlockMetrics m{};
        for (int i = 0; i < 2000; ++i) {
            EXPECT_EQ(p->get_metrics(m), 0);
            if (i % 10 == 0) {
                EXPECT_EQ(c->reset_metrics(), 0);
            }
        }
        stop = true;
        writer.join();
        reader.join();
        EXPECT_EQ(p->get_metrics(m), 0);
        EXPECT_EQ(m.checksum_failures, 0u);
    });
}

// ------------------------------------------------------------ integrity repair

// The repair rewrites a slot's checksum only under that slot's write lock:
// a slot being written keeps its entry, a free one is repaired.
TEST(IntegrityRepair, LeavesASlotBeingWrittenToItsWriter) {
    with_block([](const std::string &name, const ScenarioLog &log) {
        hub::DataBlockConfig cfg = config_for(ConsumerSyncPolicy::Latest_only, 4);
        cfg.checksum_policy = hub::ChecksumPolicy::Enforced;
        auto p = make_producer(name, cfg);
        ASSERT_TRUE(p);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        auto held = p->acquire_write_slot(0); // id 4 on slot 0: being written
        ASSERT_TRUE(held);
        ASSERT_EQ(held->slot_index(), 0u);
        HeaderView view(name);
        hub::SlotChecksumEntry *e0 = view.block.slot_checksum_entry(0);
        hub::SlotChecksumEntry *e1 = view.block.slot_checksum_entry(1);
        e0->hash[0] ^= 0xff;
        e1->hash[0] ^= 0xff;
        hub::SlotChecksumEntry before0 = *e0;

        EXPECT_EQ(datablock_validate_integrity(name.c_str(), true), RECOVERY_SUCCESS) << log.text();
        EXPECT_EQ(std::memcmp(e0->hash, before0.hash, sizeof before0.hash), 0) << "rewritten under its writer";
        EXPECT_TRUE(log.has("REPAIR: Slot 0 in '" + name + "' is being written; its writer sets the checksum."));
        auto c = attach(name);
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->verify_checksum_slot(1)) << "the free slot was not repaired";
        EXPECT_TRUE(log.has("REPAIR: Successfully recalculated checksum for slot 1 in '" + name + "'."));
        EXPECT_EQ(hub::load_shared(view.block.slot_rw_state(1)->write_lock), 0u);
        held.reset();
    });
}

} // namespace
