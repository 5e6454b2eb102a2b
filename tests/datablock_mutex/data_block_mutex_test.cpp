// hub::DataBlockMutex across real processes: in caller memory and in its own
// segment, holders that die while holding, time-outs, the scope guard, and
// the life of the named segment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "hub/data_block_mutex.hpp"
#include "mutex_test_support.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test::mutex {
namespace {

using hub::DataBlockLockGuard;
using hub::DataBlockMutex;
using Clock = std::chrono::steady_clock;

// The two texts tell the recovery paths apart: lock() writes this one, and try_lock_for() writes
// the one below. The braces stand for the block name.
const std::string kDeadOwnerLine =
    "POSIX DataBlockMutex: Mutex for '{}' was abandoned by a dead owner. Acquired; marking consistent.";
const std::string kAbandonedLine = "POSIX DataBlockMutex: Mutex for '{}' was abandoned. Marking consistent.";

// Replaces the first {} only. The pattern must contain one, since replace throws out_of_range when
// find comes back empty-handed.
std::string with_name(const std::string &pattern, const std::string &name) {
    std::string s = pattern;
    s.replace(s.find("{}"), 2, name);
    return s;
}

// Rounds down to whole milliseconds, so a wait of 1199.9 ms reads as 1199 and does not satisfy a
// lower limit of 1200.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// ---------------------------------------------------------------------------
// A holder that dies: the next locker takes the mutex over with one INFO line,
// whichever call it uses, and the mutex then works as usual.

enum class Locker { Lock, TryOnce, TryTimed };

using DeadHolderCase = std::tuple<Placement, HolderEnd, Locker>;

// Runs over two placements, two ways for the holder to end and three ways to lock, which makes 12
// cases.
class DeadHolderTest : public ::testing::TestWithParam<DeadHolderCase> {};

TEST_P(DeadHolderTest, NextLockerRecoversOnceAndMutexWorksAfterwards) {
    const auto [placement, end, locker] = GetParam();
    // The bound names are captured again as new variables because a C++17 lambda cannot capture
    // structured bindings directly.
    run_logged_scenario([&, placement = placement, end = end, locker = locker](const ScenarioLog &log) {
        MutexSite site(placement);
        auto other = site.attach(); // the holder's party, built before the fork
        {
            Pipe ready, go;
            const pid_t holder = spawn_holder(*other, end, ready, go);
            // Waits until the child reports that it holds the mutex. Killing it earlier could
            // leave nothing to recover.
            ASSERT_TRUE(ready.wait());
            if (end == HolderEnd::Killed) {
                ASSERT_EQ(kill(holder, SIGKILL), 0);
                // Waiting for the child in both branches makes sure the holder is gone before the
                // next lock call, so even the single attempt meets an abandoned mutex.
                const ChildResult r = wait_child(holder);
                EXPECT_TRUE(r.signaled);
            } else {
                const ChildResult r = wait_child(holder);
                EXPECT_TRUE(r.exited);
            }
        }

        DataBlockMutex &m = site.creator();
        switch (locker) {
        case Locker::Lock:
            m.lock();
            break;
        case Locker::TryOnce:
            // A time-out of 0 must be enough, because an abandoned mutex is handed over at once
            // and needs no waiting.
            ASSERT_TRUE(m.try_lock_for(0));
            break;
        case Locker::TryTimed:
            ASSERT_TRUE(m.try_lock_for(scaled_ms(300)));
            break;
        }
        // The expected line depends on the call used, and the other line must be absent, so a
        // recovery that went through the wrong path would show up here.
        const std::string expected = with_name(locker == Locker::Lock ? kDeadOwnerLine : kAbandonedLine, site.name());
        const std::string unexpected =
            with_name(locker == Locker::Lock ? kAbandonedLine : kDeadOwnerLine, site.name());
        EXPECT_EQ(log.count(expected), 1U) << log.text();
        EXPECT_EQ(log.count(unexpected), 0U);
        EXPECT_NE(log.text().find("[INFO  ]"), std::string::npos);
        m.unlock();

        // Consistent again: another process excludes us and then lets go.
        Pipe ready, go;
        // A robust POSIX mutex that is unlocked without being marked consistent cannot be locked
        // again, so this round with a living holder shows that the recovery was complete.
        const pid_t holder = spawn_holder(*other, HolderEnd::UnlockOnRequest, ready, go);
        ASSERT_TRUE(ready.wait());
        EXPECT_FALSE(m.try_lock_for(0));
        go.signal();
        const ChildResult r = wait_child(holder);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(m.try_lock_for(0));
        m.unlock();
        m.lock();
        m.unlock();
        // The mutex has been taken several more times since the recovery, and the count of lines
        // must not have grown.
        EXPECT_EQ(log.count(expected), 1U) << "a healthy mutex must not be recovered again";
    });
}

// The arrays are indexed by the enum values, so their order has to follow HolderEnd and Locker. A
// killed holder followed by a single attempt gives a name that ends in "_Killed_TryOnce". Adding
// an enumerator means adding its text here.
std::string dead_holder_case_name(const ::testing::TestParamInfo<DeadHolderCase> &info) {
    const auto [placement, end, locker] = info.param;
    static const char *ends[] = {"Exit", "Killed", "Unlock"};
    static const char *lockers[] = {"Lock", "TryOnce", "TryTimed"};
    return std::string(placement_name(placement)) + "_" + ends[static_cast<int>(end)] + "_" +
           lockers[static_cast<int>(locker)];
}

// UnlockOnRequest is left out because that holder releases the mutex, and there would be nothing
// to recover.
INSTANTIATE_TEST_SUITE_P(Mutex, DeadHolderTest,
                         ::testing::Combine(::testing::Values(Placement::CallerMemory, Placement::OwnSegment),
                                            ::testing::Values(HolderEnd::Exit, HolderEnd::Killed),
                                            ::testing::Values(Locker::Lock, Locker::TryOnce, Locker::TryTimed)),
                         dead_holder_case_name);

// ---------------------------------------------------------------------------
// Behaviour common to both placements.

class PlacementTest : public ::testing::TestWithParam<Placement> {};

TEST_P(PlacementTest, TimeOutsWhileAnotherProcessHolds) {
    MutexSite site(GetParam());
    DataBlockMutex &m = site.creator();
    Pipe ready, go;
    const pid_t holder = spawn_holder(m, HolderEnd::UnlockOnRequest, ready, go);
    ASSERT_TRUE(ready.wait());

    // Zero and negative time-outs make a single attempt.
    for (const int timeout : {0, -1, -1000}) {
        const auto t0 = Clock::now();
        EXPECT_FALSE(m.try_lock_for(timeout)) << timeout;
        // The limit is generous on purpose: it tells a single attempt from a real wait without
        // depending on how busy the machine is.
        EXPECT_LT(elapsed_ms(t0), scaled_ms(1000)) << timeout;
    }

    // 1200 ms spans three slices of the timed lock; it gives up after the limit.
    const auto t0 = Clock::now();
    EXPECT_FALSE(m.try_lock_for(1200));
    const long waited = elapsed_ms(t0);
    // The lower limit is exact and the upper one is scaled, since a slow machine may return late
    // but never early.
    EXPECT_GE(waited, 1200);
    EXPECT_LT(waited, scaled_ms(5000));

    // A timed wait succeeds when the holder lets go during it.
    std::thread releaser([&go]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        go.signal();
    });
    // The holder is told to let go after about 200 ms, far inside this limit, so the call has to
    // notice the release while it is already waiting.
    EXPECT_TRUE(m.try_lock_for(scaled_ms(5000)));
    releaser.join();
    m.unlock();
    const ChildResult r = wait_child(holder);
    EXPECT_EQ(r.exit_code, 0);
}

