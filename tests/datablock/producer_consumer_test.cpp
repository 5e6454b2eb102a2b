// Writer and reader facades over a real segment: each consumer
// synchronisation policy across processes, back-pressure, abandoned ids,
// checksum failures, heartbeats, loop metrics and names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hub/data_block.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/data_block_metrics.hpp"
#include "hub/datablock/slot_rw_protocol.hpp"
#include "hub/hub_module.hpp"
#include "hub/shared_spin_lock.hpp"
#include "hub/slot_rw.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"
#include "utils/platform.hpp"

#include "facade_test_support.hpp"

namespace {

// The block configuration, records, helpers and aliases of these tests.
using namespace quorvane::test::facades;

// ------------------------------------------------------------ cross-process runs

struct PolicyRun {
    // The label goes into the failure messages and also becomes the name of the test instance, so
    // it must hold nothing but letters, digits and underscores, as GoogleTest requires.
    const char *label;
    ConsumerSyncPolicy sync;
    // Besides being the number of processes started, this is the count the producer waits for in
    // active_consumer_count before its first write. Both uses must agree, or the producer runs
    // into its deadline.
    int consumers;
    int slow_us; // delay per record of the last consumer
};

class PolicyAcrossProcesses : public ::testing::TestWithParam<PolicyRun> {};

// The producer waits for every consumer to attach, then writes kRecords
// records; each consumer reads until the last id and checks what it got.
TEST_P(PolicyAcrossProcesses, EachConsumerSeesWhatItsPolicyPromises) {
    const PolicyRun run = GetParam();
    constexpr uint64_t kRecords = 300;
    const std::string name = test::unique_shm_name("policy");
    const auto sync = run.sync;

    // The child reports through the returned bool, and the parent looks at nothing but the exit
    // code. Each failing branch that needs explaining therefore prints to stderr first.
    const pid_t producer = spawn_hub_process([&] {
        auto p = hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::RingBuffer, config_for(sync),
                                                     nullptr, nullptr);
        HeaderView view(name);
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
        // The first write must not come before the last attach: the sequential check below demands
        // id 0 at position 0 of every consumer, and one that joined after some writes could start
        // later. The wait has its own deadline, so a consumer that fails to attach ends the run
        // with an error instead of a hang.
        while (hub::load_shared(view->active_consumer_count) < static_cast<uint32_t>(run.consumers)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (uint64_t i = 0; i < kRecords; ++i) {
            // Under the sequential policies a full ring makes this call wait for the readers, so
            // its time-out must cover the slowest consumer's pace, not just the cost of one write.
            if (!write_one(*p, test::scaled_ms(5000))) {
                std::fprintf(stderr, "producer: acquisition %llu failed\n", static_cast<unsigned long long>(i));
                return false;
            }
        }
        return true;
    });

    std::vector<pid_t> consumers;
    for (int c = 0; c < run.consumers; ++c) {
        // Just the last consumer is slowed down. With two consumers and slow_us = 300, consumer 0
        // gets 0 and consumer 1 gets 300; a single consumer is also the last one, and the rows
        // with one consumer pass 0.
        const int delay_us = c == run.consumers - 1 ? run.slow_us : 0;
        consumers.push_back(spawn_hub_process([&, delay_us] {
            // The producer creates the block in another process that may still be starting, so the
            // consumer has to wait for the block to be ready rather than attach once and give up.
            auto consumer = attach_when_ready(name);
            if (!consumer) {
                return false;
            }
            std::vector<uint64_t> ids;
            // The loop ends at id 299 for every policy. Latest_only may skip ids on the way, but
            // nothing is written after 299, so that id stays the newest and is still handed out.
            // The empty() test comes first because back() on an empty vector is undefined.
            while (ids.empty() || ids.back() != kRecords - 1) { // slot ids as handed out
                auto h = consumer->acquire_consume_slot(test::scaled_ms(5000));
                if (!h) {
                    std::fprintf(stderr, "consumer: time-out after %zu records\n", ids.size());
                    return false;
                }
                if (delay_us > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                }
                // Latest_only names the slot by the commit index it saw; a writer
                // that lapped the ring meanwhile leaves a newer record there.
                const uint64_t held = record_id(h->buffer_span());
                // For Latest_only the body is checked against the id it carries itself, which
                // still catches a record mixed from two writes. If the handle says 40 and the body
                // says 48, the body must be a complete record 48. The sequential policies require
                // the exact id of the handle.
                const bool intact = sync == ConsumerSyncPolicy::Latest_only
                                        ? held >= h->slot_id() && record_ok(h->buffer_span(), held)
                                        : record_ok(h->buffer_span(), h->slot_id());
                ids.push_back(h->slot_id());
                // The release stands on the left of the || so that it runs for a damaged record as
                // well, and the slot does not stay held by this reader.
                if (!consumer->release_consume_slot(*h) || !intact) {
                    std::fprintf(stderr, "consumer: bad record at id %llu\n",
                                 static_cast<unsigned long long>(ids.back()));
                    return false;
                }
            }
            if (sync == ConsumerSyncPolicy::Latest_only) {
                // Gaps are allowed here but repeats and steps backwards are not: 3, 7, 8 passes,
                // while 3, 7, 7 fails at i = 2.
                for (size_t i = 1; i < ids.size(); ++i) {
                    if (ids[i] <= ids[i - 1]) {
                        std::fprintf(stderr, "latest-only: %llu after %llu\n",
                                     static_cast<unsigned long long>(ids[i]),
                                     static_cast<unsigned long long>(ids[i - 1]));
                        return false;
                    }
                }
                return true;
            }
            // The sequential policies deliver every id, in order, without a gap.
            for (size_t i = 0; i < ids.size(); ++i) {
                if (ids[i] != i) {
                    std::fprintf(stderr, "sequential: position %zu holds %llu\n", i,
                                 static_cast<unsigned long long>(ids[i]));
                    return false;
                }
            }
            // The loop above proved ids[i] == i and the reading loop stopped at id 299, so the
            // size has to be 300.
            return ids.size() == kRecords;
        }));
    }

    // All children are waited for even when one has failed, because EXPECT does not leave the
    // test. A failing consumer can make the producer time out too, so the consumers' messages are
    // the ones to read first.
    for (const pid_t c : consumers) {
        const auto r = test::wait_child(c);
        EXPECT_TRUE(r.exited && r.exit_code == 0) << run.label << " consumer " << c;
    }
    const auto r = test::wait_child(producer);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << run.label << " producer";
    // The name is removed after the last child has ended, since the consumers find the block by
    // this name.
    quorvane::platform::shm_unlink(name.c_str());
}

// The two-consumer row pairs a reader without delay with one that takes at least 300 us per
// record. The slow one needs at least 300 * 300 us = 90 ms in all, far below the 5000 ms time-out
// of each acquisition, so the fast reader and the writer can wait for it without failing.
INSTANTIATE_TEST_SUITE_P(Policies, PolicyAcrossProcesses,
                         ::testing::Values(PolicyRun{"Sequential", ConsumerSyncPolicy::Sequential, 1, 0},
                                           PolicyRun{"LatestOnly", ConsumerSyncPolicy::Latest_only, 1, 0},
                                           PolicyRun{"SequentialSyncFastAndSlow",
                                                     ConsumerSyncPolicy::Sequential_sync, 2, 300}),
                         [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------------------------ in-process scenarios

TEST(ProducerFacade, BackPressureTimeOutIsCountedOnce) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential, 4));
        // No consumer is attached and nothing is read, so ids 0 to 3 fill the four slots and the
        // fifth acquisition finds no room.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        HeaderView view(name);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p->acquire_write_slot(10), nullptr);
        // Only the lower bound is tested. How much longer than 10 ms the call takes depends on the
        // load of the machine.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
        EXPECT_EQ(view->writer_timeout_count, 1u);
        // A full ring and a slot lock that cannot be taken are counted apart. Here the wait ended
        // before a slot was chosen, so the lock counter stays at 0; the test of the lock time-out
        // below shows the opposite case.
        EXPECT_EQ(view->writer_lock_timeout_count, 0u);
        EXPECT_EQ(view->write_index, 4u); // nothing drawn

