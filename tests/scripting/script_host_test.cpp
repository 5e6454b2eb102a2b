// utils::ScriptHost through small hosts of the tests: dedicated-thread and
// caller-thread start-up, failure reporting through the promise, finalisation
// and the per-thread mark.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>

#include "support/logged_scenario.hpp"
#include "utils/script_host.hpp"

namespace quorvane::test::scripting {
namespace {

using namespace std::chrono_literals;
using utils::g_script_thread_state;

// Runs utils::ScriptHost through TestHost, whose do_initialize acts out one Init value and records
// its thread and the per-thread mark. The tests start the host, shut it down, then compare the
// recorded threads, the finalisation count and the mark as the starting thread sees it.
// CustomError is a type of its own so that a start-up exception passed on unchanged can be told
// from the host's generic std::runtime_error.
struct CustomError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What do_initialize does in the test hosts.
enum class Init {
    ThrowBefore,       // throws before signal_ready_
    FalseBefore,       // returns false before signal_ready_
    TrueWithoutSignal, // returns true, never signals
    SignalThenFalse,   // signals, returns false
    RunUntilStop,      // signals, works until stop_requested_
    ThrowAfterSignal,  // signals, then throws
    True,              // returns true (caller-thread mode)
};

class TestHost final : public utils::ScriptHost {
public:
    TestHost(bool dedicated, Init init) : dedicated_(dedicated), init_(init) {}
    // Shutdown has to run here, while the do_finalize override and the fields it writes still
    // exist; from the base destructor the virtual call would no longer reach this class. After an
    // explicit shutdown() it does nothing more.
    ~TestHost() override { base_shutdown_(); }

    void start() { base_startup_("/nowhere/script"); }
    void shutdown() { base_shutdown_(); }
    void signal_again() { signal_ready_(); }
    bool ready() const { return ready_; }

    // Atomic because in dedicated mode the interpreter thread increments it, and a test reads it
    // while that thread is still running.
    std::atomic<int> finalize_calls{0};
    std::atomic<bool> marked_in_init{false};
    // Not atomic: it is written before do_initialize signals, returns or throws, and the tests
    // read it only after start() has come back.
    std::thread::id init_thread;
    std::thread::id finalize_thread;

protected:
    bool owns_dedicated_thread() const override { return dedicated_; }

    bool do_initialize(const std::filesystem::path &path) override {
        init_thread = std::this_thread::get_id();
        // Sampled inside do_initialize because the mark belongs to the running thread; in
        // dedicated mode the starter could not see it.
        marked_in_init = g_script_thread_state.host == this && g_script_thread_state.active;
        EXPECT_EQ(path, std::filesystem::path("/nowhere/script"));
        switch (init_) {
        case Init::ThrowBefore:
            throw CustomError("custom start failure");
        case Init::FalseBefore:
            return false;
        // Same result, different verdict: a dedicated host treats true without a signal as a
        // failed start, a caller-thread host as success.
        case Init::TrueWithoutSignal:
        case Init::True:
            return true;
        case Init::SignalThenFalse:
            // The signal settles the start as successful, so the false that follows no longer
            // reaches the starter and finalisation still runs.
            signal_ready_();
            return false;
        case Init::RunUntilStop:
            signal_ready_();
            while (!stop_requested_.load()) std::this_thread::sleep_for(1ms);
            return true;
        case Init::ThrowAfterSignal:
            signal_ready_();
            throw CustomError("late failure");
        }
        return false;
    }