// Children attach on their own (by name for the own segment) and count under
// the guard; a lost update would show in the total.
TEST_P(PlacementTest, ExcludesOtherProcesses) {
    const Placement placement = GetParam();
    MutexSite site(placement);
    constexpr int kChildren = 4;
    constexpr int kRounds = 2000;
    *site.counter() = 0;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        children.push_back(spawn_child([&site]() -> int {
            // Attaching inside the child gives each process its own mutex object, so exclusion can
            // come only from the shared memory underneath.
            auto mine = site.attach();
            // Volatile forces a real read and a real write in each round. Otherwise the compiler
            // could keep the value in a register and merge the updates.
            volatile uint64_t *counter = site.counter();
            for (int i = 0; i < kRounds; ++i) {
                DataBlockLockGuard guard(*mine);
                const uint64_t v = *counter;
                // Yields between the read and the write to invite another process into the gap
                // that the guard has to protect.
                if (i % 64 == 0) sched_yield();
                *counter = v + 1;
            }
            return 0;
        }));
    }
    for (const pid_t pid : children) {
        const ChildResult r = wait_child(pid);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
    }
    // Four children at 2000 rounds give 8000; two holders at the same time would lose updates and
    // end below that.
    EXPECT_EQ(*site.counter(), static_cast<uint64_t>(kChildren * kRounds));
}

