// FileLock: lock file naming, the in-process registry, and exclusion between
// real processes. Locks need the FileLock module, which a process starts once:
// every test that takes a lock runs in a scenario child; this binary's own
// process never starts it, so children forked from it see it stopped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cross_process.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/file_lock.hpp"
#include "utils/service/file_lock_internal.hpp"

namespace fs = std::filesystem;
using quorvane::utils::FileLock;
using namespace std::chrono_literals;
namespace qt = quorvane::test;
namespace fli = quorvane::utils::file_lock_internal;

namespace {

// Runs the body in a forked scenario child and prints that child's log only on failure. The child
// works on a copy of the test's memory, so whatever the body changes through its captures is lost
// to the test process. Checks on locks, counters and the registry therefore belong inside the
// body.
void in_lock_child(const std::function<void()> &body) {
    qt::run_logged_scenario([&](const qt::ScenarioLog &) { body(); },
                            qt::ScenarioSetup().with_file_config().echoing_log(qt::LogEcho::OnFailure));
}

// Creates or truncates the file. The stream is a temporary and closes at the end of the statement,
// so the single "x" is written before the function returns. Tests can look for that content later
// to see that nobody truncated the file.
void touch(const fs::path &p) { std::ofstream(p) << "x"; }

// The cast drops fractions: 99.9 ms counts as 99 and 100.9 ms as 100. A check for at least 100
// thus passes only after a full 100 ms. The steady clock keeps changes of the system time out of
// the result.
long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

} // namespace

// Naming works without the module, so this runs in the test process itself. A file gets the suffix
// ".lock" and a folder ".dir.lock", so a file and a folder of the same name never share a lock
// file.
TEST(FileLockNaming, TableOfPaths) {
    qt::TempDir tmp;
    // Lock names come back with symbolic links resolved. If the temporary folder itself lay behind
    // a link, the expected strings built from the raw path would not match.
    const fs::path dir = fs::canonical(tmp.path());
    touch(dir / "a.json");
    fs::create_directory(dir / "d");
    fs::create_directory(dir / "real");
    touch(dir / "real" / "target.json");
    fs::create_symlink(dir / "real" / "target.json", dir / "link.json");
    // The pid makes it unlikely that this folder exists, so ".." has to be resolved from the text
    // alone. What remains is /tmp, and the row below expects the root name placed inside /tmp, not
    // "/tmp.dir.lock".
    const std::string missing = "/tmp/qvr_missing_" + std::to_string(getpid()) + "/..";

    // An empty expected string means that the path is refused: a tab, a newline or no path at all
    // gives no lock name.
    struct Case {
        std::string path;
        bool is_directory;
        std::string expected;
    } cases[] = {
        {(dir / "a.json").string(), false, (dir / "a.json.lock").string()},
        {(dir / "link.json").string(), false, (dir / "real" / "target.json.lock").string()},
        {(dir / "d").string(), true, (dir / "d.dir.lock").string()},
        {"/", true, "/quorvane_root.dir.lock"},
        {missing, true, "/tmp/quorvane_root.dir.lock"},
        // A trailing separator changes nothing: the lock file lies beside the
        // resource, whether it exists or not.
        {(dir / "d/").string(), true, (dir / "d.dir.lock").string()},
        {(dir / "d/").string(), false, (dir / "d.lock").string()},
        {(dir / "new//").string(), true, (dir / "new.dir.lock").string()},
        {(dir / "new/").string(), false, (dir / "new.lock").string()},
        {"//", true, "/quorvane_root.dir.lock"},
        {(dir / "x\ty").string(), false, ""},
        {(dir / "x\ny").string(), false, ""},
        {"", false, ""},
        {"", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileLock::get_expected_lock_fullname_for(c.path, c.is_directory).string(), c.expected);
    }
}

