// install/uninstall bookkeeping: handlers, watcher thread and self-pipe, checked
// inside a child so the test binary's own signal dispositions stay untouched.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "signal_child.hpp"
#include "signal_child_checks.hpp"
#include "utils/interactive_signal_handler.hpp"
#include "utils/logger.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t g_own_hits = 0;
void own_handler(int) { g_own_hits = g_own_hits + 1; }

bool wait_for(const std::atomic<bool> &flag, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return flag;
}

int install_uninstall_child() {
    signal(SIGINT, own_handler);
    signal(SIGTERM, SIG_IGN);
    (void)utils::Logger::instance(); // its own descriptors exist before the baseline
    const int fds0 = open_fd_count();

    std::atomic<bool> flag{false};
    InteractiveSignalHandler handler({"qvr-signal-test", 5, false, true}, &flag);
    CHILD_CHECK(!handler.is_installed());

    std::set<int> before = thread_ids();
    handler.install();
    const std::set<int> installed = thread_ids();
    const int watcher = new_thread(before, installed);
    CHILD_CHECK(watcher > 0);
    CHILD_CHECK(handler.is_installed());
    CHILD_CHECK(current_handler(SIGINT) != own_handler);
    CHILD_CHECK(current_handler(SIGTERM) == current_handler(SIGINT));
    CHILD_CHECK(open_fd_count() == fds0 + 2); // the self-pipe

    handler.install(); // no second watcher, no second pipe
    CHILD_CHECK(handler.is_installed());
    CHILD_CHECK(new_thread(installed, thread_ids()) == -1);
    CHILD_CHECK(open_fd_count() == fds0 + 2);

    handler.uninstall();
    CHILD_CHECK(!handler.is_installed());
    CHILD_CHECK(current_handler(SIGINT) == own_handler);
    CHILD_CHECK(current_handler(SIGTERM) == SIG_IGN);
    // Joined; the kernel drops the thread's /proc entry a moment after the join.
    CHILD_CHECK(wait_thread_end(watcher, 5s));
    CHILD_CHECK(open_fd_count() == fds0);

    handler.uninstall(); // does nothing
    CHILD_CHECK(current_handler(SIGINT) == own_handler);
    raise(SIGINT);
    CHILD_CHECK(g_own_hits == 1);
    CHILD_CHECK(!flag);

    // Installed again, it works again.
    before = thread_ids();
    handler.install();
    const int second_watcher = new_thread(before, thread_ids());
    CHILD_CHECK(second_watcher > 0);
    raise(SIGINT);
    CHILD_CHECK(wait_for(flag, 5s));
    CHILD_CHECK(wait_thread_end(second_watcher, 5s)); // ends at the outcome
    CHILD_CHECK(g_own_hits == 1);
    handler.uninstall();
    CHILD_CHECK(current_handler(SIGINT) == own_handler);
    CHILD_CHECK(open_fd_count() == fds0);

    // The destructor uninstalls.
    int scoped_watcher = -1;
    {
        InteractiveSignalHandler scoped({"qvr-signal-test", 5, false, true}, nullptr);
        before = thread_ids();
        scoped.install();
        scoped_watcher = new_thread(before, thread_ids());
        CHILD_CHECK(scoped_watcher > 0);
        CHILD_CHECK(current_handler(SIGINT) != own_handler);
    }
    CHILD_CHECK(current_handler(SIGINT) == own_handler);
    CHILD_CHECK(current_handler(SIGTERM) == SIG_IGN);
    CHILD_CHECK(wait_thread_end(scoped_watcher, 5s));
    CHILD_CHECK(open_fd_count() == fds0);
    return 0;
}

TEST(SignalHandlerInstall, RepeatedInstallAndUninstallRestorePreviousHandlers) {
    const ChildResult r = run_in_child(install_uninstall_child);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("qvr-signal-test: signal received, shutting down.\n"), std::string::npos) << r.output;
}

// A null flag pointer is allowed: the outcome is printed, nothing is set.
TEST(SignalHandlerInstall, NullFlagStillConcludes) {
    const ChildResult r = run_in_child([] {
        InteractiveSignalHandler handler({"qvr-signal-test", 5, false, true}, nullptr);
        const std::set<int> before = thread_ids();
        handler.install();
        const int watcher = new_thread(before, thread_ids());
        CHILD_CHECK(watcher > 0);
        raise(SIGTERM);
        CHILD_CHECK(wait_thread_end(watcher, 5s)); // the watcher ended at the outcome
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("qvr-signal-test: signal received, shutting down.\n"), std::string::npos) << r.output;
}

} // namespace
} // namespace quorvane::test