        // Latest_only never waits on reader positions.
        const std::string other = name + "_latest";
        auto latest = make_producer(other, config_for(ConsumerSyncPolicy::Latest_only, 4));
        // Nine writes go round the four slots twice and reach slot 0 a third time with id 8. Each
        // has a time-out of 0, so a wait for readers would show up as a failed write.
        for (int i = 0; i < 9; ++i) {
            ASSERT_TRUE(write_one(*latest, 0));
        }
        EXPECT_EQ(latest->last_slot_id(), 8u);
    });
}

TEST(ProducerFacade, AbandonedSlotGivesItsIdBack) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only));
        HeaderView view(name);
        {
            auto h = p->acquire_write_slot(0);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->slot_id(), 0u);
            EXPECT_FALSE(h->commit(h->buffer_span().size() + 1)); // too large: stays uncommitted
            EXPECT_TRUE(p->release_write_slot(*h));
            EXPECT_TRUE(p->release_write_slot(*h)); // second release does nothing
            // The state is read while h is still alive, so it shows the work of the explicit
            // release and not that of the handle's destructor.
            const auto *rw = view.block.slot_rw_state(0);
            EXPECT_EQ(rw->slot_state, static_cast<uint8_t>(hub::SlotState::FREE));
            EXPECT_EQ(rw->write_lock, 0u);
        }
        auto again = p->acquire_write_slot(0);
        ASSERT_TRUE(again);
        // The same id comes out again because the abandoned acquisition was undone in write_index.
        // Had the id been lost, this handle would carry 1 and readers would have a hole at 0.
        EXPECT_EQ(again->slot_id(), 0u);
        EXPECT_EQ(view->commit_index, hub::kNoCommit);
    });
}

// A lock time-out gives the drawn id back, so no id is skipped.
TEST(ProducerFacade, SlotLockTimeOutGivesItsIdBack) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only));
        HeaderView view(name);
        auto *rw = view.block.slot_rw_state(0);
        // The lock word holds the pid of its owner. Planting the parent's pid makes the slot for
        // id 0 look taken by another running process, without needing a second writer.
        rw->write_lock = static_cast<uint64_t>(::getppid()); // a live holder that is not us
        EXPECT_EQ(p->acquire_write_slot(5), nullptr);
        EXPECT_EQ(view->write_index, 0u);
        EXPECT_EQ(view->writer_lock_timeout_count, 1u);
        // The planted owner will not release the lock, so the test clears it by hand. The next
        // acquisition must then draw id 0, which shows that the time-out left write_index where it
        // was.
        rw->write_lock = 0;
        auto h = p->acquire_write_slot(0);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->slot_id(), 0u);
    });
}

