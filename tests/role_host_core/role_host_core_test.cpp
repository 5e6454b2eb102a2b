/*
 * Exercises RoleHostCore's incoming message queue and its thread signalling, using real threads.
 * Messages go in through enqueue_message and come out in batches through drain_messages, which
 * empties the queue. Two waits are covered: wait_for_incoming, which a queued message or
 * notify_incoming ends early, and sleep_until_stopped, which ends at its deadline or on a stop and
 * reports which. A stop is made by clearing running and then calling notify_incoming, in that
 * order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scripting/python/role_host_core.hpp"
#include "support/test_timing.hpp"

namespace quorvane::scripting {
namespace {

using Clock = std::chrono::steady_clock;

// The index goes into the event text, so a drained message shows which call produced it and the
// tests can check order.
IncomingMessage numbered(int i) {
    IncomingMessage m;
    m.event = "e" + std::to_string(i);
    return m;
}

TEST(RoleHostCore, StartsEmptyAndStopped) {
    RoleHostCore core;
    EXPECT_EQ(core.shutdown_flag, nullptr);
    EXPECT_FALSE(core.shutdown_requested.load());
    EXPECT_FALSE(core.running.load());
    EXPECT_FALSE(core.role_started.load());
    EXPECT_FALSE(core.has_fz);
    EXPECT_EQ(core.fz_size, 0u);
    EXPECT_TRUE(core.drain_messages().empty());
}

TEST(RoleHostCore, CapDropsTheNewestUntilTheNextDrain) {
    RoleHostCore core;
    // 70 has to exceed kMaxIncoming for messages to be dropped at all. If the cap is raised to 70
    // or more, this loop must grow with it.
    for (int i = 0; i < 70; ++i)
        core.enqueue_message(numbered(i));
    std::vector<IncomingMessage> first = core.drain_messages();
    ASSERT_EQ(first.size(), RoleHostCore::kMaxIncoming);
    for (size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(first[i].event, "e" + std::to_string(i)); // arrival order, oldest kept
    EXPECT_TRUE(core.drain_messages().empty());
    // The drain above made room, so this message is accepted although earlier ones were dropped.
    core.enqueue_message(numbered(100));
    const auto second = core.drain_messages();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].event, "e100");
}

TEST(RoleHostCore, MessagesAreMovedNotCopied) {
    RoleHostCore core;
    IncomingMessage m;
    m.data.resize(1 << 20);
    // The address must be read before the move. Moving hands the 1 MiB buffer on, so the drained
    // message has the same pointer; a copy at either step would allocate another one.
    const std::byte *payload = m.data.data();
    core.enqueue_message(std::move(m));
    const auto out = core.drain_messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.data(), payload);
}

TEST(RoleHostCore, WaitReturnsAfterItsTimeout) {
    RoleHostCore core;
    const auto t0 = Clock::now();
    core.wait_for_incoming(100);
    const auto waited = Clock::now() - t0;
    // Only an upper bound is checked, because a wait without a predicate may also return early.
    EXPECT_LT(waited, quorvane::test::scaled(std::chrono::milliseconds(1000)));
}

TEST(RoleHostCore, EnqueueAndNotifyWakeAWaiter) {
    RoleHostCore core;
    // Round 0 wakes the waiter with a queued message, round 1 with a bare notify_incoming.
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> woke{false};
        std::thread waiter([&] {
            core.wait_for_incoming(60000);
            woke = true;
        });
        // Keep signalling until the waiter is seen awake: a signal sent before
        // it waits is lost (the wait has no predicate, by design).
        const auto deadline = Clock::now() + quorvane::test::scaled(std::chrono::seconds(20));
        while (!woke && Clock::now() < deadline) {
            if (round == 0)
                core.enqueue_message(numbered(round));
            else
                core.notify_incoming();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waiter.join();
        EXPECT_TRUE(woke.load());
        // The repeated sends of round 0 can leave several messages queued; they are cleared here.
        core.drain_messages();
    }
}

// The pacing sleep: runs to its deadline while the role runs, ends at once
// when the role stops (running cleared, then notify_incoming), whenever the
// stop lands relative to the sleeper's check.
TEST(RoleHostCore, SleepUntilStoppedEndsOnStopOrDeadline) {
    RoleHostCore core;
    core.running = true;
    // False means the deadline passed with the role still running; true means a stop ended the
    // sleep.
    EXPECT_FALSE(core.sleep_until_stopped(Clock::now() + std::chrono::milliseconds(20)));
    core.enqueue_message(numbered(0)); // a message is no stop
    EXPECT_FALSE(core.sleep_until_stopped(Clock::now() + std::chrono::milliseconds(20)));
    for (int round = 0; round < 50; ++round) {
        core.running = true;
        std::atomic<bool> stopped{false};
        std::thread sleeper([&] { stopped = core.sleep_until_stopped(Clock::now() + std::chrono::hours(1)); });
        // Odd rounds give the sleeper 1 ms to begin waiting. Even rounds stop at once, so the stop
        // may land before its first check.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is cleared before the signal. The other way round, a woken sleeper could still
        // read running as true and go back to sleep for the hour.
        core.running = false;
        core.notify_incoming();
        sleeper.join(); // an hour if the wake-up were lost
        EXPECT_TRUE(stopped.load());
    }
    core.running = true;
    // With running true again, shutdown_requested alone must end the sleep. No signal is sent, so
    // the flag has to be seen without one.
    core.shutdown_requested = true;
    EXPECT_TRUE(core.sleep_until_stopped(Clock::now() + std::chrono::hours(1)));
}

TEST(RoleHostCore, ConcurrentProducersAndDrainLoseNothingBelowTheCap) {
    RoleHostCore core;
    constexpr int kPerThread = 2000;
    std::atomic<int> received{0};
    std::atomic<bool> done{false};
    std::thread drainer([&] {
        while (!done) {
            received += static_cast<int>(core.drain_messages().size());
            std::this_thread::yield();
        }
        // This last drain picks up messages queued after the loop's final drain. It misses none,
        // since done is set only after both senders are joined.
        received += static_cast<int>(core.drain_messages().size());
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                core.enqueue_message(numbered(i));
        });
    }
    for (auto &s : senders)
        s.join();
    done = true;
    drainer.join();
    // Drops happen only at the cap; at least what fits is delivered.
    EXPECT_GE(received.load(), static_cast<int>(RoleHostCore::kMaxIncoming));
    // The senders make 2 * 2000 = 4000 calls; a higher total would mean that a message was
    // delivered twice.
    EXPECT_LE(received.load(), 2 * kPerThread);
}

} // namespace
} // namespace quorvane::scripting
