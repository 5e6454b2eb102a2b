// The shared spin lock over a header record: ownership by process and
// thread, recursion, time-outs, guards and takeover from a dead owner. The
// records live in a real segment that forked children map as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "block_test_support.hpp"
#include "hub/data_block.hpp"
#include "hub/shared_spin_lock.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "utils/platform.hpp"

namespace {

using namespace quorvane;
using quorvane::test::blocks::make_published;
using quorvane::test::run_logged_scenario;
using quorvane::test::ScenarioLog;

// Gives each test a published block under its own name, so that children can map the same segment
// by that name. The tests use the header's spin lock records directly, several of them at
// different indexes.
class SpinLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = test::unique_shm_name("spin");
        block_ = make_published(name_);
    }
    void TearDown() override {
        block_.reset(); // the creator unlinks the name
        platform::shm_unlink(name_.c_str());
    }
    // Points into the mapped segment, so the result is valid only while block_ exists.
    hub::SharedSpinLockState *state(size_t i = 0) { return &block_->header()->spinlock_states[i]; }

    std::string name_;
    std::unique_ptr<hub::DataBlock> block_;
};

// Returns the message of a runtime_error, or a fixed text when nothing was thrown, so a comparison
// fails with something readable. Exceptions of other types pass through to the test.
template <typename F>
std::string runtime_error_text(F &&f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "nothing thrown";
}

TEST_F(SpinLockTest, NullStateLogsAndThrows) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    run_logged_scenario(
        [](const ScenarioLog &log) {
            try {
                hub::SharedSpinLock lock(nullptr, "nolock");
                ADD_FAILURE() << "constructed";
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "SharedSpinLockState cannot be null.");
            }
            EXPECT_TRUE(log.has("[ERROR ]"));
            EXPECT_TRUE(log.has("SharedSpinLock 'nolock': Initialized with a null SharedSpinLockState."));
        });
}

TEST_F(SpinLockTest, SameThreadRecursesAndLastUnlockFrees) {
    hub::SharedSpinLock lock(state(), "rec");
    // A time-out of 0 is a single attempt. The second call succeeds at once because the record
    // already names this process and thread, and it only raises the depth.
    EXPECT_TRUE(lock.try_lock_for(0));
    EXPECT_TRUE(lock.try_lock_for(0));
    lock.lock();
    EXPECT_EQ(state()->recursion_count, 3u);
    EXPECT_EQ(state()->owner_pid, platform::get_pid());
    EXPECT_EQ(state()->owner_tid, platform::get_native_thread_id());
    EXPECT_TRUE(lock.is_locked_by_current_process());
    lock.unlock();
    lock.unlock();
    EXPECT_EQ(state()->recursion_count, 1u);
    // The generation counts complete releases. Two of the three unlocks merely lower the depth
    // from 3 to 1, so it stays at 0 until the last one.
    EXPECT_EQ(state()->generation, 0u);
    EXPECT_TRUE(lock.is_locked_by_current_process());
    lock.unlock();
    EXPECT_EQ(state()->owner_pid, 0u);
    EXPECT_EQ(state()->owner_tid, 0u);
    EXPECT_EQ(state()->recursion_count, 0u);
    EXPECT_EQ(state()->generation, 1u);
    EXPECT_FALSE(lock.is_locked_by_current_process());
    EXPECT_EQ(hub::SharedSpinLock::get_current_pid(), platform::get_pid());
    EXPECT_EQ(hub::SharedSpinLock::get_current_thread_id(), platform::get_native_thread_id());
}