// Ids drawn by two writer threads: the earlier one abandoned after the later
// one was published is a hole that readers step over.
TEST(ConsumerFacade, AbandonedIdBehindAPublishedOneIsSkipped) {
    for (const auto sync : {ConsumerSyncPolicy::Sequential, ConsumerSyncPolicy::Sequential_sync}) {
        SCOPED_TRACE(static_cast<int>(sync));
        with_block([sync](const std::string &name, const test::ScenarioLog &) {
            auto p = make_producer(name, config_for(sync, 4));
            // The consumer attaches before any id is drawn, so its reading position starts at 0
            // and the hole at id 0 lies in its way.
            auto c = attach(name);
            ASSERT_TRUE(c);
            HeaderView view(name);
            // One thread can stand in for the two writers, as the handles are independent: first
            // holds id 0 and second holds id 1 at the same time.
            auto first = p->acquire_write_slot(0);
            auto second = p->acquire_write_slot(0);
            ASSERT_TRUE(first && second);
            fill_record(second->buffer_span(), second->slot_id());
            second->commit(8);
            ASSERT_TRUE(p->release_write_slot(*second));

            // While id 0 is still being written the reader waits for it.
            EXPECT_EQ(c->acquire_consume_slot(0), nullptr);

            ASSERT_TRUE(p->release_write_slot(*first)); // abandoned: too late to give id 0 back
            // With id 1 published, setting write_index back to 0 would hand out id 1 a second
            // time. The index stays at 2 and the abandoned id 0 remains a hole.
            EXPECT_EQ(view->write_index, 2u);
            auto h = c->acquire_consume_slot(0);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->slot_id(), 1u);
            EXPECT_TRUE(record_ok(h->buffer_span(), 1));
            EXPECT_TRUE(c->release_consume_slot(*h));
            // One release moves read_index by two, from 0 past the hole at id 0 and the consumed
            // id 1. This keeps the hole from counting as an unread record in the back-pressure of
            // the writer.
            EXPECT_EQ(view->read_index, 2u);
            // The next record is id 2, drawn and published as usual.
            ASSERT_TRUE(write_one(*p, 0));
            auto next = c->acquire_consume_slot(0);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->slot_id(), 2u);
        });
    }
}

struct Corruption {
    const char *label;
    // Chooses where the damage is done: true flips a bit in the flexible zone just before the
    // read, false damages the slot's own buffer right after it was published.
    bool flexible_zone;
    // The complete text expected in the log. It names slot 2, so it depends on the damaged record
    // being id 2 in a ring of more than two slots.
    const char *warn;
};

class CorruptedRecord : public ::testing::TestWithParam<Corruption> {};

// A bad checksum is reported and counted, and the reader moves on.
TEST_P(CorruptedRecord, IsReportedCountedAndPassed) {
    const Corruption k = GetParam();
    with_block([k](const std::string &name, const test::ScenarioLog &log) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential, 8, 4096));
        auto c = attach(name);
        ASSERT_TRUE(c);
        HeaderView view(name);
        for (uint64_t i = 0; i < 5; ++i) {
            auto h = p->acquire_write_slot(0);
            ASSERT_TRUE(h);
            fill_record(h->buffer_span(), i);
            h->flexible_zone_span()[0] = static_cast<std::byte>(i);
            h->commit(64);
            ASSERT_TRUE(p->release_write_slot(*h));
            if (i == 2 && !k.flexible_zone) {
                // The release above has already finished the record, so this change is not covered
                // by the stored checksum. An XOR with 0xff changes the byte whatever its value
                // was, which a plain assignment would not guarantee.
                h->buffer_span()[9] ^= std::byte{0xff}; // damaged after publication
            }
        }
        for (uint64_t i = 0; i < 5; ++i) {
            const bool bad = i == 2;
            // Damage through another mapping: a real corruption does not go
            // through the writer's span, which opens the zone for an update.
            if (bad && k.flexible_zone) {
                // The zone is damaged just before record 2 is acquired and repaired after its
                // release. Flipping the same bit twice restores the byte, so records 3 and 4
                // verify again and checksum_failures ends at 1 instead of 3.
                view.block.flexible_zone()[100] ^= std::byte{0x01};
            }
            auto h = c->acquire_consume_slot(0);
            ASSERT_TRUE(h) << i;
            EXPECT_EQ(h->slot_id(), i);
            // The acquisition of the damaged record succeeds; the mismatch comes out at release,
            // which returns false for id 2. The next round must still get id 3, so the failed
            // release has to advance the read position.
            EXPECT_EQ(c->release_consume_slot(*h), !bad) << i;
            if (bad && k.flexible_zone) {
                view.block.flexible_zone()[100] ^= std::byte{0x01};
            }
        }
        EXPECT_EQ(view->checksum_failures, 1u);
        EXPECT_EQ(view->read_index, 5u);
        EXPECT_EQ(log.count(k.warn), 1u) << log.text();
        // The failed release must also drop the reader count. A count left at 1 would make slot 2
        // look occupied to the writer when the ring comes round to it.
        EXPECT_EQ(view.block.slot_rw_state(2)->reader_count, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Checksums, CorruptedRecord,
    ::testing::Values(Corruption{"Slot", false,
                                 "release_consume_slot failed — slot checksum verification failed for slot_index=2 "
                                 "slot_id=2."},
                      Corruption{"FlexibleZone", true,
                                 "release_consume_slot failed — flexible zone checksum verification failed for "
                                 "slot_index=2."}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ConsumerFacade, OverwrittenSlotFailsValidationAndDoesNotAdvance) {
    with_block([](const std::string &name, const test::ScenarioLog &log) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential, 4));
        auto c = attach(name);
        ASSERT_TRUE(c);
        HeaderView view(name);
        ASSERT_TRUE(write_one(*p, 0));
        auto h = c->acquire_consume_slot(0);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->validate_read());
        // The reader is still inside slot 0, so a proper writer could not get this far. Calling
        // the commit step directly makes the slot look rewritten since the acquisition, which is
        // what the validation in the release has to notice.
        hub::commit_write(view.block.slot_rw_state(0), nullptr, 0); // a rewrite the protocol would forbid
        EXPECT_FALSE(c->release_consume_slot(*h));
        // Unlike a bad checksum, a failed validation leaves read_index at 0. The reader count is
        // dropped in both cases, so the slot does not stay blocked.
        EXPECT_EQ(view->read_index, 0u);
        EXPECT_EQ(view.block.slot_rw_state(0)->reader_count, 0u);
        EXPECT_EQ(view->reader_validation_failed, 1u);
        EXPECT_EQ(log.count("release_consume_slot failed — slot validation failed (wrap-around or slot overwritten) "
                            "for slot_index=0 slot_id=0."),
                  1u);
    });
}

