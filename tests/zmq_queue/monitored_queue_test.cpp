// hub::MonitoredQueue: drop-oldest bound, unbounded depth, send errors from
// throwing and failing senders, and pushers racing one drainer.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/monitored_queue.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test::zmq {
namespace {

using hub::MonitoredQueue;
using hub::PendingCtrlSend;

// Checks MonitoredQueue's contents together with its counters, first on one thread and then with
// four pushers against one drainer. drain passes entries to a callback by reference, oldest first,
// and removes them whether the send worked or not, so the tests record what the callback saw and
// compare it with size, dropped and send_errors.
PendingCtrlSend entry(const std::string &type) { return PendingCtrlSend{"consumer-1", type, {}, false}; }

std::vector<std::string> drain_types(MonitoredQueue<PendingCtrlSend> &q) {
    std::vector<std::string> seen;
    q.drain([&](PendingCtrlSend &e) { seen.push_back(e.type); });
    return seen;
}

TEST(MonitoredQueue, FullQueueDropsTheOldest) {
    MonitoredQueue<PendingCtrlSend> q(2);
    q.push(entry("a"));
    q.push(entry("b"));
    q.push(entry("c"));
    EXPECT_EQ(q.dropped(), 1U);
    // pushed counts dropped entries too: 3 pushed = 1 dropped + 2 held.
    EXPECT_EQ(q.pushed(), 3U);
    EXPECT_EQ(q.size(), 2U);
    EXPECT_EQ(drain_types(q), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(q.size(), 0U);
    EXPECT_EQ(q.send_errors(), 0U);
}

TEST(MonitoredQueue, DepthZeroNeverDrops) {
    MonitoredQueue<int> q(0);
    for (int i = 0; i < 10000; ++i) q.push(i);
    EXPECT_EQ(q.dropped(), 0U);
    EXPECT_EQ(q.size(), 10000U);
    // Only an explicit 0 lifts the bound; a default-constructed queue holds 256.
    EXPECT_EQ(MonitoredQueue<int>().max_depth(), 256U);
}

TEST(MonitoredQueue, ThrowingOrFailingSendsAreCountedAndRemoved) {
    MonitoredQueue<PendingCtrlSend> q;
    q.push(entry("first"));
    q.push(entry("second"));
    std::vector<std::string> seen;
    // A drain pass has a time budget; on a slow machine the rest waits for the next.
    quorvane::test::eventually(
        [&] {
            q.drain([&](PendingCtrlSend &e) {
                seen.push_back(e.type);
                // Thrown after the entry is recorded. The exception must stay inside drain, and
                // "first" must not be tried again, or it would appear twice in seen.
                if (e.type == "first") throw std::runtime_error("socket gone");
            });
            return q.size() == 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(0));
    EXPECT_EQ(q.send_errors(), 1U);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(q.size(), 0U);

    // A sender that reports failure by returning false counts the same.
    q.push(entry("x"));
    q.push(entry("y"));
    quorvane::test::eventually(
        [&] {
            q.drain([](PendingCtrlSend &e) { return e.type == "y"; });
            return q.size() == 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(0));
    // The counter runs on across drains: 1 from the throw above, 1 from the false for "x".
    EXPECT_EQ(q.send_errors(), 2U);
    EXPECT_EQ(q.size(), 0U);
}

TEST(MonitoredQueue, PushersRaceOneDrainer) {
    MonitoredQueue<uint64_t> q(64);
    constexpr int kPushers = 4;
    constexpr uint64_t kEach = 20000;
    std::atomic<int> done{0};
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
            // The pusher goes in the high 32 bits and its index in the low ones, so take can split
            // them again.
            for (uint64_t i = 0; i < kEach; ++i) q.push(static_cast<uint64_t>(p) << 32 | i);
            done.fetch_add(1);
        });
    }
    uint64_t drained = 0;
    // Holds the last index plus one, so 0 means nothing seen yet. Gaps from drops are allowed:
    // after index 3 (stored as 4), index 7 passes as 8 > 4, but a second 3 fails.
    uint64_t last[kPushers] = {};
    bool ordered = true;
    const auto take = [&](uint64_t &v) {
        const auto p = static_cast<size_t>(v >> 32);
        const uint64_t i = v & 0xffffffffU;
        ordered = ordered && (last[p] == 0 || i + 1 > last[p]);
        last[p] = i + 1;
        ++drained;
    };
    while (done.load() < kPushers) q.drain(take);
    for (auto &t : pushers) t.join();
    // Entries pushed after the last pass looked, but before done reached 4, are still queued;
    // without this drain the sum below would fall short.
    q.drain(take);
    EXPECT_TRUE(ordered); // each pusher's entries come out in its order
    EXPECT_EQ(q.pushed(), kPushers * kEach);
    // How many are dropped depends on scheduling, so only the sum, 80000, is fixed.
    EXPECT_EQ(drained + q.dropped(), kPushers * kEach);
    EXPECT_EQ(q.send_errors(), 0U);
}

} // namespace
} // namespace quorvane::test::zmq
