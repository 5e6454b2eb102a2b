// Dynamic modules: load and unload with dependency closures, reference
// counts, persistent modules, failed and overrunning shut-downs, waits, and
// the refusals. Each test drives the process-wide manager in a forked child.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "lifecycle/lifecycle_test_util.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/lifecycle.hpp"
#include "utils/platform.hpp"

namespace quorvane::utils {
namespace {

using namespace std::chrono_literals;
using quorvane::test::run_in_child;
using test::make_module;
using test::say;
using Clock = std::chrono::steady_clock;
using S = DynModuleState;
using quorvane::test::scaled;

// Ends the child's part of a test at the first condition that fails. It returns 1 from the
// function it stands in, so it fits only where an int is returned, and the steps after it are
// skipped. The line it prints lands in the same stdout the parent reads back as r.output, which
// the parent shows when the exit code is not 0. The flush puts the line out before the return, and
// the do/while(0) keeps the macro a single statement.
#define CHILD_CHECK(cond)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::printf("CHECK failed at line %d: %s\n", __LINE__, #cond);                                             \
            std::fflush(stdout);                                                                                       \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

// Lifecycle log lines go to stdout as "LOG<level>:<text>".
void print_log_line(LifecycleLogLevel lvl, const std::string &text) {
    // The level is printed as its plain number, and the expected texts below contain "LOG3:" and
    // "LOG4:", so renumbering the enum would break them. The newline is added here; the log text
    // comes without one.
    std::printf("LOG%d:%s\n", static_cast<int>(lvl), text.c_str());
    std::fflush(stdout);
}

// Initializes the manager with one static module "Static" and the printing sink.
LifecycleManager &start_manager() {
    auto &mgr = LifecycleManager::instance();
    // Built directly rather than through dyn(), so it prints no start or stop line and stays out
    // of the expected outputs.
    mgr.register_module(ModuleDef("Static"));
    mgr.initialize();
    // Set only after initialize(), so whatever is logged earlier does not reach the output that
    // the tests compare.
    mgr.set_lifecycle_log_sink(print_log_line);
    return mgr;
}

// Modules made here print "start:<name>" and "stop:<name>" from their callbacks, which is how the
// tests see the order of events. A later set_startup or set_shutdown replaces the printing
// callback, so that line is then absent from the output.
ModuleDef dyn(const std::string &name, const std::vector<std::string> &deps = {}) {
    return make_module(name, deps);
}

// "[QVR_LifeCycle] [<exe>]:PID[<pid>] ERROR: " as the error lines begin.
std::string error_prefix(uint64_t pid) {
    // The executable's name is part of the text, so the tests that use this prefix pass only in a
    // binary called test_lifecycle.
    return "LOG4:[QVR_LifeCycle] [test_lifecycle]:PID[" + std::to_string(pid) + "] ERROR: ";
}

// Child's pid printed first, so the parent can build the expected texts.
uint64_t read_pid(const std::string &out) { return std::stoull(out.substr(out.find("pid:") + 4)); }
void print_pid() {
    // read_pid() takes the digits after "pid:" and stops at the newline, so "pid:4711" followed by
    // "start:B" gives 4711.
    std::printf("pid:%llu\n", static_cast<unsigned long long>(platform::get_pid()));
    std::fflush(stdout);
}

// ---- load and unload ------------------------------------------------------------

TEST(DynamicModules, UnloadTakesTheUnneededDependenciesAlong) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B", {"Static"})));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("A", {"B"})));
        CHILD_CHECK(mgr.dynamic_module_state("A") == S::Unloaded);
        // Loads B first, as A depends on it; B is not loaded by name anywhere in this test.
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(mgr.load_module("A")); // loaded already: true, nothing runs
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::Loaded);
        CHILD_CHECK(mgr.unload_module("A")); // a single unload suffices
        // Without a limit the wait covers the whole request and not just A. The check that B is
        // gone relies on this, as B stops after A on the unload thread.
        CHILD_CHECK(mgr.wait_for_unload("A") == S::Unknown);
        CHILD_CHECK(mgr.dynamic_module_state("A") == S::Unknown);
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::Unknown);
        // Forgotten: both names can be registered again.
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B")));
        // B has to be registered again before A, because a dependency that is not known makes the
        // registration fail.
        CHILD_CHECK(mgr.register_dynamic_module(dyn("A", {"B"})));
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // An exact comparison, so it also proves that the second load_module("A") ran no callback.
    EXPECT_EQ(r.output, "start:B\nstart:A\nstop:A\nstop:B\n");
}

