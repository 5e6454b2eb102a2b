// Stop order of dynamic modules in real processes: a module never stops while
// a started module still depends on it, whatever the graph; the lifecycle log
// sink may call back into the manager; std::exit inside a start-up callback
// ends the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/lifecycle_test_util.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/lifecycle.hpp"

namespace quorvane::utils {
namespace {

using namespace std::chrono_literals;
using quorvane::test::run_in_child;
using test::make_module;
using test::say;
using S = DynModuleState;
using quorvane::test::scaled;

// One step of a scenario; a step that fails ends the child with "FAIL:<step>".
struct DynStep {
    enum Kind { Register, Load, Unload, Wait, State, Finalize } kind;
    std::string name;
    std::vector<std::string> deps = {};
};

DynStep reg(std::string name, std::vector<std::string> deps = {}) { return {DynStep::Register, std::move(name), std::move(deps)}; }
DynStep load(std::string name) { return {DynStep::Load, std::move(name)}; }
DynStep unload(std::string name) { return {DynStep::Unload, std::move(name)}; }
DynStep wait(std::string name) { return {DynStep::Wait, std::move(name)}; }
// Prints "loaded:<name>" or "not-loaded:<name>".
DynStep state(std::string name) { return {DynStep::State, std::move(name)}; }
DynStep finalize() { return {DynStep::Finalize, {}}; }

struct DynOrderCase {
    const char *name;
    std::vector<DynStep> steps;
    std::string expected; // the start, stop and state lines, in order
};

int run_steps(const std::vector<DynStep> &steps) {
    auto &mgr = LifecycleManager::instance();
    mgr.initialize();
    for (size_t i = 0; i < steps.size(); ++i) {
        const DynStep &s = steps[i];
        bool ok = true;
        switch (s.kind) {
        case DynStep::Register: ok = mgr.register_dynamic_module(make_module(s.name, s.deps)); break;
        case DynStep::Load: ok = mgr.load_module(s.name); break;
        case DynStep::Unload: ok = mgr.unload_module(s.name); break;
        case DynStep::Wait: ok = mgr.wait_for_unload(s.name, scaled(5000ms)) == S::Unknown; break;
        case DynStep::State: say(mgr.dynamic_module_state(s.name) == S::Loaded ? "loaded" : "not-loaded", s.name.c_str()); break;
        case DynStep::Finalize: mgr.finalize(); break;
        }
        if (!ok) {
            std::printf("FAIL:%zu\n", i);
            return 1;
        }
    }
    return 0;
}

class DynamicStopOrder : public ::testing::TestWithParam<DynOrderCase> {};

TEST_P(DynamicStopOrder, DependenciesStopAfterEveryModuleThatUsesThem) {
    const DynOrderCase &tc = GetParam();
    const auto r = run_in_child([&tc] { return run_steps(tc.steps); });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, tc.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DynamicStopOrder,
    ::testing::Values(
        // D is a dependency of both A and B: it stops last.
        DynOrderCase{"ChainThroughTwoPaths",
                  {reg("D"), reg("B", {"D"}), reg("A", {"D", "B"}), load("A"), unload("A"), wait("A"), state("D")},
                  "start:D\nstart:B\nstart:A\nstop:A\nstop:B\nstop:D\nnot-loaded:D\n"},
        // B keeps running for C after A is gone, and stops with C.
        DynOrderCase{"SharedDependencyStaysForItsLastUser",
                  {reg("B"), reg("A", {"B"}), reg("C", {"B"}), load("A"), load("C"), unload("A"), wait("A"),
                   state("B"), unload("C"), wait("C"), state("B")},
                  "start:B\nstart:A\nstart:C\nstop:A\nloaded:B\nstop:C\nstop:B\nnot-loaded:B\n"},
        // X was registered against the first Y; the Y registered again is the
        // one it depends on now, so finalize stops X first.
        DynOrderCase{"ReRegisteredDependencyStopsAfterItsDependent",
                  {reg("Y"), reg("X", {"Y"}), load("Y"), unload("Y"), wait("Y"), reg("Y"), load("X"), finalize()},
                  "start:Y\nstop:Y\nstart:Y\nstart:X\nstop:X\nstop:Y\n"},
        DynOrderCase{"DependentRegisteredAfterReRegistration",
                  {reg("Y"), load("Y"), unload("Y"), wait("Y"), reg("Y"), reg("X", {"Y"}), load("X"), finalize()},
                  "start:Y\nstop:Y\nstart:Y\nstart:X\nstop:X\nstop:Y\n"},
        // Name order and registration order both disagree with dependency order.
        DynOrderCase{"FinalizeFollowsDependenciesNotNames",
                  {reg("Z"), reg("M", {"Z"}), reg("A", {"M"}), load("A"), finalize()},
                  "start:Z\nstart:M\nstart:A\nstop:A\nstop:M\nstop:Z\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the log sink calling back ------------------------------------------------------

void throwing_stop(const char *) { throw std::runtime_error("stop failed"); }

TEST(LifecycleLogSink, SinkThatWaitsForAnUnloadIsServedOrRefusedNeverDeadlocks) {
    const auto r = run_in_child([]() -> int {
        auto &mgr = LifecycleManager::instance();
        mgr.initialize();
        // Every line makes the sink wait, without a limit, for the unload
        // of "User", which may still be queued behind the failing module.
        mgr.set_lifecycle_log_sink([](LifecycleLogLevel level, const std::string &text) {
            const S s = LifecycleManager::instance().wait_for_unload("User");
            std::printf("LOG%d:%s|%d\n", static_cast<int>(level), text.c_str(), static_cast<int>(s));
            std::fflush(stdout);
        });
        ModuleDef failing("Failing");
        failing.set_shutdown(throwing_stop, scaled(1000ms));
        if (!mgr.register_dynamic_module(std::move(failing)) || !mgr.load_module("Failing")) return 2;
        if (!mgr.register_dynamic_module(make_module("Queued")) || !mgr.load_module("Queued")) return 3;
        if (!mgr.register_dynamic_module(make_module("User", {"Queued"})) || !mgr.load_module("User")) return 4;
        // Refused with a Warn line while no lock is held: the sink's wait
        // is served at once (nothing pending for "User" yet).
        if (mgr.unload_module("Queued")) return 5;
        // Both queued; the Error lines of "Failing" reach the sink on the
        // unload thread while "User" is still pending behind it: that wait
        // would wait for the thread itself, so it is refused.
        if (!mgr.unload_module("Failing") || !mgr.unload_module("User")) return 6;
        if (mgr.wait_for_unload("User", scaled(5000ms)) != S::Unknown) return 7;
        mgr.finalize();
        return 0;
    });
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("LOG3:[QVR_LifeCycle] Cannot unload module 'Queued': it is a dependency for 1 other "
                            "module(s).|3\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("shutdown threw: stop failed|0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[QVR_LifeCycle] Refused 'wait_for_unload' from the unload thread; it would deadlock.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("stop:User\nstop:Queued\n"), std::string::npos) << r.output;
}

// A start-up callback on the loading thread whose refusal line makes the sink
// call the manager again: the nested refusal goes to stderr, not the sink.
void reenter_on_start(const char *) { (void)LifecycleManager::instance().wait_for_unload("Anything"); }

TEST(LifecycleLogSink, RefusalInsideTheSinkDoesNotRecurse) {
    const auto r = run_in_child([]() -> int {
        auto &mgr = LifecycleManager::instance();
        mgr.initialize();
        mgr.set_lifecycle_log_sink([](LifecycleLogLevel level, const std::string &text) {
            std::printf("SINK%d:%s\n", static_cast<int>(level), text.c_str());
            std::fflush(stdout);
            (void)LifecycleManager::instance().dynamic_module_state("Anything");
        });
        ModuleDef m("M");
        m.set_startup(reenter_on_start);
        if (!mgr.register_dynamic_module(std::move(m)) || !mgr.load_module("M")) return 2;
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("SINK3:[QVR_LifeCycle] Refused 'wait_for_unload'"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[QVR_LifeCycle] Refused 'dynamic_module_state'"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SINK3:[QVR_LifeCycle] Refused 'dynamic_module_state'"), std::string::npos) << r.output;
}

// ---- std::exit inside a start-up callback -------------------------------------------

void exit_with_3(const char *) { std::exit(3); }

struct StartupExitCase {
    const char *name;
    bool dynamic;
};

class ExitInsideStartup : public ::testing::TestWithParam<StartupExitCase> {};

TEST_P(ExitInsideStartup, EndsTheProcessWithItsStatus) {
    const bool dynamic = GetParam().dynamic;
    const pid_t pid = quorvane::test::spawn_child([dynamic]() -> int {
        auto &mgr = LifecycleManager::instance();
        ModuleDef m("Exiting");
        m.set_startup(exit_with_3);
        if (!dynamic) mgr.register_module(std::move(m));
        mgr.initialize();
        // An unload thread exists, as in a program that has unloaded before.
        if (!mgr.register_dynamic_module(make_module("Earlier")) || !mgr.load_module("Earlier") ||
            !mgr.unload_module("Earlier") || mgr.wait_for_unload("Earlier") != S::Unknown)
            return 2;
        if (dynamic && (!mgr.register_dynamic_module(std::move(m)) || !mgr.load_module("Exiting"))) return 4;
        return 5;
    });
    ASSERT_GT(pid, 0);
    // A hang is what this guards against: the limit is generous, the process
    // normally ends at once.
    const auto r = quorvane::test::wait_child_for(pid, scaled(10s));
    ASSERT_FALSE(r.signaled) << "the child hung in std::exit, or died by signal " << r.signal;
    EXPECT_EQ(r.exit_code, 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitInsideStartup,
                         ::testing::Values(StartupExitCase{"Static", false}, StartupExitCase{"Dynamic", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::utils