    // Leaves g_script_thread_state alone, so a caller-thread test has to clear the mark itself.
    void do_finalize() override {
        finalize_thread = std::this_thread::get_id();
        ++finalize_calls;
    }

private:
    bool dedicated_;
    Init init_;
};

// Each failing start-up, in both modes: the exception that reaches the
// starting thread, and no finalisation.
struct FailCase {
    const char *name;
    bool dedicated;
    Init init;
    bool custom; // the host's own exception, else "ScriptHost: do_initialize() failed"
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FailCase's namespace;
// failures then show the case name instead of raw bytes.
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class StartFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(StartFailure, ReachesTheStarterAndNothingIsFinalised) {
    const FailCase &c = GetParam();
    TestHost host(c.dedicated, c.init);
    try {
        host.start();
        ADD_FAILURE() << "start succeeded";
    } catch (const CustomError &e) {
        // This handler must precede the std::runtime_error one, which would otherwise catch
        // CustomError as its base.
        EXPECT_TRUE(c.custom);
        EXPECT_STREQ(e.what(), "custom start failure");
    } catch (const std::runtime_error &e) {
        EXPECT_FALSE(c.custom);
        EXPECT_STREQ(e.what(), "ScriptHost: do_initialize() failed");
    }
    EXPECT_TRUE(host.marked_in_init);
    // With dedicated true both sides must be false, as initialisation ran elsewhere; with false
    // both must be true.
    EXPECT_EQ(host.init_thread == std::this_thread::get_id(), !c.dedicated);
    EXPECT_FALSE(host.ready());
    // In caller-thread mode do_initialize ran on this very thread with the mark set, so this shows
    // that a failed start clears it again.
    EXPECT_EQ(g_script_thread_state.host, nullptr);
    EXPECT_FALSE(g_script_thread_state.active);
    host.shutdown();
    EXPECT_EQ(host.finalize_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StartFailure,
                         ::testing::Values(FailCase{"dedicated_throw", true, Init::ThrowBefore, true},
                                           FailCase{"dedicated_false", true, Init::FalseBefore, false},
                                           FailCase{"dedicated_true_without_signal", true,
                                                    Init::TrueWithoutSignal, false},
                                           FailCase{"caller_throw", false, Init::ThrowBefore, true},
                                           FailCase{"caller_false", false, Init::FalseBefore, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ScriptHostDedicated, SignalThenFalseStartsAndFinalisesOnceOnTheInterpreterThread) {
    TestHost host(true, Init::SignalThenFalse);
    host.start();
    host.shutdown();
    EXPECT_EQ(host.finalize_calls, 1);
    EXPECT_NE(host.finalize_thread, std::this_thread::get_id());
    EXPECT_EQ(host.finalize_thread, host.init_thread);
    host.shutdown();
    EXPECT_EQ(host.finalize_calls, 1);
}

TEST(ScriptHostDedicated, RunsUntilStopThenFinalises) {
    TestHost host(true, Init::RunUntilStop);
    host.start();
    EXPECT_TRUE(host.marked_in_init);
    EXPECT_NE(host.init_thread, std::this_thread::get_id());
    EXPECT_EQ(g_script_thread_state.host, nullptr); // the mark is the interpreter thread's only
    // Leaves time for a premature finalisation to show; do_initialize is still looping, so the
    // count must stay 0.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(host.finalize_calls, 0);
    host.shutdown();
    EXPECT_EQ(host.finalize_calls, 1);
    EXPECT_THROW(host.start(), std::logic_error); // one start per host
}

TEST(ScriptHostDedicated, ExceptionAfterReadyIsLoggedAndFinalisationStillRuns) {
    run_logged_scenario([](const ScenarioLog &log) {
        TestHost host(true, Init::ThrowAfterSignal);
        host.start();
        // The throw races with start() returning, so the log is counted only after shutdown.
        host.shutdown();
        EXPECT_EQ(host.finalize_calls, 1);
        EXPECT_EQ(log.count("ScriptHost: unhandled exception in interpreter thread after init"), 1U);
    });
}

TEST(ScriptHostCallerThread, StartMarksTheCallerAndShutdownFinalisesOnIt) {
    TestHost host(false, Init::True);
    host.start();
    EXPECT_TRUE(host.ready());
    EXPECT_EQ(host.init_thread, std::this_thread::get_id());
    EXPECT_EQ(g_script_thread_state.host, &host); // the subclass clears it in do_finalize
    EXPECT_TRUE(g_script_thread_state.active);
    host.signal_again(); // a second signal changes nothing and throws nothing
    EXPECT_TRUE(host.ready());
    host.shutdown();
    EXPECT_FALSE(host.ready());
    EXPECT_EQ(host.finalize_calls, 1);
    EXPECT_EQ(host.finalize_thread, std::this_thread::get_id());
    host.shutdown();
    EXPECT_EQ(host.finalize_calls, 1);
    // Without this the mark would keep pointing at a destroyed host, and later tests on this
    // thread that expect nullptr would fail.
    g_script_thread_state = {};
}

// Init::True is never acted out here: with no start there is nothing to finalise in either mode.
TEST(ScriptHostShutdown, BeforeAnyStartAndTwiceDoesNothing) {
    for (const bool dedicated : {true, false}) {
        TestHost host(dedicated, Init::True);
        host.shutdown();
        host.shutdown();
        EXPECT_EQ(host.finalize_calls, 0);
        EXPECT_FALSE(host.ready());
    }
}

} // namespace
} // namespace quorvane::test::scripting