TEST(DynamicModules, DependencyStillUsedStaysLoadedAndCannotBeUnloaded) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B")));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("A", {"B"})));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("C", {"B", "B"}))); // named twice: counts twice
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(mgr.load_module("C"));
        // Refused with false and a log line, without touching B. The output below pins the number
        // of users given in that line.
        CHILD_CHECK(!mgr.unload_module("B"));
        CHILD_CHECK(mgr.unload_module("A"));
        CHILD_CHECK(mgr.wait_for_unload("A") == S::Unknown);
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::Loaded);
        CHILD_CHECK(!mgr.unload_module("B"));
        CHILD_CHECK(mgr.unload_module("C"));
        CHILD_CHECK(mgr.wait_for_unload("C") == S::Unknown);
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::Unknown);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The counts follow the named dependencies: A names B once and C names it twice, which makes
    // 3. With A gone 2 remain, and once C goes there are none, so B is stopped along with C.
    EXPECT_EQ(r.output, "start:B\nstart:A\nstart:C\n"
                        "LOG3:[QVR_LifeCycle] Cannot unload module 'B': it is a dependency for 3 other module(s).\n"
                        "stop:A\n"
                        "LOG3:[QVR_LifeCycle] Cannot unload module 'B': it is a dependency for 2 other module(s).\n"
                        "stop:C\nstop:B\n");
}

TEST(DynamicModules, PersistentModuleStaysUntilFinalize) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        ModuleDef p = dyn("P");
        p.set_as_persistent(true);
        CHILD_CHECK(mgr.register_dynamic_module(std::move(p)));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("A", {"P"})));
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(mgr.unload_module("P")); // accepted, nothing happens (no users counted)
        CHILD_CHECK(mgr.dynamic_module_state("P") == S::Loaded);
        CHILD_CHECK(mgr.unload_module("A")); // P is never part of a closure
        CHILD_CHECK(mgr.wait_for_unload("A") == S::Unknown);
        CHILD_CHECK(mgr.dynamic_module_state("P") == S::Loaded);
        // Divides the output: "stop:P" has to appear after this mark, which shows that finalize()
        // stopped P and not the unload of A.
        std::puts("--");
        mgr.finalize();
        CHILD_CHECK(mgr.dynamic_module_state("P") == S::Loaded); // finalize keeps the load state
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "start:P\nstart:A\nstop:A\n--\nstop:P\n");
}

TEST(DynamicModules, FinalizeStopsLoadedModulesInReverseDependencyOrder) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        // The lower-case name matters. Modules are loaded as a, B, C, so simply reversing the load
        // order would stop C first. Sorting by name puts "C" before "a", and the expected stop
        // order B, a, C tells the two apart.
        CHILD_CHECK(mgr.register_dynamic_module(dyn("a")));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B", {"a"})));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("C")));
        CHILD_CHECK(mgr.load_module("B"));
        CHILD_CHECK(mgr.load_module("C"));
        mgr.finalize();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Start order of the loaded set is C, a, B ("C" < "a"); stop reverses it.
    EXPECT_EQ(r.output, "start:a\nstart:B\nstart:C\nstop:B\nstop:a\nstop:C\n");
}

// ---- failed shut-downs ------------------------------------------------------------

void throw_bad(const char *) { throw std::runtime_error("bad"); }
// Longer than the bound on the timed-out unload, on any build.
void sleep_2s(const char *) { std::this_thread::sleep_for(scaled(2s)); }