// Exclusion rests on the lock file's path. If "sub/.././a.json" and "a.json" gave two lock files,
// two holders could own the same resource at once.
TEST(FileLockNaming, EverySpellingOfAFileGivesOneLockFile) {
    qt::TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    fs::create_directory(dir / "sub");
    touch(dir / "a.json");
    const auto expected = FileLock::get_expected_lock_fullname_for(dir / "a.json", false);
    EXPECT_EQ(FileLock::get_expected_lock_fullname_for(dir / "sub" / ".." / "." / "a.json", false), expected);
}

// Relies on no test having started the module in this process. A default-constructed lock reports
// error 0 although it holds nothing, so a zero error code does not prove ownership; callers have
// to ask valid().
TEST(FileLockModule, DefinitionAndFlagBeforeStart) {
    EXPECT_FALSE(FileLock::lifecycle_initialized());
    FileLock empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.error_code().value(), 0);
    EXPECT_FALSE(empty.get_canonical_lock_file_path());
    EXPECT_FALSE(empty.get_locked_resource_path());
}

// The two ways to take a lock differ when the module is stopped: the constructor ends the process,
// while try_lock returns an empty result. Both run in plain children without a scenario setup,
// which keeps the module stopped there and lets the abort kill only the child.
TEST(FileLockModule, ConstructorBeforeModuleAbortsTryLockGivesEmpty) {
    qt::TempDir tmp;
    const auto target = tmp / "early.json";
    const auto aborted = qt::run_in_child([&] {
        FileLock lock(target, false, true);
        // Reached only if the constructor came back. The child would then exit normally, and the
        // check for a signal below would fail.
        return 0;
    });
    EXPECT_TRUE(aborted.signaled) << aborted.output;
    EXPECT_EQ(aborted.signal, SIGABRT);
    EXPECT_NE(aborted.output.find(
                  "FATAL: FileLock created before its module was initialized via LifecycleManager. Aborting."),
              std::string::npos)
        << aborted.output;

    // Covers the blocking and the timed overload; the child exits with 1 if either one yields a
    // lock. The missing lock file checked afterwards shows that the refusal left nothing on disk.
    const auto tried = qt::run_in_child([&] {
        const bool empty = !FileLock::try_lock(target, false, true) && !FileLock::try_lock(target, false, 10ms);
        return empty ? 0 : 1;
    });
    EXPECT_TRUE(tried.exited) << tried.output;
    EXPECT_EQ(tried.exit_code, 0);
    EXPECT_FALSE(fs::exists(tmp / "early.json.lock"));
}

// The paths that naming refuses make the constructor report EINVAL through error_code(), without
// throwing. The final count shows that such an attempt leaves no registry entry behind.
TEST(FileLockInProcess, BadPathsFailWithEinval) {
    in_lock_child([] {
        for (const char *bad : {"/tmp/has\ttab", "/tmp/has\nnewline", ""}) {
            SCOPED_TRACE(bad);
            FileLock lock(bad, false, false);
            EXPECT_FALSE(lock.valid());
            EXPECT_EQ(lock.error_code(), std::error_code(EINVAL, std::generic_category()));
            EXPECT_FALSE(FileLock::try_lock(bad, true, 0ms));
        }
        EXPECT_EQ(fli::registry_entry_count(), 0u);
    });
}

// Within one process the registry decides first, so a second non-blocking attempt ends with
// EWOULDBLOCK before any file is opened. The test makes the two phases distinguishable by swapping
// the lock file for a link while the first lock is held.
TEST(FileLockInProcess, SecondNonBlockingFailsWithoutOpeningTheFile) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto target = tmp / "a.json";
        FileLock first(target, false, false);
        ASSERT_TRUE(first.valid()) << first.error_code().message();
        EXPECT_EQ(first.error_code().value(), 0);
        EXPECT_EQ(first.get_canonical_lock_file_path(), tmp / "a.json.lock");
        EXPECT_EQ(first.get_locked_resource_path(), target);
        // Were the lock file opened, the link would give ELOOP.
        fs::remove(tmp / "a.json.lock");
        // The link's target does not exist. An open that followed the link and created files would
        // make "elsewhere", which the last check rules out.
        fs::create_symlink(tmp / "elsewhere", tmp / "a.json.lock");
        FileLock second(target, false, false);
        EXPECT_FALSE(second.valid());
        EXPECT_EQ(second.error_code(), std::error_code(EWOULDBLOCK, std::generic_category()));
        EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    });
}

