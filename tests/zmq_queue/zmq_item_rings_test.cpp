// The item rings between a ZmqQueue's caller and its thread, driven by two
// real threads: nothing lost, repeated or reordered, and a full reader ring
// drops exactly its oldest entries, also while the reader takes at the same
// time (the two sides then race for the same entry).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "hub/endpoints/zmq_item_rings.hpp"

namespace quorvane::test {
namespace {

using hub::detail::ItemBuffer;
using hub::detail::LatestRing;
using hub::detail::SendRing;

uint64_t value_of(const ItemBuffer &b) {
    uint64_t v = 0;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
}

void set_value(ItemBuffer &b, uint64_t v) { std::memcpy(b.data(), &v, sizeof v); }

TEST(ZmqItemRings, SendRingHandsOverEveryItemInOrder) {
    constexpr uint64_t kItems = 200'000;
    SendRing ring;
    ring.init(8, sizeof(uint64_t));
    std::thread sender([&] {
        uint64_t expected = 0;
        while (expected < kItems) {
            const size_t n = ring.count();
            for (size_t i = 0; i < n; ++i) {
                uint64_t v = 0;
                std::memcpy(&v, ring.peek(i), sizeof v);
                EXPECT_EQ(v, expected) << "at " << i << " of " << n; // goes on: the writer waits for room
                ++expected;
            }
            ring.give_back(n);
        }
    });
    ItemBuffer buf(sizeof(uint64_t));
    for (uint64_t v = 0; v < kItems;) {
        if (!ring.has_room()) continue;
        set_value(buf, v++);
        ring.push(buf);
    }
    sender.join();
    EXPECT_EQ(ring.count(), 0u);
}

// Giving back more entries than were pushed would wrap the occupancy: a
// debug build stops at the precondition.
TEST(ZmqItemRings, SendRingRefusesToGiveBackMoreThanItHolds) {
    SendRing ring;
    ring.init(4, sizeof(uint64_t));
    ItemBuffer buf(sizeof(uint64_t));
    ring.push(buf);
    ring.give_back(1);
    EXPECT_DEBUG_DEATH(ring.give_back(1), "give_back|n <= ");
}

// The send thread may count entries with count() instead of pending(): after
// it gives them all back, pending() must not report one that is gone (a send
// thread would spin on it), and must still see the next push.
TEST(ZmqItemRings, SendRingPendingAgreesWithCountAfterGiveBack) {
    SendRing ring;
    ring.init(4, sizeof(uint64_t));
    ItemBuffer buf(sizeof(uint64_t));
    for (size_t round = 1; round <= 3; ++round) {
        for (size_t i = 0; i < round; ++i) ring.push(buf);
        ASSERT_EQ(ring.count(), round);
        ring.give_back(ring.count());
        EXPECT_EQ(ring.count(), 0u) << "round " << round;
        EXPECT_FALSE(ring.pending()) << "round " << round;
    }
    ring.push(buf);
    EXPECT_TRUE(ring.pending());
    ring.give_back(1);
    EXPECT_FALSE(ring.pending());
}

// Depth 1 and 2 included: the smallest rings are where a free entry and a
// full one are easiest to confuse.
class LatestRingDepth : public ::testing::TestWithParam<size_t> {};

TEST_P(LatestRingDepth, ReaderGetsIncreasingItemsAndDropsAddUp) {
    constexpr uint64_t kItems = 200'000;
    LatestRing ring;
    ring.init(GetParam(), sizeof(uint64_t));
    std::atomic<bool> done{false};
    uint64_t taken = 0;
    std::thread reader([&] {
        ItemBuffer out(sizeof(uint64_t));
        uint64_t last = 0;
        bool first = true;
        for (;;) {
            const bool finished = done.load();
            if (ring.pop(out)) {
                const uint64_t v = value_of(out);
                ASSERT_TRUE(first || v > last) << v << " after " << last;
                last = v;
                first = false;
                ++taken;
            } else if (finished) {
                return;
            }
        }
    });
    ItemBuffer buf(sizeof(uint64_t));
    uint64_t dropped = 0;
    for (uint64_t v = 0; v < kItems; ++v) {
        set_value(buf, v);
        if (ring.push(buf)) ++dropped;
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(taken + dropped, kItems);
    EXPECT_EQ(ring.count(), 0u);
}

TEST_P(LatestRingDepth, WithoutReaderTheNewestStay) {
    LatestRing ring;
    const size_t depth = GetParam();
    ring.init(depth, sizeof(uint64_t));
    ItemBuffer buf(sizeof(uint64_t));
    uint64_t dropped = 0;
    for (uint64_t v = 0; v < 100; ++v) {
        ASSERT_EQ(ring.full(), v >= depth) << v; // the next push drops exactly when full
        set_value(buf, v);
        if (ring.push(buf)) ++dropped;
    }
    EXPECT_EQ(dropped, 100 - depth);
    ItemBuffer out(sizeof(uint64_t));
    for (uint64_t v = 100 - depth; v < 100; ++v) {
        ASSERT_TRUE(ring.pop(out));
        EXPECT_FALSE(ring.full());
        EXPECT_EQ(value_of(out), v);
    }
    EXPECT_FALSE(ring.pop(out));
}

INSTANTIATE_TEST_SUITE_P(Depths, LatestRingDepth, ::testing::Values(1, 2, 3, 64));

} // namespace
} // namespace quorvane::test