TEST_F(SpinLockTest, AnotherThreadOfTheOwningProcessIsNotTheOwner) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    // Longer than the 255 characters that a lock name keeps, so the log line below also shows the
    // cut.
    const std::string long_name(300, 'n');
    run_logged_scenario(
        [&](const ScenarioLog &log) {
            hub::SharedSpinLock lock(state(1), long_name);
            lock.lock();
            const uint64_t owner_tid = platform::get_native_thread_id();
            std::thread other([&] {
                hub::SharedSpinLock copy(state(1), "copy");
                // Despite its name the check covers the thread as well: the pid matches here, but
                // the thread id does not.
                EXPECT_FALSE(lock.is_locked_by_current_process());
                EXPECT_FALSE(lock.try_lock_for(0));
                const auto start = std::chrono::steady_clock::now();
                // A second lock object on the same record is refused like the first, since the
                // ownership lives in the record and not in the object.
                EXPECT_FALSE(copy.try_lock_for(100));
                // The timed attempt must use up its full 100 ms and not give up early.
                EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
                EXPECT_EQ(runtime_error_text([&] { lock.unlock(); }), "Attempted to unlock by non-owner.");
                EXPECT_TRUE(log.has("SharedSpinLock '" + std::string(255, 'n') +
                                    "': Attempted to unlock by non-owner. Current owner PID:TID " +
                                    std::to_string(platform::get_pid()) + ":" + std::to_string(owner_tid) +
                                    ", Caller PID:TID " + std::to_string(platform::get_pid()) + ":" +
                                    std::to_string(platform::get_native_thread_id()) + "."));
                // A run of 256 letters would mean the name was logged uncut.
                EXPECT_FALSE(log.has(std::string(256, 'n')));
            });
            other.join();
            EXPECT_EQ(state(1)->owner_tid, owner_tid); // unchanged by the failed unlock
            EXPECT_EQ(state(1)->recursion_count, 1u);
            lock.unlock();
        });
}

TEST_F(SpinLockTest, LockWaitsForTheOwnerToRelease) {
    hub::SharedSpinLock lock(state(), "wait");
    lock.lock();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        hub::SharedSpinLock mine(state(), "wait");
        mine.lock();
        got = true;
        mine.unlock();
    });
    // Gives the waiter time to reach lock(). If it starts late the check below still holds, so a
    // slow machine cannot fail this test by itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    // The owner and the waiter each made one full release, hence 2.
    EXPECT_EQ(state()->generation, 2u);
}

// Threads of one process and two processes increment a plain counter in the
// segment under the lock: no increment may be lost.
TEST_F(SpinLockTest, MutualExclusionBetweenThreadsAndProcesses) {
    constexpr int kRounds = 2000;
    uint64_t &counter = block_->header()->reserved_perf[0]; // unused word, in the segment
    auto work = [this, &counter] {
        hub::SharedSpinLock lock(state(2), "count");
        for (int i = 0; i < kRounds; ++i) {
            hub::SharedSpinLockGuard guard(lock);
            // The increment is split into a read and a write, with a yield between them on every
            // 64th round. This widens the window in which a second holder would overwrite an
            // update.
            const uint64_t v = counter;
            if (i % 64 == 0) std::this_thread::yield();
            counter = v + 1;
        }
    };
    // The child is forked before the two threads start, so it does not inherit a process in which
    // other threads are halfway through something.
    const pid_t other = test::spawn_child([&]() -> int {
        hub::DataBlock mapped(name_);
        uint64_t &shared_counter = mapped.header()->reserved_perf[0];
        for (int i = 0; i < kRounds; ++i) {
            // This side builds its guard straight from the record and maps the segment separately
            // by name. It has only the shared record in common with the parent's threads.
            hub::SharedSpinLockGuardOwning guard(&mapped.header()->spinlock_states[2], "count-owning");
            const uint64_t v = shared_counter;
            if (i % 64 == 0) std::this_thread::yield();
            shared_counter = v + 1;
        }
        return 0;
    });
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    const auto r = test::wait_child(other);
    EXPECT_EQ(r.exit_code, 0);
    // Two threads and one child at 2000 rounds each give 6000. The generation must match, because
    // each round ends in one full release.
    EXPECT_EQ(counter, 3u * kRounds);
    EXPECT_EQ(state(2)->owner_pid, 0u);
    EXPECT_EQ(state(2)->generation, 3u * kRounds);
}