// A link in the place of the lock file is refused, even in blocking mode, whereas a link that is
// the resource itself is followed to its target when the lock is named. The victim still holding
// "x" shows that it was not truncated through the link.
TEST(FileLockInProcess, LockFileThatIsALinkFailsWithEloop) {
    qt::TempDir tmp;
    in_lock_child([&] {
        touch(tmp / "victim");
        fs::create_symlink(tmp / "victim", tmp / "b.json.lock");
        FileLock lock(tmp / "b.json", false, true);
        EXPECT_FALSE(lock.valid());
        EXPECT_EQ(lock.error_code(), std::error_code(ELOOP, std::generic_category()));
        EXPECT_EQ(fli::registry_entry_count(), 0u);
        EXPECT_EQ(qt::read_file(tmp / "victim"), "x");
    });
}

TEST(FileLockInProcess, TrailingSeparatorDoesNotMakeTheResourceAFolder) {
    qt::TempDir tmp;
    in_lock_child([&] {
        // The resource does not exist and is declared a file. Were "cfg.json/" read as a folder,
        // creating the missing parents would make a folder named cfg.json; the two checks below
        // expect only "cfg.json.lock" beside it.
        FileLock lock(tmp.path().string() + "/cfg.json/", false, true);
        EXPECT_TRUE(lock.valid()) << lock.error_code().message();
        EXPECT_FALSE(fs::exists(tmp / "cfg.json"));
        EXPECT_TRUE(fs::exists(tmp / "cfg.json.lock"));
    });
}

TEST(FileLockInProcess, MissingParentsAreCreatedAndLockFileStays) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto target = tmp / "p" / "q" / "c.json";
        {
            FileLock lock(target, false, true);
            ASSERT_TRUE(lock.valid()) << lock.error_code().message();
            EXPECT_TRUE(fs::exists(tmp / "p" / "q" / "c.json.lock"));
            EXPECT_FALSE(fs::exists(target)); // the resource is never made
        }
        // The lock file outlives its lock. If a release deleted it, a process that had already
        // opened the old file and another that created a new one could both hold a lock on the
        // same path.
        EXPECT_TRUE(fs::exists(tmp / "p" / "q" / "c.json.lock"));
        // A folder's lock file lies beside the folder, not in it, so locking "p" adds nothing to
        // its contents.
        FileLock dir_lock(tmp / "p", true, false);
        ASSERT_TRUE(dir_lock.valid());
        EXPECT_EQ(dir_lock.get_canonical_lock_file_path(), tmp / "p.dir.lock");
    });
}

TEST(FileLockInProcess, TimedWaitsInTheRegistryThenTimesOut) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto target = tmp / "t.json";
        FileLock holder(target, false, true);
        ASSERT_TRUE(holder.valid());
        // A zero or negative time-out means one attempt and no wait. It still counts as a timed
        // attempt, so it fails with ETIMEDOUT, where the non-blocking mode gives EWOULDBLOCK.
        for (const auto timeout : {0ms, -5ms}) {
            const auto start = std::chrono::steady_clock::now();
            FileLock once(target, false, timeout);
            EXPECT_EQ(once.error_code(), std::error_code(ETIMEDOUT, std::generic_category()));
            EXPECT_LT(elapsed_ms(start), qt::scaled(1000ms).count());
        }
        const auto start = std::chrono::steady_clock::now();
        FileLock timed(target, false, 100ms);
        EXPECT_EQ(timed.error_code(), std::error_code(ETIMEDOUT, std::generic_category()));
        // Only the lower bound is checked, and it is not scaled: a loaded machine can make the
        // wait longer, but the lock must not give up early.
        EXPECT_GE(elapsed_ms(start), 100);
        EXPECT_FALSE(FileLock::try_lock(target, false, 20ms));
        EXPECT_EQ(fli::registry_entry_count(), 1u); // the holder's entry only
    });
}

