// The production loop against a recording test double of the output queue,
// with the real interpreter in a forked child: acquisition time-outs, pacing
// and overruns, cycles without a slot, the script's return values and
// errors, the work time, zeroing and the view's length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loop_test_host.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::LoopTimingPolicy;
using quorvane::producer::ProducerConfig;
namespace test = quorvane::test;
using test::LoopClock;
using test::ScenarioLog;
using test::TestLoopHost;

// What one fake-output run is made of.
struct FakeRun {
    std::string script;
    std::function<void(ProducerConfig &)> configure = [](ProducerConfig &) {};
    size_t item_size = 0;
    std::function<bool(uint64_t)> has_slot = [](uint64_t) { return true; };
    bool refuse_at_once = false;
    bool without_output = false;
    // While the role runs; returns when the role may be stopped.
    std::function<void(TestLoopHost &)> during;
    // After the stop (threads joined, RESULT read).
    std::function<void(TestLoopHost &, const ScenarioLog &)> after;
};

std::string run_fake(const FakeRun &run, int period_ms = 100) {
    return test::run_host_scenario([&](const ScenarioLog &log) {
        test::TempDir dir;
        test::write_script(dir.path().string(), run.script);
        ProducerConfig cfg = test::loop_config(dir.path().string(), period_ms);
        run.configure(cfg);
        TestLoopHost host(std::move(cfg), true, run.item_size);
        host.fake.has_slot = run.has_slot;
        host.fake.refuse_at_once = run.refuse_at_once;
        host.without_output = run.without_output;
        host.startup_();
        // A role that stops at its first cycle (stop_on_script_error) may
        // have ended already when this thread looks.
        ASSERT_TRUE(host.core_.role_start_succeeded) << log.text();
        run.during(host);
        host.shutdown_();
        run.after(host, log);
    });
}

size_t count_got(const std::vector<test::FakeWriter::Acquire> &a, bool got) {
    size_t n = 0;
    for (const auto &x : a) n += x.got == got;
    return n;
}

constexpr const char *kCommitAll = "def on_produce(slot, fz, msgs, api):\n    return True\n";

// Counts the script's calls with and without a slot.
constexpr const char *kCountCalls = R"(
RESULT = {"slot": 0, "none": 0, "msgs": []}
def on_produce(slot, fz, msgs, api):
    RESULT["none" if slot is None else "slot"] += 1
    if msgs:
        RESULT["msgs"].append([slot is None, [list(m) if isinstance(m, tuple) else m for m in msgs]])
    return True
)";

// Without an output queue the loop does not start: one ERROR line, running
// cleared, no cycle, no script call; the role itself stays started.
TEST(ProductionLoop, MissingOutputQueueEndsTheLoopBeforeItsFirstCycle) {
    FakeRun run;
    run.script = kCountCalls;
    run.without_output = true;
    run.during = [](TestLoopHost &h) {
        ASSERT_TRUE(test::wait_until([&] { return !h.core_.running; }));
        EXPECT_TRUE(h.core_.role_started);
    };
    run.after = [](TestLoopHost &h, const ScenarioLog &log) {
        EXPECT_TRUE(log.has("[ERROR ]"));
        EXPECT_TRUE(log.has("[prod] run_loop_: transport queue not initialized \xe2\x80\x94 aborting"));
        EXPECT_EQ(h.iterations(), 0u);
        EXPECT_EQ(h.result()["slot"].get<int>() + h.result()["none"].get<int>(), 0);
    };
    run_fake(run);
}

TEST(ProductionLoop, AcquireTimeoutFollowsConfigurationAndPeriod) {
    struct Case {
        int configured;
        int period;
        LoopTimingPolicy policy;
        int expected_ms;
    };
    const Case cases[] = {
        {-1, 0, LoopTimingPolicy::Max_rate, 50},  {-1, 1, LoopTimingPolicy::Fixed_rate, 1},
        {-1, 3, LoopTimingPolicy::Fixed_rate, 1}, {-1, 100, LoopTimingPolicy::Fixed_rate, 50},
        {0, 100, LoopTimingPolicy::Fixed_rate, 0}, {25, 100, LoopTimingPolicy::Fixed_rate, 25},
    };
    for (const Case &c : cases) {
        FakeRun run;
        run.script = kCommitAll;
        run.configure = [&](ProducerConfig &cfg) {
            cfg.slot_acquire_timeout_ms = c.configured;
            cfg.target_period_ms = c.period;
            cfg.loop_timing = c.policy;
        };
        run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.acquires().size() >= 3; })); };
        run.after = [&](TestLoopHost &h, const ScenarioLog &) {
            for (const auto &a : h.fake.acquires())
                EXPECT_EQ(a.timeout.count(), c.expected_ms) << c.configured << " " << c.period;
        };
        run_fake(run, c.period);
    }
}