TEST_F(SpinLockTest, HeldByAnotherLiveProcessTimesOut) {
    // One pipe tells the parent that the lock is held, the other tells the holder to let go.
    // Without the first, the parent could try before the child owns anything.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = test::spawn_child([&]() -> int {
        hub::DataBlock mapped(name_);
        hub::SharedSpinLock lock(&mapped.header()->spinlock_states[3], "held");
        lock.lock();
        char c = 'r';
        // The codes 2 and 3 show which pipe step failed if the final exit check does not see 0.
        if (::write(ready[1], &c, 1) != 1) return 2;
        if (::read(release[0], &c, 1) != 1) return 3;
        lock.unlock();
        return 0;
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    hub::SharedSpinLock lock(state(3), "held");
    EXPECT_FALSE(lock.try_lock_for(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.try_lock_for(80));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
    EXPECT_EQ(state(3)->owner_pid, static_cast<uint64_t>(holder));
    ASSERT_EQ(::write(release[1], &c, 1), 1);
    // The holder may not have unlocked yet when this runs. A negative time-out here waits without
    // a limit, unlike a time-out of 0, which would make this a race.
    EXPECT_TRUE(lock.try_lock_for(-1));
    lock.unlock();
    EXPECT_EQ(test::wait_child(holder).exit_code, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(SpinLockTest, TakesOverFromADeadOwner) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const pid_t dead = test::spawn_child([&]() -> int {
        hub::DataBlock mapped(name_);
        hub::SharedSpinLock lock(&mapped.header()->spinlock_states[4], "zombie");
        lock.lock();
        lock.lock(); // dies holding depth 2
        // Returning without an unlock leaves the child's pid in the record. The parent reaps it
        // next, so that pid no longer names a running process.
        return 0;
    });
    ASSERT_EQ(test::wait_child(dead).exit_code, 0);
    ASSERT_EQ(state(4)->owner_pid, static_cast<uint64_t>(dead));
    run_logged_scenario(
        [&](const ScenarioLog &log) {
            hub::SharedSpinLock lock(state(4), "zombie");
            EXPECT_TRUE(lock.try_lock_for(0));
            EXPECT_EQ(state(4)->owner_pid, platform::get_pid());
            // A takeover starts a new ownership at depth 1; the dead owner's depth of 2 is not
            // carried on, so a single unlock is enough below.
            EXPECT_EQ(state(4)->recursion_count, 1u);
            // The takeover itself moves the generation from 0 to 1, and the unlock then moves it
            // to 2.
            EXPECT_EQ(state(4)->generation, 1u);
            EXPECT_TRUE(log.has("[WARN  ]"));
            EXPECT_TRUE(log.has("SharedSpinLock 'zombie': Reclaimed zombie lock from dead PID " +
                                std::to_string(dead) + "."));
            lock.unlock();
            EXPECT_EQ(state(4)->generation, 2u);
        });
}

TEST_F(SpinLockTest, GuardsLockForTheirScope) {
    hub::SharedSpinLock lock(state(5), "guard");
    {
        hub::SharedSpinLockGuard guard(lock);
        EXPECT_TRUE(lock.is_locked_by_current_process());
        {
            hub::SharedSpinLockGuardOwning nested(state(5), "guard-owning"); // recursion on the same record
            EXPECT_EQ(state(5)->recursion_count, 2u);
        }
        EXPECT_EQ(state(5)->recursion_count, 1u);
    }
    EXPECT_EQ(state(5)->owner_pid, 0u);
    // Two guards but one step: the inner one only changed the depth between 2 and 1, and the outer
    // one made the full release.
    EXPECT_EQ(state(5)->generation, 1u);
    hub::SharedSpinLock copy = lock; // copies act on the same record
    copy.lock();
    EXPECT_TRUE(lock.is_locked_by_current_process());
    // Taken through the copy and released through the original. This is allowed because owner and
    // depth are kept in the record.
    lock.unlock();
    EXPECT_EQ(state(5)->owner_pid, 0u);
}

} // namespace