TEST(DynamicModules, ThrowingShutdownHaltsItsChain) {
    auto r = run_in_child([] {
        // Has to come before anything else is printed, because the parent cuts off the first line
        // of the output before comparing the rest.
        print_pid();
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B")));
        ModuleDef a = dyn("A", {"B"});
        a.set_shutdown(throw_bad, scaled(1000ms));
        CHILD_CHECK(mgr.register_dynamic_module(std::move(a)));
        CHILD_CHECK(mgr.load_module("A"));
        // True only means that the request was accepted. The callback throws later on the unload
        // thread, and the failure shows up in the module's state.
        CHILD_CHECK(mgr.unload_module("A"));
        // Without a limit the wait ends once the chain has halted.
        CHILD_CHECK(mgr.wait_for_unload("A") == S::ShutdownFailed);
        // B was marked as unloading when the request was accepted. As the chain halted at A, B is
        // neither stopped nor put back to Loaded.
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::Unloading);
        // With a limit it waits for the request, which never completes.
        const auto t0 = Clock::now();
        // The limited wait looks at the whole request, in which B is still outstanding. It
        // therefore runs for its full 100ms and answers Unloading, although A by itself has
        // already reached ShutdownFailed.
        CHILD_CHECK(mgr.wait_for_unload("A", 100ms) == S::Unloading);
        const auto waited = Clock::now() - t0;
        // The lower bound leaves 10ms of slack below the limit; the upper one only catches a wait
        // that hangs, so it grows with scaled().
        CHILD_CHECK(waited >= 90ms && waited < scaled(2s));
        // A negative limit does not mean "no limit": the unlimited call above answered
        // ShutdownFailed for the same module.
        CHILD_CHECK(mgr.wait_for_unload("A", -1ms) == S::Unloading);
        // Final: neither load nor unload nor new users.
        CHILD_CHECK(!mgr.load_module("A"));
        CHILD_CHECK(!mgr.unload_module("A"));
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("X", {"A"})));
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("A")));
        std::puts("--");
        mgr.finalize(); // B is never shut down
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::Unloading);
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string prefix = error_prefix(read_pid(r.output));
    const std::string expected =
        "start:B\nstart:A\n" + prefix + "Dynamic module 'A' shutdown threw: bad\n" + prefix +
        "Unsuccessful unload of dynamic module 'A' may have destabilized the system! Halting unload of its "
        "dependency chain.\n--\n";
    // Drops the "pid:" line. Since "--" is the last thing expected, the comparison also proves
    // that finalize() printed no "stop:B".
    EXPECT_EQ(r.output.substr(r.output.find('\n') + 1), expected);
}