// Time-out 0 with a full ring: no acquisition waits, every cycle is a drop
// and an iteration, and the script hears of it only once per period.
TEST(ProductionLoop, ZeroTimeoutNeverWaitsAndCountsEveryCycleWithoutSlot) {
    FakeRun run;
    run.script = kCountCalls;
    run.configure = [](ProducerConfig &cfg) { cfg.slot_acquire_timeout_ms = 0; };
    run.has_slot = [](uint64_t) { return false; };
    run.during = [](TestLoopHost &) { std::this_thread::sleep_for(500ms); };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        const auto acquires = h.fake.acquires();
        for (const auto &a : acquires) EXPECT_EQ(a.timeout.count(), 0);
        EXPECT_EQ(h.iterations(), acquires.size());
        EXPECT_EQ(h.api_ref().out_drop_count(), acquires.size());
        EXPECT_EQ(h.api_ref().out_slots_written(), 0u);
        const auto calls = h.result()["none"].get<uint64_t>();
        const auto elapsed = acquires.back().at - acquires.front().at;
        EXPECT_GE(calls, 1u);
        EXPECT_LE(static_cast<long>(calls), elapsed / 50ms + 1);
        EXPECT_GT(acquires.size(), 10 * calls);
    };
    run_fake(run, 50);
}

TEST(ProductionLoop, MaxRateNeverSleepsAndCallsTheScriptWithoutSlot) {
    FakeRun run;
    run.script = kCountCalls;
    run.configure = [](ProducerConfig &cfg) {
        cfg.loop_timing = LoopTimingPolicy::Max_rate;
        cfg.slot_acquire_timeout_ms = 0;
    };
    run.has_slot = [](uint64_t n) { return n % 2 == 0; };
    run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.acquires().size() >= 40; })); };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        const auto acquires = h.fake.acquires();
        // Paced at 1 s, 20 cycles with a slot would take 20 s; unpaced they
        // take far less than the bound even on a loaded machine.
        EXPECT_LT(acquires[39].at - acquires[0].at, test::scaled(5s));
        const auto r = h.result();
        EXPECT_EQ(r["none"].get<size_t>(), count_got(acquires, false));
        EXPECT_EQ(r["slot"].get<size_t>(), count_got(acquires, true));
    };
    run_fake(run, 1000);
}

// Cycle 3 overruns by several periods. Fixed_rate restarts the schedule one
// period after the overrun (no cycle catches up);
// Fixed_rate_with_compensation keeps it and catches up with cycles that do
// not sleep.
TEST(ProductionLoop, OverrunRestartsOrCatchesUpByPolicy) {
    constexpr auto kPeriod = 100ms;
    for (const auto policy : {LoopTimingPolicy::Fixed_rate, LoopTimingPolicy::Fixed_rate_with_compensation}) {
        FakeRun run;
        run.script = R"(
import time
CALLS = [0]
def on_produce(slot, fz, msgs, api):
    CALLS[0] += 1
    if CALLS[0] == 3:
        time.sleep(0.45)
    return True
)";
        run.configure = [&](ProducerConfig &cfg) { cfg.loop_timing = policy; };
        run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.acquires().size() >= 11; })); };
        run.after = [&](TestLoopHost &h, const ScenarioLog &) {
            const auto a = h.fake.acquires();
            ASSERT_GE(a.size(), 11u);
            EXPECT_GE(a[3].at - a[2].at, 450ms); // the overrun
            // A wake-up may come late and shorten the next gap (on a loaded
            // machine by most of a period), so Fixed_rate is judged by the
            // span alone: six full periods from the first cycle after the
            // overrun, which any cycle that caught up would shorten.
            int short_gaps = 0;
            for (size_t i = 3; i + 1 < 10; ++i) short_gaps += a[i + 1].at - a[i].at < kPeriod / 2;
            if (policy == LoopTimingPolicy::Fixed_rate) {
                EXPECT_GE(a[9].at - a[3].at, 6 * kPeriod - 20ms);
            } else {
                EXPECT_GE(short_gaps, 2);
            }
        };
        run_fake(run, static_cast<int>(kPeriod.count()));
    }
}