TEST(FileLockInProcess, RegistryWaiterIsWokenByTheRelease) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto target = tmp / "w.json";
        // The registry is keyed by the lock file's full path, not by the resource's path, so the
        // key has to come from the naming function.
        const auto key = FileLock::get_expected_lock_fullname_for(target, false).string();
        std::optional<FileLock> holder(std::in_place, target, false, true);
        ASSERT_TRUE(holder->valid());
        std::atomic<bool> got{false};
        std::atomic<bool> timed_got{false};
        std::thread waiter([&] {
            FileLock lock(target, false, true);
            got = lock.valid();
        });
        std::thread timed_waiter([&] {
            FileLock lock(target, false, qt::scaled(20000ms));
            timed_got = lock.valid();
        });
        // Gives both threads time to reach their wait. A thread that starts late cannot cause a
        // false failure, because the holder keeps the lock until reset() and both flags stay false
        // until then.
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(got.load());
        EXPECT_FALSE(timed_got.load());
        // One release has to serve both waiters in turn: the first to get the lock frees it when
        // its lambda ends, which must wake the other. The entry may go only when the last of them
        // is done.
        holder.reset();
        waiter.join();
        timed_waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_TRUE(timed_got.load());
        EXPECT_FALSE(fli::registry_has_entry(key));
        EXPECT_EQ(fli::registry_entry_count(), 0u);
    });
}

TEST(FileLockInProcess, FailedAttemptsAndReleasesLeaveNoEntry) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto target = tmp / "e.json";
        const auto key = FileLock::get_expected_lock_fullname_for(target, false).string();
        {
            // The refused attempt shares the key with the live holder, so its failure must not
            // remove the holder's entry. Once the scope has ended both ways of leaving, refusal
            // and release, have been used and the key must be gone.
            FileLock lock(target, false, true);
            EXPECT_TRUE(fli::registry_has_entry(key));
            FileLock refused(target, false, false);
            EXPECT_FALSE(refused.valid());
        }
        EXPECT_FALSE(fli::registry_has_entry(key));
        // A failure in the file phase rolls the registry back.
        touch(tmp / "blocker"); // a file where the lock file's folder must go
        // The exact error depends on which file system call fails first, so only a nonzero code is
        // required.
        FileLock failed(tmp / "blocker" / "g.json", false, true);
        EXPECT_FALSE(failed.valid());
        EXPECT_NE(failed.error_code().value(), 0);
        EXPECT_EQ(fli::registry_entry_count(), 0u);
    });
}

TEST(FileLockInProcess, MovesTransferAndAssignmentReleases) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto a = tmp / "m1.json";
        const auto b = tmp / "m2.json";
        FileLock first(a, false, true);
        FileLock moved(std::move(first));
        EXPECT_FALSE(first.valid());
        // Error codes compare equal only if their categories match too. The moved-from lock must
        // therefore carry zero in the system category, as a default-constructed std::error_code
        // does.
        EXPECT_EQ(first.error_code(), std::error_code(0, std::system_category()));
        EXPECT_FALSE(first.get_canonical_lock_file_path());
        EXPECT_TRUE(moved.valid());

        FileLock other(b, false, true);
        moved = std::move(other); // releases a
        EXPECT_TRUE(moved.valid());
        EXPECT_EQ(moved.get_canonical_lock_file_path(), tmp / "m2.json.lock");
        // Both non-blocking probes are needed: success on the first path shows that the assignment
        // released the old lock, and refusal on the second shows that the new one was carried over
        // without being dropped.
        FileLock again(a, false, false);
        EXPECT_TRUE(again.valid()) << again.error_code().message();
        FileLock b_again(b, false, false);
        EXPECT_FALSE(b_again.valid());
    });
}