TEST(DynamicModules, FailureLaterInTheChainReleasesAnUnlimitedWait) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("C")));
        ModuleDef b = dyn("B", {"C"});
        b.set_shutdown(throw_bad, scaled(1000ms));
        CHILD_CHECK(mgr.register_dynamic_module(std::move(b)));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("A", {"B"})));
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(mgr.unload_module("A"));
        // A's own callback succeeded, so A is forgotten even though its request did not complete.
        // The failure belongs to B, and C behind it is left in Unloading.
        CHILD_CHECK(mgr.wait_for_unload("A") == S::Unknown); // A itself went away
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::ShutdownFailed);
        CHILD_CHECK(mgr.dynamic_module_state("C") == S::Unloading);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Searched for rather than compared as a whole, since the error lines in between carry the
    // child's pid, which this test does not print.
    EXPECT_NE(r.output.find("stop:A\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("stop:C"), std::string::npos) << r.output;
}

TEST(DynamicModules, LoneFailedModuleEndsALimitedWaitAtOnce) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        ModuleDef a = dyn("A");
        a.set_shutdown(throw_bad, scaled(1000ms));
        CHILD_CHECK(mgr.register_dynamic_module(std::move(a)));
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(mgr.unload_module("A"));
        const auto t0 = Clock::now();
        // A has no dependencies, so nothing of its request is outstanding after the failure and
        // the limited wait can end early. Compare ThrowingShutdownHaltsItsChain, where B keeps
        // such a wait going to its limit.
        CHILD_CHECK(mgr.wait_for_unload("A", scaled(5000ms)) == S::ShutdownFailed);
        // Half of the limit given above, so a wait that ran to its end would fail here.
        CHILD_CHECK(Clock::now() - t0 < scaled(2500ms));
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(DynamicModules, OverrunningShutdownTimesOut) {
    auto r = run_in_child([] {
        print_pid();
        auto &mgr = start_manager();
        ModuleDef a = dyn("A");
        // The limit is deliberately not scaled: the expected log text below contains "150ms"
        // literally.
        a.set_shutdown(sleep_2s, 150ms);
        CHILD_CHECK(mgr.register_dynamic_module(std::move(a)));
        CHILD_CHECK(mgr.load_module("A"));
        const auto t0 = Clock::now();
        CHILD_CHECK(mgr.unload_module("A"));
        CHILD_CHECK(mgr.wait_for_unload("A") == S::ShutdownTimedOut);
        // Shorter than the callback's sleep of scaled(2s), which proves that the wait ends on the
        // time-out and not when the callback returns.
        CHILD_CHECK(Clock::now() - t0 < scaled(1500ms));
        return 0;
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string prefix = error_prefix(read_pid(r.output));
    EXPECT_NE(r.output.find(prefix + "Dynamic module 'A' shutdown TIMED OUT (150ms).\n" + prefix +
                            "Unsuccessful unload of dynamic module 'A' may have destabilized the system!"),
              std::string::npos)
        << r.output;
}

// ---- overlapping requests ------------------------------------------------------------

// A shut-down of "A" that starts, then waits until the test lets it end
// (normally or by throwing).
std::atomic<bool> g_a_stopping{false};
// These flags are shared between the test's thread and the one running the shut-down callback,
// hence atomic. They are set in the forked child only, so each test finds them false again.
std::atomic<bool> g_a_may_end{false};
std::atomic<bool> g_a_throws{false};
void stop_a_when_let(const char *name) {
    // Printed before g_a_stopping is raised, so "stop:A" is already out when the test goes on to
    // ask for C's unload.
    say("stop", name);
    g_a_stopping = true;
    while (!g_a_may_end) std::this_thread::sleep_for(1ms);
    if (g_a_throws) throw std::runtime_error("bad");
}

// A and C both need B. A is stopping when C's unload is asked for: A no
// longer holds B, so C's request takes B along, and B stops after both.
// Returns the child's exit code (after its checks of what it can see).
int overlapping_unloads(bool a_throws) {
    auto &mgr = start_manager();
    g_a_throws = a_throws;
    CHILD_CHECK(mgr.register_dynamic_module(dyn("B")));
    ModuleDef a = dyn("A", {"B"});
    // The callback blocks until the test releases it, so the limit has to outlast that. If it ran
    // out, A would end as ShutdownTimedOut, which neither variant expects. The last argument is
    // the name handed to stop_a_when_let.
    a.set_shutdown(stop_a_when_let, 120000ms, "A");
    CHILD_CHECK(mgr.register_dynamic_module(std::move(a)));
    CHILD_CHECK(mgr.register_dynamic_module(dyn("C", {"B"})));
    CHILD_CHECK(mgr.load_module("A"));
    CHILD_CHECK(mgr.load_module("C"));
    CHILD_CHECK(mgr.unload_module("A"));
    // Bounds the loop below: if the callback does not start, the check after it fails instead of
    // the child hanging.
    const auto t0 = Clock::now();
    while (!g_a_stopping && Clock::now() - t0 < scaled(60s)) std::this_thread::sleep_for(1ms);
    CHILD_CHECK(g_a_stopping);
    CHILD_CHECK(mgr.unload_module("C"));
    // A is still held inside its callback here, so this state can only come from C's request
    // having taken B along.
    CHILD_CHECK(mgr.dynamic_module_state("B") == S::Unloading);
    // Must follow C's request. Released earlier, A could finish first and the two unloads would no
    // longer overlap.
    g_a_may_end = true;
    // The answer depends on how A's callback ended: a throw leaves A known as ShutdownFailed, a
    // normal end removes it.
    CHILD_CHECK(mgr.wait_for_unload("A") == (a_throws ? S::ShutdownFailed : S::Unknown));
    // Without a limit the wait ends, whatever became of A.
    CHILD_CHECK(mgr.wait_for_unload("C") == S::Unknown);
    // A failed A may still use B: B is then never stopped.
    CHILD_CHECK(mgr.dynamic_module_state("B") == (a_throws ? S::Unloading : S::Unknown));
    return 0;
}

TEST(DynamicModules, OverlappingUnloadsTakeASharedDependencyAlong) {
    auto r = run_in_child([] { return overlapping_unloads(false); });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The order of two sequential unloads.
    EXPECT_EQ(r.output, "start:B\nstart:A\nstart:C\nstop:A\nstop:C\nstop:B\n");
}

TEST(DynamicModules, OverlappingUnloadsKeepTheSharedDependencyOfAFailedModule) {
    auto r = run_in_child([] { return overlapping_unloads(true); });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("stop:C\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("stop:B"), std::string::npos) << r.output;
}

// ---- start-up problems and re-entry ------------------------------------------------

TEST(DynamicModules, ThrowingStartupLeavesModuleUnloadedForGood) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B")));
        ModuleDef a = dyn("A", {"B"});
        a.set_startup(throw_bad);
        CHILD_CHECK(mgr.register_dynamic_module(std::move(a)));
        CHILD_CHECK(!mgr.load_module("A"));
        CHILD_CHECK(mgr.dynamic_module_state("A") == S::Unloaded);
        // Still refused on a second attempt. B was loaded the first time, so it does not start
        // again and the output holds a single "start:B".
        CHILD_CHECK(!mgr.load_module("A"));
        CHILD_CHECK(!mgr.unload_module("A"));
        // Its dependency was loaded on the way and stays loaded (no rollback).
        CHILD_CHECK(mgr.dynamic_module_state("B") == S::Loaded);
        // A dependent of a failed load fails too.
        CHILD_CHECK(mgr.register_dynamic_module(dyn("C", {"A"})));
        CHILD_CHECK(!mgr.load_module("C"));
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "start:B\n"); // no log line for a failed load
}

std::string g_inner;
std::thread g_other;
S g_other_state = S::Unknown;

// Runs as the start-up of "Outer" and tries each operation from inside the load. Each result is
// appended to g_inner as a letter with 1 or 0, then the two states as numbers. All refused gives
// "L0", "U0", "R0", "0", "0", together "L0U0R000", with S::Unknown counting as 0.
void reenter(const char *) {
    auto &mgr = LifecycleManager::instance();
    g_inner += mgr.load_module("Other") ? "L1" : "L0";
    g_inner += mgr.unload_module("Other") ? "U1" : "U0";
    g_inner += mgr.register_dynamic_module(dyn("New")) ? "R1" : "R0";
    g_inner += std::to_string(static_cast<int>(mgr.dynamic_module_state("Other")));
    g_inner += std::to_string(static_cast<int>(mgr.wait_for_unload("Other", 10ms)));
    // Another thread may still ask; it waits for the load to finish.
    g_other = std::thread([] { g_other_state = LifecycleManager::instance().dynamic_module_state("Outer"); });
    // Gives the new thread time to ask while the load is still running. The thread must not be
    // joined here: it waits for this load to finish, so the join would block for good.
    std::this_thread::sleep_for(50ms);
}

TEST(DynamicModules, CallsFromAStartupOnTheLoadingThreadAreRefused) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("Other")));
        ModuleDef outer("Outer");
        outer.set_startup(reenter);
        CHILD_CHECK(mgr.register_dynamic_module(std::move(outer)));
        CHILD_CHECK(mgr.load_module("Outer")); // the outer load goes on
        // Comes before g_other_state is read. That variable is not atomic, and the join is what
        // makes the other thread's write visible here.
        g_other.join();
        CHILD_CHECK(g_inner == "L0U0R000");
        CHILD_CHECK(g_other_state == S::Loaded);
        CHILD_CHECK(mgr.dynamic_module_state("Other") == S::Unloaded);
        // The name is still free, so the registration refused inside the callback left nothing
        // behind.
        CHILD_CHECK(mgr.register_dynamic_module(dyn("New")));
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const std::string tail = " from inside a module callback on the loading thread; it would deadlock.\n";
    // Three lines for five refused calls: load_module and unload_module return false without
    // logging, the other three operations log the refusal.
    EXPECT_EQ(r.output, "LOG3:[QVR_LifeCycle] Refused 'register_dynamic_module'" + tail +
                            "LOG3:[QVR_LifeCycle] Refused 'dynamic_module_state'" + tail +
                            "LOG3:[QVR_LifeCycle] Refused 'wait_for_unload'" + tail);
}