// Without a slot and with the deadline ahead the script is not called, but a
// drop and an iteration are counted and the next acquisition follows at once.
TEST(ProductionLoop, CycleWithoutSlotCallsTheScriptOnlyPastTheDeadline) {
    FakeRun run;
    run.script = kCountCalls;
    run.configure = [](ProducerConfig &cfg) { cfg.slot_acquire_timeout_ms = 10; };
    run.has_slot = [](uint64_t) { return false; };
    run.during = [](TestLoopHost &) { std::this_thread::sleep_for(1000ms); };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        const auto a = h.fake.acquires();
        const auto calls = h.result()["none"].get<long>();
        EXPECT_GE(calls, 2);
        EXPECT_LE(calls, (a.back().at - a.front().at) / 200ms + 1);
        EXPECT_GE(static_cast<long>(a.size()), 5 * calls);
        EXPECT_EQ(h.iterations(), a.size());
        EXPECT_EQ(h.api_ref().out_drop_count(), a.size());
    };
    run_fake(run, 200);
}

// A queue that refuses at once although the time-out allows a wait (ZeroMQ,
// drop policy, no consumer taking items) costs each try its time-out, as the
// block's acquisition does: the loop spun through millions of tries a second
// and burnt a core. A time-out of 0 still asks for no wait (test above).
TEST(ProductionLoop, QueueThatRefusesAtOnceDoesNotSpinTheLoop) {
    for (const auto policy : {LoopTimingPolicy::Fixed_rate, LoopTimingPolicy::Max_rate}) {
        FakeRun run;
        run.script = kCountCalls;
        run.configure = [&](ProducerConfig &cfg) {
            cfg.slot_acquire_timeout_ms = 20;
            cfg.loop_timing = policy;
        };
        run.has_slot = [](uint64_t) { return false; };
        run.refuse_at_once = true;
        run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.acquires().size() >= 10; })); };
        run.after = [&](TestLoopHost &h, const ScenarioLog &) {
            const auto a = h.fake.acquires();
            // A spinning loop made tens of thousands of tries; one that waits
            // makes about one per time-out. Half of it as the least spacing:
            // a try's stamp may lag the loop's own clock reading.
            EXPECT_LE(static_cast<long>(a.size()), (a.back().at - a.front().at) / 10ms + 4)
                << static_cast<int>(policy);
            EXPECT_EQ(h.api_ref().out_drop_count(), a.size());
        };
        run_fake(run, 100);
    }
}

// Messages reach the script with None as the slot at once, long before the
// deadline, in arrival order, data as (hex sender, bytes) and events as dicts.
TEST(ProductionLoop, MessagesArriveAtOnceWithoutSlot) {
    FakeRun run;
    run.script = kCountCalls;
    run.configure = [](ProducerConfig &cfg) { cfg.slot_acquire_timeout_ms = 10; };
    run.has_slot = [](uint64_t) { return false; };
    run.during = [](TestLoopHost &h) {
        std::this_thread::sleep_for(200ms);
        quorvane::scripting::IncomingMessage data;
        data.sender = std::string("\x00\xa1", 2);
        data.data = {std::byte{'h'}, std::byte{'i'}};
        h.core_.enqueue_message(std::move(data));
        quorvane::scripting::IncomingMessage event;
        event.event = "consumer_left";
        event.details = {{"identity", "00a1"}};
        h.core_.enqueue_message(std::move(event));
        std::this_thread::sleep_for(800ms);
    };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        const auto r = h.result();
        // Both messages come in one call, or in two when the loop wakes
        // between the two enqueues; in order either way, and every call
        // without a slot is one that brought messages (the 5 s deadline
        // never came).
        nlohmann::json all = nlohmann::json::array();
        for (const auto &call : r["msgs"]) {
            EXPECT_EQ(call[0], true) << r.dump();
            for (const auto &m : call[1]) all.push_back(m);
        }
        EXPECT_EQ(all.dump(), R"([["00a1","b'hi'"],{"event":"consumer_left","identity":"00a1"}])") << r.dump();
        EXPECT_EQ(r["none"], r["msgs"].size()) << r.dump();
        EXPECT_LE(r["msgs"].size(), 2u) << r.dump();
    };
    // bytes are not JSON: the script's list() of the tuple keeps them; json.dumps
    // would refuse, so the script turns them into text below.
    run.script = std::string(kCountCalls) + R"(
_orig = on_produce
def on_produce(slot, fz, msgs, api):
    msgs = [(m[0], repr(m[1])) if isinstance(m, tuple) else m for m in msgs]
    return _orig(slot, fz, msgs, api)
)";
    run_fake(run, 5000);
}