TEST(ConsumerFacade, LatestOnlyHandsOutTheNewestOnce) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 4));
        auto c = attach(name);
        ASSERT_TRUE(c);
        HeaderView view(name);
        EXPECT_EQ(c->acquire_consume_slot(0), nullptr); // nothing committed yet
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        {
            auto h = c->acquire_consume_slot(0);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->slot_id(), 2u);
        } // destroyed only: not recorded as consumed
        auto h = c->acquire_consume_slot(0);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->slot_id(), 2u);
        EXPECT_TRUE(c->release_consume_slot(*h));
        // The comparison is relative because the test has already made an acquisition that came
        // back empty, and the expectation should not depend on how that one was counted.
        const uint64_t before = view->reader_timeout_count;
        // Id 2 was released and is still the newest, so there is nothing new to hand out and the
        // call runs into its 5 ms time-out.
        EXPECT_EQ(c->acquire_consume_slot(5), nullptr);
        EXPECT_EQ(view->reader_timeout_count, before + 1);
    });
}

// Handles handed to another thread and released there while this one goes on
// acquiring: the release records the last consumed id as the next
// acquisition reads it, without a race (this area also runs under
// ThreadSanitizer), and an id once released is never handed out again.
TEST(ConsumerFacade, LatestOnlyHandlesReleasedOnAnotherThread) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 8));
        auto c = attach(name);
        ASSERT_TRUE(c);
        // Guards handed and done. The id in newest_released is an atomic of its own, so it can be
        // read without taking the lock.
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::unique_ptr<hub::SlotConsumeHandle>> handed;
        bool done = false;
        std::atomic<uint64_t> newest_released{0};
        std::thread releaser([&] {
            for (;;) {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return done || !handed.empty(); });
                // The wait ends when there is work or when done is set. An empty queue at this
                // point therefore means done, and handles still queued at that time are released
                // before the thread leaves.
                if (handed.empty()) return;
                auto h = std::move(handed.front());
                handed.pop_front();
                lk.unlock();
                const uint64_t id = h->slot_id();
                c->release_consume_slot(*h);
                // The id is stored after the release has returned. The acquiring thread may then
                // treat any id it reads here as fully released; storing it earlier would report
                // repeats that are legitimate.
                newest_released.store(id);
            }
        });
        bool repeated = false;
        for (int i = 0; i < 300; ++i) {
            {
                std::unique_lock lk(mu);
                // Keeps the backlog small. At most two handles wait in the queue and one more is
                // in the releaser's hands, so three of the eight slots are held at most and the
                // writer does not run into them for long. A skipped round still counts towards the
                // 300.
                if (handed.size() > 1) {
                    lk.unlock();
                    std::this_thread::yield();
                    continue;
                }
            }
            ASSERT_TRUE(write_one(*p, test::scaled_ms(1000)));
            // Read before the acquisition on purpose. If it were read afterwards, the releaser
            // could finish with this very id in between, and a correct acquisition would look like
            // a repeat.
            const uint64_t released_before = newest_released.load();
            auto h = c->acquire_consume_slot(0);
            if (!h) continue;
            // The value 0 stands for nothing released yet. Since it is also a valid id, a repeat
            // of id 0 is not judged; every later id is.
            repeated = repeated || (released_before != 0 && h->slot_id() <= released_before);
            {
                std::lock_guard lk(mu);
                handed.push_back(std::move(h));
            }
            cv.notify_one();
        }
        {
            // The flag is set under the mutex so that the releaser cannot test its condition, miss
            // the change and then sleep through the notification.
            std::lock_guard lk(mu);
            done = true;
        }
        cv.notify_one();
        releaser.join();
        EXPECT_FALSE(repeated);
    });
}