void unload_self_dependency(const char *) {
    // Shut-down callbacks of unloads run on their own thread without locks
    // and may use every operation.
    auto &mgr = LifecycleManager::instance();
    say(mgr.dynamic_module_state("Helper") == S::Loaded ? "helper-loaded" : "helper-other", "A");
    // Accepted because no module names Helper as a dependency; A only uses it by calling the
    // manager. The unload is a request of its own and runs after A's, so "stop:Helper" comes last.
    say(mgr.unload_module("Helper") ? "helper-unload-queued" : "helper-unload-refused", "A");
}

TEST(DynamicModules, ShutdownCallbackMayUseTheManager) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("Helper")));
        CHILD_CHECK(mgr.load_module("Helper"));
        // Built without dyn(), so A prints no "start:A"; its only lines come from the shut-down
        // callback.
        ModuleDef a("A");
        a.set_shutdown(unload_self_dependency, scaled(2000ms));
        CHILD_CHECK(mgr.register_dynamic_module(std::move(a)));
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(mgr.unload_module("A"));
        CHILD_CHECK(mgr.wait_for_unload("A") == S::Unknown);
        // A separate wait is needed, as Helper is not part of A's closure and the wait for A does
        // not cover it.
        CHILD_CHECK(mgr.wait_for_unload("Helper", scaled(2000ms)) == S::Unknown);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "start:Helper\nhelper-loaded:A\nhelper-unload-queued:A\nstop:Helper\n");
}