// ---- across processes ---------------------------------------------------------

namespace {

// A scenario child that takes the lock, says so, and keeps it until told to
// release (or until it is killed).
pid_t spawn_holder(const fs::path &target, const qt::Pipe &held, const qt::Pipe &release) {
    // The child signals only once it owns the lock, so a test that has seen `held` knows the lock
    // is taken. It writes the ".released" marker before the lock is destroyed at the end of the
    // lambda. A contender that gets the lock and finds no marker was let in too early, or the
    // holder was killed. Exit code 3 means that the lock was never obtained.
    return qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            FileLock lock(target, false, true);
            if (!lock.valid()) std::_Exit(3);
            held.signal();
            release.wait();
            std::ofstream(target.string() + ".released") << "1";
        },
        qt::ScenarioSetup().with_file_config());
}

} // namespace

TEST(FileLockAcrossProcesses, NonBlockingTimedAndBlockingContenders) {
    qt::TempDir tmp;
    const auto target = tmp / "shared.json";
    qt::Pipe held, release, blocking;
    const pid_t holder = spawn_holder(target, held, release);
    ASSERT_TRUE(held.wait());

    const pid_t contender = qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            FileLock nb(target, false, false);
            EXPECT_EQ(nb.error_code(), std::error_code(EWOULDBLOCK, std::generic_category()));
            const auto start = std::chrono::steady_clock::now();
            FileLock timed(target, false, 100ms);
            EXPECT_EQ(timed.error_code(), std::error_code(ETIMEDOUT, std::generic_category()));
            EXPECT_GE(elapsed_ms(start), 100);
            // Sent only after the non-blocking and timed attempts, because the test answers it by
            // releasing the holder. An earlier signal could free the lock while those two still
            // expect to be refused.
            blocking.signal();
            FileLock waited(target, false, true);
            EXPECT_TRUE(waited.valid());
            EXPECT_TRUE(fs::exists(target.string() + ".released")); // not before the holder let go
        },
        qt::ScenarioSetup().with_file_config().echoing_log(qt::LogEcho::OnFailure));
    ASSERT_TRUE(blocking.wait());
    std::this_thread::sleep_for(200ms);
    release.signal();
    const auto c = qt::wait_child(contender);
    const auto h = qt::wait_child(holder);
    EXPECT_TRUE(c.exited && c.exit_code == 0) << c.exit_code << " sig " << c.signal;
    EXPECT_TRUE(h.exited && h.exit_code == 0);
}

// The release pipe is never signalled here. The kernel closes a killed process's descriptors,
// which frees its flock, so the lock file left on disk does not block the contender. The missing
// marker at the end confirms that the holder did not leave by its normal path.
TEST(FileLockAcrossProcesses, BlockingContenderProceedsWhenHolderIsKilled) {
    qt::TempDir tmp;
    const auto target = tmp / "killed.json";
    qt::Pipe held, release, blocking;
    const pid_t holder = spawn_holder(target, held, release);
    ASSERT_TRUE(held.wait());
    const pid_t contender = qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            blocking.signal();
            FileLock waited(target, false, true);
            EXPECT_TRUE(waited.valid());
        },
        qt::ScenarioSetup().with_file_config());
    ASSERT_TRUE(blocking.wait());
    std::this_thread::sleep_for(200ms);
    kill(holder, SIGKILL);
    const auto h = qt::wait_child(holder);
    EXPECT_TRUE(h.signaled);
    const auto c = qt::wait_child(contender);
    EXPECT_TRUE(c.exited && c.exit_code == 0) << c.exit_code << " sig " << c.signal;
    EXPECT_FALSE(fs::exists(target.string() + ".released"));
}