TEST(ConsumerFacade, AcquireBySlotId) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 4));
        auto c = attach(name);
        ASSERT_TRUE(c);
        HeaderView view(name);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        // This form takes the wanted slot id first and the time-out second. Id 1 sits in slot 1 %
        // 4 = 1 and can be read although id 2 is newer.
        auto h = c->acquire_consume_slot(uint64_t{1}, 0);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->slot_id(), 1u);
        EXPECT_EQ(h->slot_index(), 1u);
        EXPECT_TRUE(record_ok(h->buffer_span(), 1));
        uint64_t id = 0;
        EXPECT_TRUE(h->read(&id, sizeof id, 0));
        EXPECT_EQ(id, 1u);
        // Starting 4 bytes before the end, an 8-byte read would run 4 bytes over the buffer, so it
        // has to be refused.
        EXPECT_FALSE(h->read(&id, sizeof id, h->buffer_span().size() - 4));
        EXPECT_TRUE(c->release_consume_slot(*h));

        EXPECT_EQ(c->acquire_consume_slot(uint64_t{5}, 0), nullptr); // not committed yet
        EXPECT_EQ(view->reader_timeout_count, 1u);
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The newest id is 2, so three writes produce 3, 4 and 5. Id 5 goes to slot 5 % 4 = 1,
            // the one h was reading, which is why h is released before the writer starts.
            for (int i = 0; i < 3; ++i) {
                write_one(*p, 0);
            }
        });
        auto later = c->acquire_consume_slot(uint64_t{5}, test::scaled_ms(5000));
        // The join comes before the assertion: a failing ASSERT returns from the lambda, and
        // destroying a thread that is still joinable ends the whole program.
        writer.join();
        ASSERT_TRUE(later);
        EXPECT_TRUE(record_ok(later->buffer_span(), 5));
    });
}

TEST(ConsumerFacade, SequentialSyncKeepsReadIndexAtTheSlowestConsumer) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential_sync, 16));
        auto slow = attach(name);
        auto fast = attach(name);
        ASSERT_TRUE(slow && fast);
        HeaderView view(name);
        for (int i = 0; i < 12; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        // The positions are planted in attach order, entry 0 for slow and entry 1 for fast. Fast
        // then reads id 9 and moves to 10, and read_index becomes min(5, 10) = 5, so the writer
        // still respects the slow reader.
        view->consumer_positions[0] = 5;
        view->consumer_positions[1] = 9;
        auto h = fast->acquire_consume_slot(0);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->slot_id(), 9u);
        EXPECT_TRUE(fast->release_consume_slot(*h));
        EXPECT_EQ(view->consumer_positions[1], 10u);
        EXPECT_EQ(view->read_index, 5u);

        // Without its heartbeat entry a Sequential_sync consumer cannot read.
        slow->unregister_heartbeat(0);
        // The position of a Sequential_sync reader lives in its heartbeat entry, so without one
        // there is nowhere to read from. The failure is counted as an acquire error.
        EXPECT_EQ(slow->acquire_consume_slot(1000), nullptr);
        EXPECT_EQ(view->slot_acquire_errors, 1u);
    });
}

// A writer that starts once it sees a Sequential_sync consumer counted must
// not write past it: the consumer's join position is in place before it is
// counted. Each round the writer waits for the new consumer's count and
// writes two records at once; the consumer's first record may not be later
// than the first of the two.
TEST(ConsumerFacade, SequentialSyncConsumerIsCountedOnlyWithItsJoinPosition) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential_sync, 64));
        HeaderView view(name);
        for (int round = 0; round < 300; ++round) {
            std::atomic<uint64_t> first_after_count{0};
            std::thread writer([&] {
                // Spins without sleeping to hit the shortest possible moment between the count
                // going up and the rest of the attach.
                while (hub::load_shared(view->active_consumer_count) == 0) {
                }
                const uint64_t commit = hub::load_shared(view->commit_index);
                // The id that the first of the two writes will get. In round 0 nothing is
                // committed, which gives 0; that round writes ids 0 and 1, so in round 1 the
                // commit index is 1 and the value is 2.
                first_after_count.store(commit == hub::kNoCommit ? 0 : commit + 1);
                write_one(*p, 0);
                write_one(*p, 0);
            });
            auto c = attach(name);
            // The writer has finished both records by now, so a join position taken too late would
            // lie past them and show in the comparison below. The join also has to precede the
            // first ASSERT, which may leave the lambda.
            writer.join();
            ASSERT_TRUE(c);
            auto h = c->acquire_consume_slot(1000);
            ASSERT_TRUE(h);
            ASSERT_LE(h->slot_id(), first_after_count.load()) << "round " << round;
            EXPECT_TRUE(c->release_consume_slot(*h));
        }
    });
}