// ---- refusals ---------------------------------------------------------------------

TEST(DynamicModules, StateQueriesAnswerUnknownForNonDynamicNames) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.dynamic_module_state("Static") == S::Unknown);
        CHILD_CHECK(mgr.dynamic_module_state("Never") == S::Unknown);
        CHILD_CHECK(mgr.dynamic_module_state("") == S::Unknown);
        // One character over the limit of 256. A query answers Unknown for such a name, whereas
        // load_module and unload_module throw, as the next test shows.
        CHILD_CHECK(mgr.dynamic_module_state(std::string(257, 'n')) == S::Unknown);
        CHILD_CHECK(mgr.wait_for_unload("") == S::Unknown);
        CHILD_CHECK(mgr.wait_for_unload("Never") == S::Unknown);
        CHILD_CHECK(!mgr.load_module("Never"));
        CHILD_CHECK(!mgr.load_module("Static"));
        CHILD_CHECK(!mgr.unload_module("Never"));
        CHILD_CHECK(!mgr.unload_module("Static"));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("D")));
        CHILD_CHECK(!mgr.unload_module("D")); // not loaded
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // None of these refusals is logged, and D was registered but not started.
    EXPECT_EQ(r.output, "");
}

TEST(DynamicModules, BadNamesThrowFromLoadAndUnload) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        struct Case {
            bool load;
            std::string name;
            std::string what;
        } cases[] = {
            {true, "", "Lifecycle: load_module name must not be empty."},
            {true, std::string(257, 'x'), "Lifecycle: load_module name exceeds maximum of 256 characters."},
            {false, "", "Lifecycle: unload_module name must not be empty."},
            {false, std::string(257, 'x'), "Lifecycle: unload_module name exceeds maximum of 256 characters."},
        };
        for (const auto &c : cases) {
            try {
                c.load ? mgr.load_module(c.name) : mgr.unload_module(c.name);
                // Reached only when the call above did not throw, and then it fails the child.
                CHILD_CHECK(false);
            } catch (const std::invalid_argument &e) {
                // Ties the exception type to the kind of bad name: an empty one must give
                // invalid_argument, an overlong one length_error. The two types are siblings, so
                // neither handler catches the other's exception.
                CHILD_CHECK(c.name.empty() && e.what() == c.what);
            } catch (const std::length_error &e) {
                CHILD_CHECK(!c.name.empty() && e.what() == c.what);
            }
        }
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(DynamicModules, RegistrationRefusals) {
    auto r = run_in_child([] {
        // Fetched directly instead of through start_manager(), because the first check needs a
        // manager that is not initialized yet.
        auto &mgr = LifecycleManager::instance();
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("Early"))); // before initialize
        start_manager();
        CHILD_CHECK(mgr.dynamic_module_state("Early") == S::Unknown);
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("Static")));           // a static module's name
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("X", {"Missing"})));   // undefined dependency
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("Self", {"Self"})));   // cannot depend on itself
        ModuleDef a = dyn("A");
        ModuleDef b(std::move(a));
        // The contents now live in b, so a has nothing left to register. The answer is false
        // rather than an exception, and the name "A" stays free for b in the next check.
        CHILD_CHECK(!mgr.register_dynamic_module(std::move(a))); // moved-from
        CHILD_CHECK(mgr.register_dynamic_module(std::move(b)));
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("A"))); // duplicate
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

void slow_stop(const char *name) {
    // The delay makes it likely that the test reaches finalize() or the process exit while the
    // unload is still under way, which is the case those tests are after.
    std::this_thread::sleep_for(200ms);
    say("stop", name);
}

