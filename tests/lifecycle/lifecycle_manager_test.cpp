// Static lifecycle: start order, reverse stop order, the fatal start-up
// report, timed shut-down, the guard, and safety at process exit.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "lifecycle/lifecycle_test_util.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/lifecycle.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::utils {
namespace {

using namespace std::chrono_literals;
using quorvane::test::run_in_child;
using test::make_module;
using quorvane::test::scaled;
using Clock = std::chrono::steady_clock;

// Plain data rather than a ModuleDef: a definition is emptied when it is handed to the manager,
// while a case table has to stay intact and readable by both the child and the parent.
struct ModuleSpec {
    std::string name;
    std::vector<std::string> deps;
};

// Builds the text that the make_module callbacks print, one line per name. With prefix "start" and
// names A and B it gives "start:A\nstart:B\n"; an empty list gives an empty string, which the
// Empty case relies on.
std::string lines(const std::string &prefix, const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) out += prefix + ":" + n + "\n";
    return out;
}

// ---- start and stop order ---------------------------------------------------

struct OrderCase {
    const char *label;
    std::vector<ModuleSpec> modules; // in registration order
    std::vector<std::string> start;  // expected start order; stop is the reverse
};

class StartStopOrder : public ::testing::TestWithParam<OrderCase> {};

// The child returns 2 or 3 when a phase flag is wrong, so the exit code tells those failures apart
// from a wrong order, which shows only in the output.
TEST_P(StartStopOrder, StartsInDependencyOrderStopsInReverse) {
    const auto &c = GetParam();
    auto r = run_in_child([&] {
        {
            std::vector<ModuleDef> defs;
            for (const auto &m : c.modules) defs.push_back(make_module(m.name, m.deps));
            // The guard's constructor registers and initializes and its destructor finalizes. The
            // inner scope therefore decides when the stop lines appear, and is_finalized() can
            // only be checked after that scope has closed.
            LifecycleGuard guard(std::move(defs));
            if (!LifecycleManager::instance().is_initialized()) return 2;
            // Written to the same stdout stream as the callbacks' lines, so the marker lands
            // between the last start and the first stop.
            std::fputs("--\n", stdout);
        }
        return LifecycleManager::instance().is_finalized() ? 0 : 3;
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Stop order is derived, not listed: for Diamond the start A, B, C, D gives the stop D, C, B,
    // A.
    std::vector<std::string> stop(c.start.rbegin(), c.start.rend());
    // Nothing else is printed: initialize and finalize are silent.
    EXPECT_EQ(r.output, lines("start", c.start) + "--\n" + lines("stop", stop));
}

// Several orders can satisfy the same dependencies, so these cases also pin the tie-break by name.
// In ProcessFoundation the three modules without dependencies start first in byte order. Of the
// remaining three, ZMQContext comes first because 'Z' sorts before 'q', and the hub name precedes
// the utils name because 'h' sorts before 'u'. Registration order has no influence, as Chain shows
// by registering in exactly the reverse of its start order.
const OrderCase kOrderCases[] = {
    {"Empty", {}, {}},
    {"OneDependency", {{"A", {}}, {"B", {}}, {"C", {"A"}}}, {"A", "B", "C"}},
    {"DependencyNamedLater", {{"Z", {}}, {"A", {"Z"}}}, {"Z", "A"}},
    {"Diamond", {{"D", {"B", "C"}}, {"C", {"A"}}, {"B", {"A"}}, {"A", {}}}, {"A", "B", "C", "D"}},
    {"RepeatedDependency", {{"B", {"A", "A"}}, {"A", {}}}, {"A", "B"}},
    // Names are compared as bytes: upper case sorts first, and names that
    // differ only in case are distinct modules.
    {"CaseOnlyDifferences", {{"Net", {"net"}}, {"net", {}}, {"NET", {}}}, {"NET", "net", "Net"}},
    {"Chain", {{"c", {"b"}}, {"b", {"a"}}, {"a", {}}}, {"a", "b", "c"}},
    {"ProcessFoundation",
     {{"quorvane::utils::Logger", {}},
      {"quorvane::utils::FileLock", {}},
      {"CryptoUtils", {}},
      {"quorvane::utils::JsonConfig", {"quorvane::utils::FileLock", "quorvane::utils::Logger"}},
      {"ZMQContext", {"quorvane::utils::Logger"}},
      {"quorvane::hub::DataExchangeHub", {"CryptoUtils", "quorvane::utils::Logger"}}},
     {"CryptoUtils", "quorvane::utils::FileLock", "quorvane::utils::Logger", "ZMQContext",
      "quorvane::hub::DataExchangeHub", "quorvane::utils::JsonConfig"}},
};

// The label becomes part of the test name. GoogleTest accepts only letters, digits and underscores
// there and needs each name to be unique, so labels must not contain spaces.
INSTANTIATE_TEST_SUITE_P(Graphs, StartStopOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- fatal start-up report --------------------------------------------------

void throw_std(const char *) { throw std::runtime_error("boom"); }
// An int does not derive from std::exception, so it has no what() text and must take the report's
// "Unknown exception" branch.
void throw_int(const char *) { throw 42; }

// A case fails either in a callback, when throwing_module and thrower are both set, or through its
// module list alone, when both are null.
struct FatalCase {
    const char *label;
    std::vector<ModuleSpec> modules;
    const char *throwing_module; // its start-up throws (nullptr: none)
    LifecycleCallback thrower;
    std::string expected; // output up to and including the stack trace header
};

class FatalStartupReport : public ::testing::TestWithParam<FatalCase> {};

// The definitions go straight to the manager without a guard. The test does not care whether
// register_module or initialize aborts; it checks only the signal and the printed report.
TEST_P(FatalStartupReport, PrintsReportAndAborts) {
    const auto &c = GetParam();
    auto r = run_in_child([&] {
        auto &mgr = LifecycleManager::instance();
        for (const auto &m : c.modules) {
            ModuleDef def = make_module(m.name, m.deps);
            // This replaces the callback that make_module installed, so the failing module prints
            // no start line. In StdExceptionInStartup only "start:A" precedes the report.
            if (c.throwing_module && m.name == c.throwing_module) def.set_startup(c.thrower);
            mgr.register_module(std::move(def));
        }
        mgr.initialize();
        // Reached only if nothing aborted. The child then exits normally and the check for a
        // signal fails in the parent.
        return 0;
    });
    ASSERT_TRUE(r.signaled) << r.output;
    EXPECT_EQ(r.signal, SIGABRT);
    // Only the prefix is compared because the stack frames after the header differ between builds.
    // If the output is shorter than expected, substr returns what there is and the comparison
    // fails with both texts shown.
    EXPECT_EQ(r.output.substr(0, c.expected.size()), c.expected);
    // Modules started before the failure are not stopped.
    EXPECT_EQ(r.output.find("stop:"), std::string::npos) << r.output;
}

// The status block lists modules sorted by name, whatever their registration order or progress:
// DuplicateName registers B, A, B and shows A and B once each. A cycle report names every module
// that cannot be ordered, not just the ring itself. In CircularDependency D is listed because it
// waits for A, while C has no dependencies and is left out. The graph errors expect no start line
// at all, so they must be found before the first callback runs.
const FatalCase kFatalCases[] = {
    {"StdExceptionInStartup",
     {{"A", {}}, {"B", {"A"}}, {"C", {"B"}}},
     "B",
     throw_std,
     "start:A\n"
     "\n\n[QVR_LifeCycle] FATAL: \n     **** Exception during startup: boom. Aborting.\n"
     "[QVR_LifeCycle] Module 'B' was point of failure.\n"
     "\n--- Module Status ---\n  - 'A' [Static]\n  - 'B' [Static]\n  - 'C' [Static]\n---------------------\n\n"
     "Stack Trace (most recent call first):\n"},
    {"OtherObjectThrownInStartup",
     {{"A", {}}},
     "A",
     throw_int,
     "\n\n[QVR_LifeCycle] FATAL: \n     **** Unknown exception during startup.. Aborting.\n"
     "[QVR_LifeCycle] Module 'A' was point of failure.\n"
     "\n--- Module Status ---\n  - 'A' [Static]\n---------------------\n\n"
     "Stack Trace (most recent call first):\n"},
    {"DuplicateName",
     {{"B", {}}, {"A", {}}, {"B", {}}},
     nullptr,
     nullptr,
     "\n\n[QVR_LifeCycle] FATAL: Duplicate module name: B. Aborting.\n"
     "\n--- Module Status ---\n  - 'A' [Static]\n  - 'B' [Static]\n---------------------\n\n"
     "Stack Trace (most recent call first):\n"},
    {"CircularDependency",
     {{"A", {"B"}}, {"B", {"A"}}, {"C", {}}, {"D", {"A"}}},
     nullptr,
     nullptr,
     "\n\n[QVR_LifeCycle] FATAL: Circular dependency detected involving: A, B, D. Aborting.\n"
     "\n--- Module Status ---\n  - 'A' [Static]\n  - 'B' [Static]\n  - 'C' [Static]\n  - 'D' [Static]\n"
     "---------------------\n\nStack Trace (most recent call first):\n"},
    {"SelfDependency",
     {{"S", {"S"}}},
     nullptr,
     nullptr,
     "\n\n[QVR_LifeCycle] FATAL: Circular dependency detected involving: S. Aborting.\n"
     "\n--- Module Status ---\n  - 'S' [Static]\n---------------------\n\n"
     "Stack Trace (most recent call first):\n"},
    {"UndefinedDependency",
     {{"A", {"Missing"}}},
     nullptr,
     nullptr,
     "\n\n[QVR_LifeCycle] FATAL: Undefined dependency: Missing. Aborting.\n"
     "\n--- Module Status ---\n  - 'A' [Static]\n---------------------\n\n"
     "Stack Trace (most recent call first):\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FatalStartupReport, ::testing::ValuesIn(kFatalCases),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- phases -------------------------------------------------------------------

TEST(LifecycleManager, InitializeAndFinalizeRunOnce) {
    auto r = run_in_child([] {
        auto &mgr = LifecycleManager::instance();
        mgr.finalize(); // before initialize: nothing, and no harm
        // An early finalize must not count as the real one; if it set the flag, the later check of
        // is_finalized() would prove nothing.
        if (mgr.is_finalized()) return 2;
        mgr.register_module(make_module("A"));
        mgr.initialize();
        // The repeated calls must be silent. A second run of either phase would add another start
        // or stop line to the output compared below.
        mgr.initialize();
        mgr.finalize();
        mgr.finalize();
        return mgr.is_initialized() && mgr.is_finalized() ? 0 : 3;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "start:A\nstop:A\n");
}

TEST(LifecycleManager, EmptyDefinitionIsIgnored) {
    auto r = run_in_child([] {
        auto &mgr = LifecycleManager::instance();
        ModuleDef a = make_module("A");
        // The move leaves a without contents, which is the empty definition this test is about.
        ModuleDef b(std::move(a));
        mgr.register_module(std::move(a)); // moved-from
        // Registering b after the empty one shows that the ignored call neither failed nor blocked
        // the name A, which now belongs to b.
        mgr.register_module(std::move(b));
        mgr.initialize();
        mgr.finalize();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "start:A\nstop:A\n");
}

// Has the signature of a start-up callback so that it can call register_module while initialize()
// is still on the stack.
void register_late(const char *) { LifecycleManager::instance().register_module(make_module("Late")); }

TEST(LifecycleManager, RegisterAfterInitializePanics) {
    // The process id changes with each run, so the message is matched in two pieces around it. The
    // first piece also contains the name of the test executable, so renaming that binary breaks
    // this test.
    const char *kText = "[QVR_LifeCycle]\nEXEC[test_lifecycle]:PID[";
    const char *kTail = "]\n      **  FATAL: register_module called after initialization.\n";
    // Both after initialize() returned and from inside a start-up callback.
    for (bool from_callback : {false, true}) {
        auto r = run_in_child([&] {
            auto &mgr = LifecycleManager::instance();
            ModuleDef def("A");
            // With the callback set, the abort comes from inside initialize() and the second
            // registration below is never reached. Without it, initialize() returns and that
            // second registration must abort.
            if (from_callback) def.set_startup(register_late);
            mgr.register_module(std::move(def));
            mgr.initialize();
            mgr.register_module(make_module("Late"));
            return 0;
        });
        ASSERT_TRUE(r.signaled) << r.output;
        EXPECT_EQ(r.signal, SIGABRT);
        EXPECT_NE(r.output.find("[PANIC] "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(kText), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(kTail), std::string::npos) << r.output;
    }
}

// ---- timed shut-down ----------------------------------------------------------

// Longer than the bound on the abandoning finalize, on any build.
void sleep_long(const char *name) {
    std::this_thread::sleep_for(scaled(3s));
    // If finalize waited for the callback, this line would appear ahead of "elapsed:" and break
    // the output comparison.
    test::say("late", name);
}

TEST(LifecycleManager, OverrunningShutdownIsAbandonedAfterItsLimit) {
    auto r = run_in_child([] {
        auto &mgr = LifecycleManager::instance();
        mgr.register_module(make_module("A"));
        ModuleDef slow = make_module("B", {"A"});
        // The limit is a fixed 300 ms while the callback sleeps ten times as long or more, so the
        // two outcomes are far apart.
        slow.set_shutdown(sleep_long, 300ms, "B");
        mgr.register_module(std::move(slow));
        mgr.initialize();
        const auto t0 = Clock::now();
        mgr.finalize();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        std::printf("elapsed:%lld\n", static_cast<long long>(ms));
        std::fflush(stdout);
        return 0; // _exit: the abandoned thread dies with the process
    });
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // A is still stopped after B was abandoned; B never reports back in time.
    EXPECT_EQ(r.output.substr(0, r.output.find("elapsed:")), "start:A\nstart:B\nstop:A\n");
    // The 8 skips the length of "elapsed:", leaving the number for stoll.
    const long long ms = std::stoll(r.output.substr(r.output.find("elapsed:") + 8));
    // The lower bound shows that B was really given its time, with 50 ms of slack below the 300 ms
    // limit. The upper bound stays below the callback's 3 s sleep, and both of those are scaled
    // alike, so a finalize that waited for B would exceed it.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, scaled(2500ms).count());
}

void throw_on_stop(const char *) { throw std::runtime_error("stop failed"); }

// B sits in the middle of the chain, so C is stopped before the exception and A after it. The
// missing "stop:B" is expected, since B's replacement callback throws without printing.
TEST(LifecycleManager, ThrowingShutdownDoesNotStopTheOthers) {
    auto r = run_in_child([] {
        auto &mgr = LifecycleManager::instance();
        mgr.register_module(make_module("A"));
        ModuleDef b = make_module("B", {"A"});
        b.set_shutdown(throw_on_stop, scaled(1000ms));
        mgr.register_module(std::move(b));
        mgr.register_module(make_module("C", {"B"}));
        mgr.initialize();
        mgr.finalize();
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "start:A\nstart:B\nstart:C\nstop:C\nstop:A\n");
}

// The expected result of one timedShutdown call. When success and timed_out are both false the
// callback threw, and only then is error text expected.
struct TimedCase {
    const char *label;
    void (*body)();
    std::chrono::milliseconds limit;
    bool success;
    bool timed_out;
    const char *error;
};

void body_ok() {}
void body_throw_std() { throw std::logic_error("bad state"); }
void body_throw_int() { throw 7; }
// Longer than the bound on the return below, on any build.
void body_sleep() { std::this_thread::sleep_for(scaled(1500ms)); }

// timedShutdown starts threads, so it runs in a child too: a thread left in
// this process would make later forks multi-threaded.
TEST(TimedShutdown, Outcomes) {
    // A zero limit is a limit that has already run out, not a request to wait forever: the
    // sleeping body must be reported as timed out. These labels may contain spaces because they
    // are used only in trace messages.
    const TimedCase cases[] = {
        {"ok", body_ok, scaled(1000ms), true, false, ""},
        {"throws std", body_throw_std, scaled(1000ms), false, false, "bad state"},
        {"throws other", body_throw_int, scaled(1000ms), false, false, "unknown exception"},
        {"overruns", body_sleep, 100ms, false, true, ""},
        {"zero limit", body_sleep, 0ms, false, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        auto r = run_in_child([&] {
            const auto t0 = Clock::now();
            const auto out = lifecycle_internal::timedShutdown(std::function<void()>(c.body), c.limit);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
            // The brackets mark where the error text begins and ends, so that it can contain
            // spaces or be empty and still be parsed by the parent.
            std::printf("%d %d [%s] %lld", out.success, out.timed_out, out.error.c_str(), static_cast<long long>(ms));
            return 0;
        });
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // Starting at -1 keeps an unparsed field from looking like a valid 0 or 1. The zeroed err
        // buffer supplies the empty string when the second pattern below matches.
        int success = -1, timed_out = -1;
        long long ms = -1;
        char err[64] = {};
        // A scanset must match at least one character, so empty brackets need a pattern of their
        // own. "0 0 [bad state] 1" gives four conversions with the first pattern; "0 1 [] 100"
        // stops there after two and gives three with the second.
        ASSERT_EQ(std::sscanf(r.output.c_str(), "%d %d [%63[^]]] %lld", &success, &timed_out, err, &ms) == 4 ||
                      std::sscanf(r.output.c_str(), "%d %d [] %lld", &success, &timed_out, &ms) == 3,
                  true)
            << r.output;
        EXPECT_EQ(success, c.success);
        EXPECT_EQ(timed_out, c.timed_out);
        EXPECT_STREQ(err, c.error);
        EXPECT_LT(ms, scaled(1000ms).count()) << "returned after the callback instead of the limit";
    }
    // An empty callback succeeds at once without a thread.
    const auto out = lifecycle_internal::timedShutdown(std::function<void()>(), 0ms);
    // The limit is 0 ms here as well, so with nothing to run the limit does not matter and the
    // result is still a success.
    EXPECT_TRUE(out.success);
    EXPECT_FALSE(out.timed_out);
}

// ---- guard ----------------------------------------------------------------------

TEST(LifecycleGuard, SecondGuardIsRefused) {
    // Three guards are built one after another in a single process: the owner, one nested inside
    // its lifetime, and one after its end. Only the first may start or stop anything.
    auto r = run_in_child([] {
        auto &mgr = LifecycleManager::instance();
        {
            std::vector<ModuleDef> first;
            first.push_back(make_module("A"));
            LifecycleGuard owner(std::move(first));
            {
                std::vector<ModuleDef> second;
                second.push_back(make_module("B"));
                LifecycleGuard intruder(std::move(second));
                // The intruder is destroyed between this marker and the next one. The two markers
                // must end up adjacent in the output, which proves that its destructor printed no
                // stop line.
                std::fputs("--\n", stdout);
                std::fflush(stdout);
            }
            if (mgr.is_finalized()) return 2; // the intruder must not finalize
            std::fputs("--\n", stdout);
            std::fflush(stdout);
        }
        if (!mgr.is_finalized()) return 3;
        // Ownership is never handed on, even after the owner is gone.
        std::vector<ModuleDef> third;
        third.push_back(make_module("C"));
        LifecycleGuard late(std::move(third));
        // The flag stays set after the owner has finalized, and that is what keeps the late guard
        // from taking over.
        return LifecycleGuard::owner_flag().load() ? 0 : 4;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("start:B"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("start:C"), std::string::npos) << r.output;
    // A refused guard prints a stack trace but does not abort, which is why this text is expected
    // together with exit code 0.
    const auto trace = r.output.find("Stack Trace (most recent call first):");
    EXPECT_NE(trace, std::string::npos) << r.output;
    // rfind with position 0 can match only at the very beginning, so this is a starts-with test.
    EXPECT_EQ(r.output.rfind("start:A\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("--\n--\nstop:A\n"), std::string::npos) << r.output;
}

// ---- process exit -------------------------------------------------------------

// Keeps using the manager long after its limit: it is still running while the
// process runs its exit handlers and static destructors.
void busy_after_abandon(const char *) {
    // The reference is used from a thread that finalize has given up on, so the manager must
    // remain usable even while the process is being torn down.
    auto &mgr = LifecycleManager::instance();
    // Counted from the start of the callback. The guard gives up after 20 ms and the exit handler
    // sleeps for 400 ms, so teardown is at about 420 ms while this loop still has some 180 ms to
    // go.
    const auto end = Clock::now() + 600ms;
    while (Clock::now() < end) {
        (void)mgr.dynamic_module_state("Gone");
        (void)mgr.load_module("Gone");
        (void)mgr.wait_for_unload("Gone", 1ms);
        std::this_thread::sleep_for(1ms);
    }
}

// Holds the process inside its exit sequence so that the abandoned callback gets many more passes
// over the manager during that time.
void slow_exit_handler() { std::this_thread::sleep_for(400ms); }

TEST(LifecycleManager, AbandonedCallbackRunningAtExitIsSafe) {
    auto r = run_in_child([]() -> int {
        // Registered before the manager exists, so it runs after the
        // manager's own exit hook, while the abandoned callback still runs.
        std::atexit(slow_exit_handler);
        {
            std::vector<ModuleDef> defs;
            ModuleDef def("Busy");
            def.set_shutdown(busy_after_abandon, 20ms);
            defs.push_back(std::move(def));
            LifecycleGuard guard(std::move(defs));
        }
        // Calling std::exit instead of returning matters: a returned code ends the child through
        // _exit, which would skip the exit handlers and static destructors this test is about. It
        // is also why the lambda has to spell out its int return type.
        std::exit(0);
    });
    // A crash during teardown would end the child by a signal, so a normal exit is the main result
    // here.
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

} // namespace
} // namespace quorvane::utils