TEST(ConsumerFacade, HeartbeatEntries) {
    with_block([](const std::string &name, const test::ScenarioLog &log) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only));
        HeaderView view(name);
        std::vector<std::unique_ptr<DataBlockConsumer>> consumers;
        for (int i = 0; i < 8; ++i) {
            consumers.push_back(attach(name, "UID-X", "reader-x"));
            ASSERT_TRUE(consumers.back());
        }
        EXPECT_EQ(view->active_consumer_count, 8u);
        EXPECT_STREQ(view->consumer_heartbeats[3].consumer_uid, "UID-X");
        EXPECT_STREQ(view->consumer_heartbeats[3].consumer_name, "reader-x");
        EXPECT_EQ(consumers[0]->consumer_uid(), "UID-X");

        // All 8 live: a ninth reader is not attached at all.
        EXPECT_EQ(attach(name), nullptr);
        EXPECT_EQ(view->active_consumer_count, 8u);
        EXPECT_TRUE(log.has("[DataBlock:" + name + "] Consumer attach refused: the limit of 8 attached readers is "
                            "reached (every heartbeat entry belongs to a live process)."));
        // One that gave its entry up finds none to take again.
        auto ninth = std::move(consumers.back());
        consumers.pop_back();
        // The eighth consumer holds entry 7 and gives it up without detaching. It can then serve
        // as a reader that is attached but has no entry, while the next attach takes entry 7.
        ninth->unregister_heartbeat(7);
        consumers.push_back(attach(name, "UID-X", "reader-x"));
        ASSERT_TRUE(consumers.back());
        EXPECT_EQ(ninth->register_heartbeat(), -1);
        {
            hub::HeartbeatManager none(*ninth);
            EXPECT_FALSE(none.is_registered());
        }

        consumers.pop_back(); // destructor frees entry 7
        EXPECT_EQ(view->active_consumer_count, 7u);
        EXPECT_EQ(view->consumer_heartbeats[7].consumer_pid, 0u);
        EXPECT_EQ(view->consumer_heartbeats[7].consumer_uid[0], '\0');

        // An entry held by another pid is left alone.
        view->consumer_heartbeats[6].consumer_pid = static_cast<uint64_t>(::getppid());
        consumers[0]->unregister_heartbeat(6);
        EXPECT_EQ(view->consumer_heartbeats[6].consumer_pid, static_cast<uint64_t>(::getppid()));
        // Puts our own pid back, so that entry 6 again belongs to a consumer of this process and
        // can be given up normally at the end.
        view->consumer_heartbeats[6].consumer_pid = quorvane::platform::get_pid();

        {
            hub::HeartbeatManager a(*ninth);
            ASSERT_TRUE(a.is_registered());
            EXPECT_EQ(a.index(), 7);
            // Zeroed so that the write by pulse() is visible without comparing two clock readings
            // that might be equal.
            view->consumer_heartbeats[7].last_heartbeat_ns = 0;
            a.pulse();
            EXPECT_NE(view->consumer_heartbeats[7].last_heartbeat_ns, 0u);
            hub::HeartbeatManager b(std::move(a));
            EXPECT_FALSE(a.is_registered());
            EXPECT_TRUE(b.is_registered());
            EXPECT_EQ(view->active_consumer_count, 8u);
        } // b frees entry 7; the moved-from a frees nothing
        EXPECT_EQ(view->active_consumer_count, 7u);
        EXPECT_EQ(view->consumer_heartbeats[7].consumer_pid, 0u);
    });
}

TEST(ProducerFacade, DeadConsumerIsClearedByTheHealthSweep) {
    with_block([](const std::string &name, const test::ScenarioLog &log) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only));
        HeaderView view(name);
        const pid_t gone = test::spawn_child([] { return 0; });
        // The child must be waited for, not just finished. An exited child that has not been
        // reaped still occupies its pid and can look alive to a process check.
        test::wait_child(gone);
        view->consumer_heartbeats[2].consumer_pid = static_cast<uint64_t>(gone);
        // The entry was planted by hand, so the count has to be raised with it. The sweep takes it
        // back down to 0 when it clears entry 2.
        view->active_consumer_count = 1;
        p->check_consumer_health();
        EXPECT_EQ(view->consumer_heartbeats[2].consumer_pid, 0u);
        EXPECT_EQ(view->active_consumer_count, 0u);
        EXPECT_TRUE(log.has("Detected dead consumer PID " + std::to_string(gone) + ". Clearing heartbeat slot 2."));
    });
}

// A live reader keeping a record holds the writer for as long as it keeps
// it: the wait's checks are counted for a watchdog, one WARN names the
// reader's pid after a few seconds, and the write goes through at release.
TEST(ProducerFacade, WriterWaitingOnALiveReaderCountsItsChecksAndNamesTheReader) {
    with_block([](const std::string &name, const test::ScenarioLog &log) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 2));
        auto c = attach(name);
        ASSERT_TRUE(c);
        ASSERT_TRUE(write_one(*p));
        ASSERT_TRUE(write_one(*p));
        auto held = c->acquire_consume_slot(0);
        ASSERT_TRUE(held);
        // Id 1 sits in slot 1 of the two. Id 2 can go to slot 0 at once, but id 3 needs slot 1 and
        // has to wait for this handle.
        ASSERT_EQ(held->slot_id(), 1u);
        EXPECT_EQ(p->reader_wait_passes(), 0u);
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (int i = 0; i < 2; ++i) { // ids 2 and 3: the second needs the held slot
                if (write_one(*p, 10)) ++written;
            }
        });
        const std::string who = "for a live reader that holds its record (pid " + std::to_string(::getpid()) + ")";
        EXPECT_TRUE(log.wait_for(who, test::scaled(std::chrono::seconds(20))));
        // One write is through and the other is still waiting seconds later, although it was given
        // 10 ms. The time-out does not end a wait for a live reader.
        EXPECT_EQ(written.load(), 1);
        // It goes on looking, about 10 times a second (fewer on a loaded machine).
        EXPECT_TRUE(test::eventually([&] { return p->reader_wait_passes() >= 20; }));
        const uint64_t passes = p->reader_wait_passes();
        EXPECT_TRUE(test::eventually([&] { return p->reader_wait_passes() > passes; }));
        EXPECT_TRUE(c->release_consume_slot(*held));
        writer.join();
        EXPECT_EQ(written.load(), 2);
        const uint64_t after = p->reader_wait_passes();
        // Id 4 goes to slot 0, which no reader holds, so the write must leave the number of checks
        // unchanged.
        EXPECT_TRUE(write_one(*p, 10));
        EXPECT_EQ(p->reader_wait_passes(), after);
        EXPECT_EQ(log.count(who), 1u);
    });
}