TEST_P(PlacementTest, GuardHoldsForItsScope) {
    MutexSite site(GetParam());
    // The attempt is made by a separate process because the question is exclusion between
    // processes; a second attempt by the holding thread would test relocking instead.
    auto probe = [&site]() {
        // Another process's single attempt: exit 1 when it got the mutex.
        const ChildResult r = run_in_child(
            [&site]() -> int {
                auto mine = site.attach();
                if (!mine->try_lock_for(0)) return 0;
                mine->unlock();
                return 1;
            },
            false);
        // Any exit code other than 1 reads as not obtained, so the later check for true also
        // proves that the child ran to its end.
        return r.exit_code == 1;
    };
    {
        DataBlockLockGuard guard(site.creator());
        EXPECT_FALSE(probe());
    }
    // The mutex can be had again right after the block, which shows that the guard's destructor
    // released it.
    EXPECT_TRUE(probe());
}

TEST_P(PlacementTest, CreatorAndAttacherLogTheirRole) {
    const Placement placement = GetParam();
    run_logged_scenario([placement](const ScenarioLog &log) {
        // The site is built inside the scenario so that the lines written by the constructors land
        // in the captured log.
        MutexSite site(placement);
        auto other = site.attach();
        EXPECT_EQ(log.count("POSIX DataBlockMutex: Mutex for '" + site.name() +
                            "' created and initialized in shared memory."),
                  1U)
            << log.text();
        EXPECT_EQ(log.count("POSIX DataBlockMutex: Mutex for '" + site.name() + "' attached from shared memory."), 1U)
            << log.text();
    });
}

INSTANTIATE_TEST_SUITE_P(Mutex, PlacementTest, ::testing::Values(Placement::CallerMemory, Placement::OwnSegment),
                         [](const ::testing::TestParamInfo<Placement> &info) { return placement_name(info.param); });

// ---------------------------------------------------------------------------
// The own segment.