TEST(ProductionLoop, ReturnValuesDecideCommitAndErrors) {
    FakeRun run;
    // Call k returns RETS[k]; each call first notes the error count so far.
    run.script = R"(
RESULT = []
RETS = [True, None, False, 1, "yes", 0, "raise"]
def on_produce(slot, fz, msgs, api):
    k = len(RESULT)
    RESULT.append(api.script_error_count())
    if k < len(RETS):
        if RETS[k] == "raise":
            raise RuntimeError("boom")
        return RETS[k]
    return False
)";
    run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.ops().size() >= 8; })); };
    run.after = [](TestLoopHost &h, const ScenarioLog &log) {
        struct Expect {
            const char *returned;
            char op;
            int errors_after;
        };
        const Expect table[] = {{"True", 'c', 0}, {"None", 'c', 0},  {"False", 'd', 0}, {"1", 'd', 1},
                                {"'yes'", 'd', 2}, {"0", 'd', 3}, {"raise", 'd', 4}};
        const std::string ops = h.fake.ops();
        const auto errors = h.result();
        for (size_t k = 0; k < std::size(table); ++k) {
            EXPECT_EQ(ops[k], table[k].op) << table[k].returned;
            EXPECT_EQ(errors[k + 1].get<int>(), table[k].errors_after) << table[k].returned;
        }
        // Repeats within the log's interval are counted, not written: one
        // line in full, the other two in the count line at the stop.
        EXPECT_EQ(log.count("[prod] on_produce() must return bool or None \xe2\x80\x94 treating as skip"), 1u);
        EXPECT_EQ(log.count("[prod] 2 more on_produce return errors since the last such line; the last: "
                            "on_produce() must return bool or None"),
                  1u)
            << log.text();
        EXPECT_EQ(log.count("[prod] on_produce error: RuntimeError: boom"), 1u);
        EXPECT_EQ(h.fake.committed().size(), 2u);
    };
    run_fake(run, 1);
}

// on_produce may be any callable, not only a function: an object with
// __call__ and a bound method get the same four arguments, and a script
// thread that keeps taking the GIL meanwhile does not stop the cycles.
TEST(ProductionLoop, OnProduceMayBeAnyCallable) {
    const char *const makers[] = {
        "class _P:\n    def __call__(self, slot, fz, msgs, api):\n        return _body(slot, fz, msgs, api)\n"
        "on_produce = _P()\n",
        "class _P:\n    def go(self, slot, fz, msgs, api):\n        return _body(slot, fz, msgs, api)\n"
        "on_produce = _P().go\n",
    };
    for (const char *maker : makers) {
        FakeRun run;
        run.script = std::string(R"(
import threading
RESULT = []
def _spin():
    while True:
        sum(range(100))
threading.Thread(target=_spin, daemon=True).start()
def _body(slot, fz, msgs, api):
    RESULT.append([slot is not None, fz is None, msgs == [], api.script_error_count()])
    slot.a = len(RESULT)
    return True
)") + maker;
        run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.ops().size() >= 5; })); };
        run.after = [&](TestLoopHost &h, const ScenarioLog &log) {
            EXPECT_EQ(h.fake.ops().substr(0, 5), "ccccc") << maker << log.text();
            const auto calls = h.result();
            ASSERT_GE(calls.size(), 5u) << maker;
            for (const auto &call : calls) EXPECT_EQ(call.dump(), "[true,true,true,0]") << maker;
        };
        run_fake(run, 1);
    }
}

// A script error ends the role only with stop_on_script_error, at once and
// as a critical error; an error while making the view (an item shorter than
// the record) counts the same way and the script is never called.
TEST(ProductionLoop, ScriptErrorsStopTheLoopOnlyWhenConfigured) {
    struct Case {
        const char *name;
        bool stop;
        size_t item_size;
        const char *log_text;
    };
    const Case cases[] = {
        {"raise, stop", true, 0, "[prod] on_produce error: ValueError: bad"},
        {"raise, go on", false, 0, "[prod] on_produce error: ValueError: bad"},
        {"short item, stop", true, 8, "[prod] Python error in produce loop: "},
        {"short item, go on", false, 8, "[prod] Python error in produce loop: "},
    };
    for (const Case &c : cases) {
        FakeRun run;
        run.script = R"(
RESULT = [0]
def on_produce(slot, fz, msgs, api):
    RESULT[0] += 1
    raise ValueError("bad")
)";
        run.item_size = c.item_size;
        run.configure = [&](ProducerConfig &cfg) { cfg.stop_on_script_error = c.stop; };
        run.during = [&](TestLoopHost &h) {
            if (c.stop) {
                ASSERT_TRUE(test::wait_until([&] { return h.core_.shutdown_requested.load(); })) << c.name;
                // The cycle is counted after the stop was asked for; none follows.
                EXPECT_TRUE(test::wait_until([&] { return h.iterations() >= 1; })) << c.name;
                std::this_thread::sleep_for(100ms);
                EXPECT_EQ(h.iterations(), 1u) << c.name;
                EXPECT_TRUE(h.api_ref().critical_error()) << c.name;
                EXPECT_EQ(h.api_ref().stop_reason(), "critical_error") << c.name;
            } else {
                ASSERT_TRUE(test::wait_until([&] { return h.iterations() >= 3; })) << c.name;
                EXPECT_TRUE(h.core_.running) << c.name;
            }
        };
        run.after = [&](TestLoopHost &h, const ScenarioLog &log) {
            EXPECT_TRUE(log.has(c.log_text)) << c.name;
            EXPECT_EQ(h.api_ref().script_error_count(), h.iterations()) << c.name;
            EXPECT_EQ(h.fake.ops(), std::string(h.iterations(), 'd')) << c.name;
            EXPECT_EQ(h.result()[0].get<uint64_t>(), c.item_size ? 0u : h.iterations()) << c.name;
        };
        run_fake(run, 1);
    }
}