TEST(Facades, LoopMetricsFollowTheLoopPolicy) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 4));
        auto c = attach(name);
        ASSERT_TRUE(c);
        p->set_loop_policy(hub::LoopPolicy::FixedRate, std::chrono::milliseconds(1));
        c->set_loop_policy(hub::LoopPolicy::FixedRate, std::chrono::milliseconds(1));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
            auto h = c->acquire_consume_slot(test::scaled_ms(1000));
            ASSERT_TRUE(h);
            // The pause lies between the consumer's acquire and release and also between two
            // acquisitions of the producer, so it lengthens the iterations of both sides by at
            // least 3 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            c->release_consume_slot(*h);
        }
        for (const hub::ContextMetrics *m : {&p->metrics(), &c->metrics()}) {
            EXPECT_EQ(m->iteration_count, 3u);
            EXPECT_EQ(m->period_ms, 1u);
            EXPECT_EQ(m->loop_overrun_count, 2u); // every iteration after the first took over 1 ms
            EXPECT_GE(m->last_iteration_us, 3000u);
            EXPECT_GE(m->max_iteration_us, m->last_iteration_us);
            // Three acquisitions enclose two pauses of 3 ms, so at least 2 * 3000 us have passed
            // since the first one. The two overruns above come from the same two intervals.
            EXPECT_GE(m->context_elapsed_us, 6000u);
            EXPECT_NE(m->context_start_time, 0u);
        }
        // Checked for the consumer alone, because the pause falls while it holds its slot. The
        // producer had released its slot before the pause began.
        EXPECT_GE(c->metrics().last_slot_work_us, 3000u);

        p->clear_metrics();
        EXPECT_EQ(p->metrics().iteration_count, 0u);
        // Clearing resets the counts but keeps the period, which belongs to the loop policy.
        EXPECT_EQ(p->metrics().period_ms, 1u);
        p->set_loop_policy(hub::LoopPolicy::MaxRate, std::chrono::milliseconds(1));
        // MaxRate has no target period, so the 1 ms passed along is dropped. Without a period the
        // 3 ms pause below cannot count as an overrun.
        EXPECT_EQ(p->metrics().period_ms, 0u);
        ASSERT_TRUE(write_one(*p, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_TRUE(write_one(*p, 0));
        EXPECT_EQ(p->metrics().iteration_count, 2u);
        EXPECT_EQ(p->metrics().loop_overrun_count, 0u);

        const DataBlockProducer empty;
        EXPECT_EQ(empty.metrics().iteration_count, 0u);
    });
}

// Another thread (a heartbeat) copies the writer's loop metrics while it
// acquires: the snapshot is exact once the writer paused, and the two
// threads never race (this area also runs under ThreadSanitizer).
TEST(Facades, LoopMetricsSnapshotBesideTheAcquiringThread) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 4));
        p->set_loop_policy(hub::LoopPolicy::FixedRate, std::chrono::milliseconds(1));
        std::atomic<bool> done{false};
        // This and monotonic are plain variables because the reader thread alone touches them
        // while it runs. The main thread looks at monotonic after the join, which orders the
        // accesses.
        uint64_t last_seen = 0;
        bool monotonic = true;
        std::thread reader([&] {
            while (!done) {
                const hub::ContextMetrics m = p->metrics_snapshot();
                monotonic = monotonic && m.iteration_count >= last_seen;
                last_seen = m.iteration_count;
            }
        });
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_one(*p, 0));
        done = true;
        reader.join();
        EXPECT_TRUE(monotonic);
        const hub::ContextMetrics m = p->metrics_snapshot();
        EXPECT_EQ(m.iteration_count, 200u);
        EXPECT_EQ(m.period_ms, 1u);
        // Reading metrics() directly is fine here, as no acquisition is running any more; the copy
        // and the live values must then agree.
        EXPECT_EQ(m.max_iteration_us, p->metrics().max_iteration_us);
        p->clear_metrics();
        EXPECT_EQ(p->metrics_snapshot().iteration_count, 0u);
        EXPECT_EQ(p->metrics_snapshot().period_ms, 1u);
        EXPECT_EQ(DataBlockProducer().metrics_snapshot().iteration_count, 0u);
    });
}

TEST(Facades, NamesAndIdentity) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only));
        auto c = attach(name);
        ASSERT_TRUE(c);
        const std::regex format("^" + name + " \\| pid:" + std::to_string(::getpid()) + "-([0-9]+)$");
        std::smatch mp, mc;
        const std::string pn = p->name();
        const std::string cn = c->name();
        ASSERT_TRUE(std::regex_match(pn, mp, format)) << pn;
        ASSERT_TRUE(std::regex_match(cn, mc, format)) << cn;
        // The number after the dash rises by one per facade created in the process. The producer
        // was made first and the consumer right after it, so their numbers are neighbours.
        EXPECT_EQ(std::stoull(mc[1]), std::stoull(mp[1]) + 1); // one counter for both sides
        // Equal addresses show that name() returns a reference to one stored string, so a caller
        // may keep the reference while the producer exists.
        EXPECT_EQ(&p->name(), &p->name());
        EXPECT_EQ(p->name(), pn);
        EXPECT_EQ(DataBlockProducer().name(), "(null)");
        EXPECT_EQ(DataBlockConsumer().name(), "(null)");

        EXPECT_EQ(p->hub_name(), "test hub");
        EXPECT_EQ(c->producer_name(), "test producer");
        EXPECT_EQ(c->hub_uid(), "");
    });
}

