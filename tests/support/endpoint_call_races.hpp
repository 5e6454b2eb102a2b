#pragma once
// Owner calls of a channel endpoint (hub::Producer, hub::Consumer) made from
// two or three threads at once. They belong to one owner's thread; made from
// several anyway, each must return and the endpoint must end as some order
// of the calls would leave it: never a stop that joins threads a start
// raised after it, which then never end. Runs in a scenario child: a call
// that does not return ends the child (run_together_or_exit).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"

namespace quorvane::test {

template <class Endpoint> void race_owner_calls(Endpoint &e, int rounds) {
    using namespace std::chrono_literals;
    struct Race {
        const char *what;
        bool running_before;
        bool with_stop;
        std::vector<bool (Endpoint::*)()> starts;
    };
    const Race races[] = {
        {"stop against start", true, true, {&Endpoint::start}},
        {"stop against start_embedded", true, true, {&Endpoint::start_embedded}},
        {"stop against start and start_embedded", true, true, {&Endpoint::start, &Endpoint::start_embedded}},
        {"start against start", false, false, {&Endpoint::start, &Endpoint::start}},
    };
    for (const Race &race : races) {
        SCOPED_TRACE(race.what);
        for (int round = 0; round < rounds; ++round) {
            if (e.is_running() != race.running_before) {
                if (race.running_before) {
                    ASSERT_TRUE(e.start()) << round;
                } else {
                    e.stop();
                }
            }
            // A start beside a stop is tried until it succeeds or the stop
            // has returned, so that one lands just after the stop began.
            std::atomic<bool> stopped{!race.with_stop};
            std::atomic<int> started{0};
            std::vector<std::function<void()>> calls;
            if (race.with_stop) {
                calls.emplace_back([&] {
                    e.stop();
                    stopped = true;
                });
            }
            for (const auto start : race.starts) {
                calls.emplace_back([&, start] {
                    do {
                        if ((e.*start)()) {
                            started.fetch_add(1);
                            return;
                        }
                    } while (!stopped.load());
                });
            }
            run_together_or_exit(calls, 10s, std::string(race.what) + ", round " + std::to_string(round));
            // Started only after the stop, when it was running before; a
            // stopped endpoint is started once.
            EXPECT_EQ(started.load(), race.running_before ? e.is_running() : 1) << round;
            ASSERT_LE(started.load(), 1) << round;
        }
    }
    // Last, a close against a start: closed, whichever came first.
    if (!e.is_running()) {
        ASSERT_TRUE(e.start());
    }
    e.stop();
    run_together_or_exit({[&] { e.close(); }, [&] { (void)e.start(); }}, 10s, "close against start");
    EXPECT_FALSE(e.is_valid());
    EXPECT_FALSE(e.is_running());
    EXPECT_FALSE(e.start());
}

} // namespace quorvane::test