TEST(DynamicModules, FinalizeRunsQueuedUnloadsThenRefusesEverything) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        ModuleDef a = dyn("A");
        a.set_shutdown(slow_stop, scaled(2000ms), "A");
        CHILD_CHECK(mgr.register_dynamic_module(std::move(a)));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B")));
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(mgr.load_module("B"));
        CHILD_CHECK(mgr.unload_module("A"));
        // Lets A's pending unload finish, then stops B, which is still loaded. Both stop lines
        // must come before "finalized" in the output.
        mgr.finalize();
        std::puts("finalized");
        CHILD_CHECK(mgr.dynamic_module_state("A") == S::Unknown);
        CHILD_CHECK(!mgr.register_dynamic_module(dyn("C")));
        // After finalize() these calls return false, unlike before initialize(), where they abort
        // the process.
        CHILD_CHECK(!mgr.load_module("B"));
        CHILD_CHECK(!mgr.unload_module("B"));
        CHILD_CHECK(mgr.wait_for_unload("A") == S::Unknown);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "start:A\nstart:B\nstop:A\nstop:B\nfinalized\n");
}

TEST(DynamicModules, LoadAndUnloadBeforeInitializePanic) {
    // The two called_from texts differ in form, one with "()" and one without, and each is matched
    // exactly as written.
    struct Case {
        bool load;
        const char *called_from;
        const char *fatal;
    } cases[] = {
        {true, "     **** loadModule() called from ", "     **** FATAL: load_module called before initialization."},
        {false, "     **** unloadModule called from ", "     **** FATAL: unload_module called without initialization."},
    };
    for (const auto &c : cases) {
        auto r = run_in_child([&] {
            auto &mgr = LifecycleManager::instance();
            // Aborts the child, so the return below is not reached and the parent sees SIGABRT
            // instead of an exit code.
            c.load ? mgr.load_module("A") : mgr.unload_module("A");
            return 0;
        });
        ASSERT_TRUE(r.signaled) << r.output;
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_NE(r.output.find("[QVR_LifeCycle] [test_lifecycle]:PID["), std::string::npos) << r.output;
        // The position is kept so that the file name is searched for only after this text, and an
        // earlier mention cannot satisfy the check.
        const auto from = r.output.find(c.called_from);
        ASSERT_NE(from, std::string::npos) << r.output;
        // The caller's file name without its folders.
        EXPECT_NE(r.output.find("(dynamic_modules_test.cpp:", from), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.fatal), std::string::npos) << r.output;
    }
}

// ---- log sink ---------------------------------------------------------------------

TEST(DynamicModules, EmptySinkRemovesTheSink) {
    auto r = run_in_child([] {
        auto &mgr = start_manager();
        CHILD_CHECK(mgr.register_dynamic_module(dyn("B")));
        CHILD_CHECK(mgr.register_dynamic_module(dyn("A", {"B"})));
        CHILD_CHECK(mgr.load_module("A"));
        CHILD_CHECK(!mgr.unload_module("B")); // logged
        mgr.set_lifecycle_log_sink(LifecycleLogSink{});
        CHILD_CHECK(!mgr.unload_module("B")); // dropped
        // Puts a sink back first, so that clear_lifecycle_log_sink() has something to remove.
        mgr.set_lifecycle_log_sink(print_log_line);
        mgr.clear_lifecycle_log_sink();
        CHILD_CHECK(!mgr.unload_module("B")); // dropped
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Exactly one line for three refused unloads. The calls return false each time; only the
    // logging depends on the sink.
    EXPECT_EQ(r.output, "start:B\nstart:A\n"
                        "LOG3:[QVR_LifeCycle] Cannot unload module 'B': it is a dependency for 1 other module(s).\n");
}

// ---- process exit -------------------------------------------------------------------

TEST(DynamicModules, ExitWaitsForTheUnloadThread) {
    auto r = run_in_child([]() -> int {
        auto &mgr = start_manager();
        ModuleDef d = dyn("D");
        d.set_shutdown(slow_stop, scaled(2000ms), "D");
        // The order matters, as each step needs the one before it, and || stops at the first
        // failure. The unload is only queued here, so slow_stop is normally still pending or
        // running when exit is called.
        if (!mgr.register_dynamic_module(std::move(d)) || !mgr.load_module("D") || !mgr.unload_module("D")) return 1;
        std::exit(0); // no finalize: the exit hook stops the unload thread
    });
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // "stop:D" is printed only after slow_stop has slept, so finding it proves that the exit
    // waited for the callback.
    EXPECT_EQ(r.output, "start:D\nstop:D\n");
}

} // namespace
} // namespace quorvane::utils