TEST(FileLockInProcess, ThreadsTakeTurns) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto target = tmp / "turns.json";
        constexpr int kThreads = 6;
        constexpr int kRounds = 40;
        // A plain int on purpose: lost updates would show if the lock failed to exclude threads or
        // to order their memory accesses. With 6 threads and 40 rounds the sum must be 240, and a
        // round whose lock failed is skipped and leaves it short.
        int counter = 0; // guarded by the lock alone
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    // Even threads block and odd ones use a time-out, so both kinds of waiter
                    // compete for the same entry. The lock lasts until the end of the round, after
                    // `inside` has been lowered.
                    FileLock lock = (t % 2 == 0) ? FileLock(target, false, true) : FileLock(target, false, qt::scaled(20000ms));
                    if (!lock.valid()) continue;
                    // fetch_add returns the value before the addition, so anything but 0 means
                    // that another thread was already inside.
                    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                    ++counter;
                    inside.fetch_sub(1);
                }
            });
        }
        for (auto &th : threads) th.join();
        EXPECT_EQ(counter, kThreads * kRounds);
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(fli::registry_entry_count(), 0u);
    });
}

// ---- time-outs beyond the clock's range ---------------------------------------------

TEST(FileLockInProcess, LargestTimeoutWaitsInTheRegistry) {
    qt::TempDir tmp;
    in_lock_child([&] {
        const auto target = tmp / "max.json";
        const auto key = FileLock::get_expected_lock_fullname_for(target, false).string();
        std::optional<FileLock> holder(std::in_place, target, false, true);
        ASSERT_TRUE(holder->valid());
        std::atomic<bool> done{false};
        std::error_code error;
        bool got = false;
        std::thread waiter([&] {
            // The steady clock commonly counts nanoseconds in 64 bits, about 292 years, so adding
            // the largest millisecond count to the current time overflows. A deadline computed
            // that way could land in the past and fail at once instead of waiting.
            FileLock lock(target, false, std::chrono::milliseconds::max());
            got = lock.valid();
            error = lock.error_code();
            // Stored last, so that a reader who sees true may also read `got` and `error`. The
            // failure message below reads `error` before the join only in that case.
            done = true;
        });
        const auto start = std::chrono::steady_clock::now();
        // Holds back the release until the waiter is registered; otherwise it might find the lock
        // free and never wait. The loop also ends if the attempt has already returned or after 30
        // seconds.
        while (!done.load() && fli::registry_waiter_count(key) == 0 && elapsed_ms(start) < 30000)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(done.load()) << error.message(); // still waiting, not failed at once
        holder.reset();
        waiter.join();
        EXPECT_TRUE(got) << error.message();
    });
}

TEST(FileLockAcrossProcesses, LargestTimeoutWaitsForTheHolder) {
    qt::TempDir tmp;
    const auto target = tmp / "max.json";
    qt::Pipe held, release, trying;
    const pid_t holder = spawn_holder(target, held, release);
    ASSERT_TRUE(held.wait());
    const pid_t contender = qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            // Has to come before the attempt, which does not return until the holder lets go, and
            // the test releases the holder only after this signal.
            trying.signal();
            FileLock waited(target, false, std::chrono::milliseconds::max());
            EXPECT_TRUE(waited.valid()) << waited.error_code().message();
            EXPECT_TRUE(fs::exists(target.string() + ".released")); // not before the holder let go
        },
        qt::ScenarioSetup().with_file_config().echoing_log(qt::LogEcho::OnFailure));
    ASSERT_TRUE(trying.wait());
    std::this_thread::sleep_for(200ms); // let the contender poll a few times
    release.signal();
    const auto c = qt::wait_child_for(contender, qt::scaled(60000ms));
    const auto h = qt::wait_child_for(holder, qt::scaled(60000ms));
    EXPECT_TRUE(c.exited && c.exit_code == 0) << c.exit_code << " sig " << c.signal;
    EXPECT_TRUE(h.exited && h.exit_code == 0);
}

// ---- fork ---------------------------------------------------------------------------