// The last cycle's work time covers acquisition, script and commit, not the
// sleep up to the next period.
TEST(ProductionLoop, WorkTimeLeavesOutThePacingSleep) {
    FakeRun run;
    run.script = "import time\ndef on_produce(slot, fz, msgs, api):\n    time.sleep(0.03)\n    return True\n";
    run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.iterations() >= 3; })); };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        const uint64_t us = h.api_ref().last_cycle_work_us();
        EXPECT_GE(us, 30000u);
        EXPECT_LT(us, 300000u); // the period is 400 ms
    };
    run_fake(run, 400);
}

// The loop thread (where on_produce runs) sleeps with the least timer slack:
// the kernel's default would end every pacing sleep up to 50 us late.
TEST(ProductionLoop, LoopThreadSleepsWithTheLeastTimerSlack) {
    FakeRun run;
    run.script = R"(
import ctypes
PR_GET_TIMERSLACK = 30
RESULT = {}
def on_produce(slot, fz, msgs, api):
    RESULT["slack"] = ctypes.CDLL(None).prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)
    return True
)";
    run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.iterations() >= 1; })); };
    run.after = [](TestLoopHost &h, const ScenarioLog &log) { EXPECT_EQ(h.result().value("slack", -1), 1) << log.text(); };
    run_fake(run, 1);
}

// The whole item is zeroed before the script sees it: fields it leaves,
// padding and the bytes past the record read 0 though the slot held junk.
TEST(ProductionLoop, SlotIsZeroedOverTheWholeItem) {
    FakeRun run;
    run.script = R"(
N = [0]
def on_produce(slot, fz, msgs, api):
    N[0] += 1
    if N[0] % 2:
        slot.a = 5
    else:
        slot.b = 2.5
    return True
)";
    run.item_size = 32; // the record is 16 bytes
    run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.committed().size() >= 2; })); };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        const auto items = h.fake.committed();
        ASSERT_GE(items.size(), 2u);
        std::vector<uint8_t> first(32, 0), second(32, 0);
        const uint32_t a = 5;
        const double b = 2.5;
        std::memcpy(first.data(), &a, 4);
        std::memcpy(second.data() + 8, &b, 8);
        EXPECT_EQ(items[0], first);
        EXPECT_EQ(items[1], second);
    };
    run_fake(run, 1);
}

// A numpy slot without a shape is as long as the queue's item, not longer.
TEST(ProductionLoop, NumpyViewSpansTheQueuesItem) {
    FakeRun run;
    run.script = R"(
RESULT = []
def on_produce(slot, fz, msgs, api):
    RESULT.append(len(slot))
    slot[:] = 1.5
    return True
)";
    run.configure = [](ProducerConfig &cfg) {
        cfg.slot_schema_json = nlohmann::json::parse(R"({"expose_as":"numpy_array","dtype":"float32"})");
    };
    run.item_size = 24;
    run.during = [](TestLoopHost &h) { ASSERT_TRUE(test::wait_until([&] { return h.fake.committed().size() >= 1; })); };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        EXPECT_EQ(h.result()[0], 6);
        const auto items = h.fake.committed();
        ASSERT_FALSE(items.empty());
        ASSERT_EQ(items[0].size(), 24u);
        for (size_t i = 0; i < 6; ++i) {
            float f = 0;
            std::memcpy(&f, items[0].data() + 4 * i, 4);
            EXPECT_EQ(f, 1.5f) << i;
        }
    };
    run_fake(run, 1);
}

} // namespace
