#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/platform.hpp"
#include "utils/platform/executable_name.hpp"

namespace qp = quorvane::platform;
namespace qu = quorvane::utils;
using quorvane::test::run_in_child;
using quorvane::test::spawn_child;
using quorvane::test::TempDir;
using quorvane::test::wait_child;

// The text and the numbers are kept apart in the source; they must agree.
TEST(Version, TextMatchesTheNumbers) {
    const std::string expected = std::to_string(qp::get_version_major()) + "." +
                                 std::to_string(qp::get_version_minor()) + "." +
                                 std::to_string(qp::get_version_rolling());
    EXPECT_STREQ(qp::get_version_string(), expected.c_str());
    EXPECT_EQ(qp::get_version_string(), qp::get_version_string()); // static storage
}

TEST(ProcessIdentity, PidAndKernelThreadId) {
    EXPECT_EQ(qp::get_pid(), static_cast<uint64_t>(getpid()));
    // The main thread's kernel id is the process id.
    EXPECT_EQ(qp::get_native_thread_id(), static_cast<uint64_t>(getpid()));

    uint64_t other = 0;
    std::thread([&] { other = qp::get_native_thread_id(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, qp::get_native_thread_id());

    // A forked child sees its own ids, not the parent's.
    const auto r = run_in_child([] {
        return qp::get_native_thread_id() == static_cast<uint64_t>(getpid()) && qp::get_pid() == uint64_t(getpid())
                   ? 0
                   : 1;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessLiveness, OutOfRangeIdsAreDeadWithoutProbe) {
    EXPECT_FALSE(qp::is_process_alive(0));
    EXPECT_FALSE(qp::is_process_alive(2147483648ULL));
    EXPECT_FALSE(qp::is_process_alive(UINT64_MAX));
}

TEST(ProcessLiveness, LiveProcessesAreAlive) {
    EXPECT_TRUE(qp::is_process_alive(qp::get_pid()));
    EXPECT_TRUE(qp::is_process_alive(1)); // init: alive whether or not we may signal it
}

TEST(ProcessLiveness, ReapedChildIsDead) {
    const pid_t pid = spawn_child([] { return 0; });
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_child(pid).exited);
    EXPECT_FALSE(qp::is_process_alive(static_cast<uint64_t>(pid)));
}

// kill(pid, 0) takes a zombie and a pid taken by another process for alive;
// the instance check does not.
TEST(ProcessInstance, ZombieAndOtherStartTimeAreDead) {
    const uint64_t own_start = qp::process_start_time();
    ASSERT_NE(own_start, 0u);
    EXPECT_TRUE(qp::is_process_instance_alive(qp::get_pid(), own_start));
    EXPECT_TRUE(qp::is_process_instance_alive(qp::get_pid(), 0)); // start time not known
    EXPECT_FALSE(qp::is_process_instance_alive(qp::get_pid(), own_start + 1));
    EXPECT_FALSE(qp::is_process_instance_alive(0, 0));

    // A child has a start time of its own (fork refreshes the cached one).
    const auto r = run_in_child([own_start] {
        qp::ProcessStat stat;
        return qp::read_process_stat(qp::get_pid(), stat) && stat.start_time == qp::process_start_time() &&
                       stat.start_time >= own_start
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.exit_code, 0);

    const pid_t child = spawn_child([] {
        pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    qp::ProcessStat stat;
    ASSERT_TRUE(qp::read_process_stat(static_cast<uint64_t>(child), stat));
    EXPECT_TRUE(qp::is_process_instance_alive(static_cast<uint64_t>(child), stat.start_time));
    ::kill(child, SIGKILL);
    // Killed, not reaped: a zombie until we wait for it.
    const bool zombie = quorvane::test::eventually(
        [&] { return qp::read_process_stat(static_cast<uint64_t>(child), stat) && stat.state == 'Z'; },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    EXPECT_TRUE(zombie);
    EXPECT_TRUE(qp::is_process_alive(static_cast<uint64_t>(child)));
    EXPECT_FALSE(qp::is_process_instance_alive(static_cast<uint64_t>(child), stat.start_time));
    EXPECT_FALSE(qp::is_process_instance_alive(static_cast<uint64_t>(child), 0));
    EXPECT_TRUE(wait_child(child).signaled);
    EXPECT_FALSE(qp::read_process_stat(static_cast<uint64_t>(child), stat));
    EXPECT_FALSE(qp::is_process_instance_alive(static_cast<uint64_t>(child), 0));
}

// A leader whose main thread ended while a worker thread runs shows 'Z', yet
// its process lives: dead only once the whole thread group ended.
TEST(ProcessLiveness, ZombieLeaderWithALiveThreadIsAlive) {
    const pid_t child = spawn_child([] {
        std::thread([] {
            for (;;) {
                pause();
            }
        }).detach();
        ::syscall(SYS_exit, 0); // this thread only
        return 0;
    });
    ASSERT_GT(child, 0);
    qp::ProcessStat stat;
    const bool leader_z = quorvane::test::eventually(
        [&] { return qp::read_process_stat(static_cast<uint64_t>(child), stat) && stat.state == 'Z'; },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    ASSERT_TRUE(leader_z);
    EXPECT_TRUE(qp::thread_group_has_other_threads(static_cast<uint64_t>(child)));
    EXPECT_TRUE(qp::is_process_instance_alive(static_cast<uint64_t>(child), stat.start_time));
    EXPECT_TRUE(qp::is_process_instance_alive(static_cast<uint64_t>(child), 0));
    EXPECT_FALSE(qp::is_process_instance_alive(static_cast<uint64_t>(child), stat.start_time + 1));
    ::kill(child, SIGKILL);
    // The whole group ended, not reaped: dead.
    const bool group_gone = quorvane::test::eventually(
        [&] { return !qp::thread_group_has_other_threads(static_cast<uint64_t>(child)); }, std::chrono::seconds(10),
        std::chrono::milliseconds(1));
    EXPECT_TRUE(group_gone);
    EXPECT_FALSE(qp::is_process_instance_alive(static_cast<uint64_t>(child), 0));
    EXPECT_TRUE(wait_child(child).signaled);
    EXPECT_FALSE(qp::thread_group_has_other_threads(static_cast<uint64_t>(child)));
}

// A live process /proc does not show is not a dead one: hidden by a /proc
// mounted hidepid=2 from user nobody, or read from a PID namespace whose
// /proc is another namespace's. kill's ESRCH still means gone.
TEST(ProcessInstance, NotVisibleInProcIsNotGone) {
    const pid_t gone = spawn_child([] { return 0; });
    wait_child(gone);
    const auto root_pid = static_cast<uint64_t>(::getpid());
    const auto hidden = run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            return 100; // refused here
        }
        const bool root_kept = qp::process_instance_seen(root_pid, 0) == qp::ProcessSeen::NotVisible;
        const bool gone_seen = qp::process_instance_seen(static_cast<uint64_t>(gone), 0) == qp::ProcessSeen::Gone;
        return (root_kept ? 0 : 1) | (gone_seen ? 0 : 2);
    });
    const auto other_ns = run_in_child([&] {
        if (::unshare(CLONE_NEWPID) != 0) {
            return 100;
        }
        const pid_t init = ::fork();
        if (init == 0) {
            // pid 1 here; the /proc it reads is the test's, where 1 is another process.
            const bool own = qp::proc_is_own_namespace();
            const bool self_kept = qp::process_instance_seen(1, 12345) != qp::ProcessSeen::Gone;
            _exit((own ? 4 : 0) | (self_kept ? 0 : 1));
        }
        return init > 0 ? wait_child(init).exit_code : 101;
    });
    EXPECT_TRUE(qp::proc_is_own_namespace());
    if (hidden.exit_code == 100 || other_ns.exit_code == 100) {
        GTEST_SKIP() << "this machine refuses a hidepid=2 /proc as nobody (" << hidden.exit_code
                     << ") or a new PID namespace (" << other_ns.exit_code << ")";
    }
    EXPECT_EQ(hidden.exit_code, 0) << "1: a hidden live process judged gone; 2: a gone one not";
    EXPECT_EQ(other_ns.exit_code, 0) << "4: another namespace's /proc taken as its own; 1: a live process judged gone";
}

TEST(MonotonicClock, ElapsedNeverWraps) {
    const uint64_t start = qp::monotonic_time_ns();
    EXPECT_GT(start, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t elapsed = qp::elapsed_time_ns(start);
    EXPECT_GE(elapsed, 2'000'000u);
    EXPECT_LT(elapsed, 60'000'000'000u); // loose: not a wrapped value

    EXPECT_EQ(qp::elapsed_time_ns(qp::monotonic_time_ns() + 1'000'000'000ULL), 0u); // start after now
    EXPECT_EQ(qp::elapsed_time_ns(UINT64_MAX), 0u);
    EXPECT_GE(qp::monotonic_time_ns(), start);
}

TEST(Uuid4, GeneratedTextsAreValidVersion4) {
    for (int i = 0; i < 200; ++i) {
        const std::string u = qu::generate_uuid4();
        ASSERT_EQ(u.size(), 36u) << u;
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        for (char c : u) EXPECT_FALSE(c >= 'A' && c <= 'F') << u; // lower case
        EXPECT_TRUE(qu::is_valid_uuid4(u)) << u;
    }
    EXPECT_NE(qu::generate_uuid4(), qu::generate_uuid4());
}

struct UuidCase {
    const char *text;
    bool valid;
};

class Uuid4Validation : public ::testing::TestWithParam<UuidCase> {};

TEST_P(Uuid4Validation, Classifies) {
    EXPECT_EQ(qu::is_valid_uuid4(GetParam().text), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Uuid4Validation,
    ::testing::Values(UuidCase{"0f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b", true},
                      UuidCase{"0F1E2D3C-4B5A-4978-BA9B-0C1D2E3F4A5B", true},  // upper case
                      UuidCase{"00000000-0000-4000-9000-000000000000", true},  // variant 9
                      UuidCase{"00000000-0000-4000-a000-000000000000", true},  // variant a
                      UuidCase{"00000000-0000-4000-c000-000000000000", false}, // variant c
                      UuidCase{"00000000-0000-3000-8000-000000000000", false}, // version 3
                      UuidCase{"00000000-0000-4000-8000-00000000000g", false}, // not hex
                      UuidCase{"0000000 -0000-4000-8000-000000000000", false}, // blank
                      UuidCase{"00000000_0000-4000-8000-000000000000", false}, // dash missing
                      UuidCase{"000000000000-4000-8000-0000000000000", false}, // dashes moved
                      UuidCase{"00000000-0000-4000-8000-00000000000", false},  // 35 chars
                      UuidCase{"00000000-0000-4000-8000-0000000000000", false}, // 37 chars
                      UuidCase{"", false}));

TEST(ExecutableName, FullPathAndFileName) {
    const std::string full = qp::get_executable_name(true);
    EXPECT_EQ(full, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(full.front(), '/');
    EXPECT_EQ(qp::get_executable_name(false), "test_platform");
    EXPECT_EQ(full.substr(full.rfind('/') + 1), qp::get_executable_name(false));
}

TEST(ExecutableName, UnreadableLinkGivesLinuxFallback) {
    TempDir dir;
    EXPECT_EQ(qp::internal::read_executable_link((dir / "missing").c_str(), true), "unknown_linux");
    EXPECT_EQ(qp::internal::read_executable_link((dir / "missing").c_str(), false), "unknown_linux");
    // A regular file is no symbolic link either.
    EXPECT_EQ(qp::internal::read_executable_link("/proc/self/status", true), "unknown_linux");
}

TEST(ExecutableName, LinkTargetsAreTakenWhole) {
    TempDir dir;
    struct Case {
        std::string target, full, name;
    };
    // The longest target the system stores (4095 bytes) still fits the first read.
    std::string longest = "/";
    while (longest.size() + 11 < 4095) longest += "abcdefghi/";
    longest += std::string(4095 - longest.size() - 1, 'x');
    longest += "z";
    ASSERT_EQ(longest.size(), 4095u);
    const Case cases[] = {
        {"/usr/bin/tool", "/usr/bin/tool", "tool"},
        {"tool", "tool", "tool"},
        {"/opt/dir/", "/opt/dir/", ""},
        {longest, longest, longest.substr(longest.rfind('/') + 1)},
    };
    int i = 0;
    for (const auto &c : cases) {
        const auto link = dir / ("link" + std::to_string(i++));
        std::filesystem::create_symlink(c.target, link);
        EXPECT_EQ(qp::internal::read_executable_link(link.c_str(), true), c.full);
        EXPECT_EQ(qp::internal::read_executable_link(link.c_str(), false), c.name);
    }
}