TEST(DataBlockMutexSegment, CreatorOwnsA40ByteSegmentNamedAfterTheBlock) {
    const std::string name = unique_shm_name("dbm_seg");
    const std::string seg = name + "_DataBlockManagementMutex";
    {
        // A null memory pointer makes the mutex create a segment of its own, and the last argument
        // marks this object as the creator.
        DataBlockMutex m(name, nullptr, 0, true);
        EXPECT_EQ(m.segment_name(), seg);
        struct stat st{};
        // On Linux, POSIX shared memory objects appear as files under /dev/shm, so stat can read
        // the size from outside the class. The segment name brings its own leading slash.
        ASSERT_EQ(stat(("/dev/shm" + seg).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 40);
        m.lock();
        m.unlock();
    }
    // The creator has left its scope, and its destructor must have removed the name.
    EXPECT_FALSE(shm_exists(seg));
}

TEST(DataBlockMutexSegment, AttacherWithoutCreatorThrows) {
    const std::string name = unique_shm_name("dbm_nocreator");
    try {
        DataBlockMutex m(name, nullptr, 0, false);
        FAIL() << "attach without a creator must throw";
    } catch (const std::runtime_error &e) {
        // The message names the block, not the segment derived from it.
        EXPECT_STREQ(e.what(), ("POSIX DataBlockMutex: shm_attach failed for '" + name + "'.").c_str());
    }
    // A failed attach must not leave an empty segment behind for a later attacher to find.
    EXPECT_FALSE(shm_exists(name + "_DataBlockManagementMutex"));
}

TEST(DataBlockMutexSegment, SecondCreatorReplacesTheFirstSegment) {
    const std::string name = unique_shm_name("dbm_twice");
    auto first = std::make_unique<DataBlockMutex>(name, nullptr, 0, true);
    Pipe ready, go;
    // The holder locks the first mutex before the second creator appears, which makes the two
    // mutexes distinguishable: one held, one free.
    const pid_t holder = spawn_holder(*first, HolderEnd::UnlockOnRequest, ready, go);
    ASSERT_TRUE(ready.wait());

    auto second = std::make_unique<DataBlockMutex>(name, nullptr, 0, true);
    {
        // A new attacher maps the second creator's fresh mutex, not the held one.
        DataBlockMutex attached(name, nullptr, 0, false);
        EXPECT_TRUE(attached.try_lock_for(0));
        attached.unlock();
    }
    // The first object still maps the old memory, where the child holds the lock. Replacing the
    // name did not move existing mappings over to the new segment.
    EXPECT_FALSE(first->try_lock_for(0));
    go.signal();
    EXPECT_EQ(wait_child(holder).exit_code, 0);
    second.reset();
    first.reset();
    EXPECT_FALSE(shm_exists(name + "_DataBlockManagementMutex"));
}

TEST(DataBlockMutexSegment, DestroyedCreatorRemovesNameButEarlierAttachersKeepWorking) {
    const std::string name = unique_shm_name("dbm_gone");
    auto creator = std::make_unique<DataBlockMutex>(name, nullptr, 0, true);
    DataBlockMutex early(name, nullptr, 0, false);
    DataBlockMutex early2(name, nullptr, 0, false);
    // Unlinking takes away the name only. Memory that is already mapped lives on until its last
    // mapping is gone, so the two early attachers still share one mutex.
    creator.reset();
    EXPECT_FALSE(shm_exists(name + "_DataBlockManagementMutex"));
    // With the name gone there is nothing left to attach to, even though the memory is still in
    // use.
    EXPECT_THROW(DataBlockMutex(name, nullptr, 0, false), std::runtime_error);

    early.lock();
    EXPECT_FALSE(early2.try_lock_for(0)); // both still map the same mutex
    early.unlock();
    EXPECT_TRUE(early2.try_lock_for(scaled_ms(100)));
    early2.unlock();
}

TEST(DataBlockMutexCallerMemory, DestructionLeavesCallerMemoryAlone) {
    alignas(64) unsigned char area[256] = {};
    // Filling the area with a pattern makes the creator initialise the mutex over old bytes and
    // lets any write outside it show up.
    std::memset(area, 0xA5, sizeof area);
    unsigned char before[sizeof area];
    {
        DataBlockMutex m("caller", area, 64, true);
        m.lock();
        m.unlock();
        // The copy is taken after the last unlock and before the destructor, so the comparison
        // outside the block covers the destructor alone.
        std::memcpy(before, area, sizeof area);
    }
    EXPECT_EQ(std::memcmp(before, area, sizeof area), 0);
    // Bytes outside the mutex were never written.
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(area[i], 0xA5) << i;
    // The mutex sits at offset 64 and takes 40 bytes, so bytes 104 to 255 must still hold the
    // pattern, as must the 64 bytes before it.
    for (size_t i = 64 + 40; i < sizeof area; ++i) EXPECT_EQ(area[i], 0xA5) << i;
}

// The mutex's own segment follows the rule of every segment: a name another
// user holds (or one open to others) is refused, never reused or replaced.
TEST(DataBlockMutexSegment, ForeignSegmentUnderItsNameIsRefusedAndLeftAlone) {
    // Giving an object to another user takes root rights, so other accounts skip the case.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's object";
    const std::string name = unique_shm_name("dbm_foreign");
    const std::string seg = name + "_DataBlockManagementMutex";
    // Places an object under the exact name the mutex will derive, owned by another uid and open
    // to everyone.
    ASSERT_TRUE(plant_shm_object(seg, 65534, 0666));
    try {
        DataBlockMutex m(name, nullptr, 0, true);
        FAIL() << "a foreign segment must be refused";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("shm_create: '" + seg + "' exists and is not private to this user"),
                  std::string::npos)
            << e.what();
    }
    // Being refused is not enough: the planted object must still be there as it was, neither
    // removed nor rewritten by the failed creator.
    EXPECT_TRUE(planted_unchanged(seg, 0666));
    ::shm_unlink(seg.c_str());
}

} // namespace
} // namespace quorvane::test::mutex