namespace {

// Whether a fresh process can take the lock on `target` without waiting.
bool free_for_a_third_process(const fs::path &target) {
    // The probe needs a process that neither holds nor inherited the lock. _Exit skips the
    // destructors, but process exit frees the probe's own lock, so nothing stays held. A probe
    // that dies from a signal also gives false, and the expectation below then reports it.
    const auto r = qt::wait_child_for(qt::spawn_logged_scenario(
                                          [&](const qt::ScenarioLog &) {
                                              FileLock probe(target, false, false);
                                              std::_Exit(probe.valid() ? 0 : 7);
                                          },
                                          qt::ScenarioSetup().with_file_config()),
                                      qt::scaled(60000ms));
    EXPECT_TRUE(r.exited) << "sig " << r.signal;
    return r.exited && r.exit_code == 0;
}

} // namespace

// flock belongs to the open file description that parent and child share:
// the child's release must not free the parent's lock.
TEST(FileLockAcrossProcesses, ChildDroppingAnInheritedLockLeavesItWithTheParent) {
    qt::TempDir tmp;
    const auto target = tmp / "forked.json";
    qt::Pipe dropped, checked;
    const pid_t parent = qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            std::optional<FileLock> lock(std::in_place, target, false, true);
            ASSERT_TRUE(lock->valid());
            const pid_t child = qt::spawn_child([&] {
                // Has to give up only the child's copy: an explicit unlock would act on the shared
                // description and free the parent's lock as well.
                lock.reset();
                FileLock own(tmp / "other.json", false, true); // the child's own locks work as usual
                // The count of 1 is the child's new lock alone, so the entry inherited from the
                // parent is not counted in the child.
                return own.valid() && fli::registry_entry_count() == 1 ? 0 : 5;
            });
            const auto r = qt::wait_child_for(child, qt::scaled(60000ms));
            EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << " sig " << r.signal;
            // The two pipes keep the parent alive and holding while the test probes from outside.
            // The first probe must be refused; the second, made after the parent has ended, must
            // succeed.
            dropped.signal();
            checked.wait();
            EXPECT_TRUE(lock->valid());
        },
        qt::ScenarioSetup().with_file_config().echoing_log(qt::LogEcho::OnFailure));
    ASSERT_TRUE(dropped.wait());
    EXPECT_FALSE(free_for_a_third_process(target));
    checked.signal();
    const auto p = qt::wait_child_for(parent, qt::scaled(60000ms));
    EXPECT_TRUE(p.exited && p.exit_code == 0) << p.exit_code << " sig " << p.signal;
    EXPECT_TRUE(free_for_a_third_process(target));
}

// A child forked while its parent holds a lock waits for the parent's release
// like any other process: its registry is its own, not a copy that names the
// parent's lock as held for ever.
TEST(FileLockAcrossProcesses, ChildWaitsForItsParentsLockAndGetsIt) {
    qt::TempDir tmp;
    const auto target = tmp / "handed.json";
    in_lock_child([&] {
        std::optional<FileLock> lock(std::in_place, target, false, true);
        ASSERT_TRUE(lock->valid());
        qt::Pipe trying;
        const pid_t child = qt::spawn_child([&] {
            // Has to run before the signal, since the parent releases as soon as it arrives. Exit
            // code 2 stands for a wrong answer here and 3 for a failed wait.
            FileLock refused(target, false, false); // the parent still holds it
            if (refused.error_code() != std::error_code(EWOULDBLOCK, std::generic_category())) return 2;
            trying.signal();
            // This time-out is half of what the parent allows for the child, so a lock that never
            // comes is reported as exit code 3 before the parent's wait runs out.
            FileLock own(target, false, qt::scaled(30000ms));
            return own.valid() ? 0 : 3;
        });
        ASSERT_TRUE(trying.wait());
        // The child never resets its inherited copy. Closing one descriptor frees a flock only
        // when no duplicate remains open, so the release must reach the child despite the
        // duplicate that the fork gave it.
        lock.reset();
        const auto r = qt::wait_child_for(child, qt::scaled(60000ms));
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << " sig " << r.signal;
    });
}