TEST(Facades, SpinLocksOfTheHeader) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only));
        auto c = attach(name);
        ASSERT_TRUE(c);
        EXPECT_EQ(p->spinlock_count(), 8u);
        EXPECT_EQ(DataBlockProducer().spinlock_count(), 8u);
        auto lock = p->get_spinlock(3);
        auto same = c->get_spinlock(3);
        ASSERT_TRUE(lock.try_lock_for(0));
        EXPECT_TRUE(same.is_locked_by_current_process()); // one record behind both
        lock.unlock();
        EXPECT_FALSE(same.is_locked_by_current_process());
        // The indices run from 0 to 7, so 8 is the first one out of range. A bad index and a
        // facade without a block throw different types: below, index 0 would be valid, yet the
        // empty objects throw runtime_error.
        EXPECT_THROW(p->get_spinlock(8), std::invalid_argument);
        EXPECT_THROW(c->get_spinlock(8), std::invalid_argument);
        DataBlockProducer empty_p;
        DataBlockConsumer empty_c;
        EXPECT_THROW(empty_p.get_spinlock(0), std::runtime_error);
        EXPECT_THROW(empty_c.get_spinlock(0), std::runtime_error);
    });
}

TEST(Facades, SharedCountersThroughBothSides) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Sequential, 4));
        auto c = attach(name);
        ASSERT_TRUE(c);
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        // Makes the writer's time-out counter nonzero, so that the reset further down has
        // something to clear.
        EXPECT_EQ(p->acquire_write_slot(0), nullptr); // back-pressure
        DataBlockMetrics m{};
        ASSERT_EQ(c->get_metrics(m), 0);
        EXPECT_EQ(m.commit_index, 3u);
        EXPECT_EQ(m.total_slots_written, 4u);
        EXPECT_EQ(m.writer_timeout_count, 1u);
        EXPECT_EQ(m.slot_count, 4u);
        ASSERT_EQ(p->reset_metrics(), 0);
        ASSERT_EQ(p->get_metrics(m), 0);
        EXPECT_EQ(m.writer_timeout_count, 0u);
        // The reset clears statistics but must keep commit_index, which is part of the ring's
        // state: readers use it to tell which records are published.
        EXPECT_EQ(m.commit_index, 3u);
        DataBlockProducer empty_p;
        DataBlockConsumer empty_c;
        EXPECT_EQ(empty_p.get_metrics(m), -1);
        EXPECT_EQ(empty_c.reset_metrics(), -1);
    });
}

// The exported slot functions on the records and header of a real block.
TEST(SlotRwOnABlock, CFunctionsSeeTheFacadesWork) {
    with_block([](const std::string &name, const test::ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 4));
        HeaderView view(name);
        const SharedMemoryHeader *h = view.block.header();
        EXPECT_EQ(slot_rw_get_slot_count(h), 4u);
        EXPECT_EQ(slot_rw_get_commit_index(h), hub::kNoCommit);
        // Ids 0 to 5 in four slots: ids 4 and 5 replace 0 and 1 in slots 0 and 1, while slots 2
        // and 3 still hold their first records.
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(write_one(*p, 0));
        }
        EXPECT_EQ(slot_rw_get_commit_index(h), 5u);
        EXPECT_EQ(slot_rw_get_total_slots_written(h), 6u);

        hub::SlotRWState *rw = view.block.slot_rw_state(1); // holds id 5
        uint64_t gen = 0;
        ASSERT_EQ(slot_rw_acquire_read(rw, &gen), SLOT_ACQUIRE_OK);
        // The generation rises by one per commit in a slot. Slot 1 was committed for id 1 and for
        // id 5, which gives 2.
        EXPECT_EQ(gen, 2u);
        EXPECT_TRUE(record_ok({view.block.slot_buffer(1), view.block.stride()}, 5));
        EXPECT_TRUE(slot_rw_validate_read(rw, gen));
        EXPECT_EQ(slot_rw_acquire_write(rw, 0), SLOT_ACQUIRE_TIMEOUT); // reader inside
        slot_rw_release_read(rw);

        hub::SlotRWState *rw2 = view.block.slot_rw_state(2);
        ASSERT_EQ(slot_rw_acquire_write(rw2, 0), SLOT_ACQUIRE_OK);
        slot_rw_commit(rw2);
        // Slot 2 had been committed once, for id 2, so this second commit takes its generation
        // from 1 to 2.
        EXPECT_EQ(rw2->write_generation, 2u);
        slot_rw_release_write(rw2);
        EXPECT_EQ(rw2->slot_state, static_cast<uint8_t>(hub::SlotState::FREE));
        EXPECT_EQ(slot_rw_get_total_slots_written(h), 6u); // the C path keeps no counters
    });
}

} // namespace
