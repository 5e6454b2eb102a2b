// hub::detail::next_token: unique, non-zero tokens across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "hub/token_counter.hpp"
#include "hub/token_draw.hpp"

namespace quorvane::test {
namespace {

// Tokens from next_token come from one counter shared by the process, so these tests compare draws
// with each other; exact values are expected only where a test passes its own atomic.
TEST(TokenCounter, IncreasesByOneAndIsNeverZero) {
    const uint64_t a = hub::detail::next_token();
    const uint64_t b = hub::detail::next_token();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1); // no other thread of this test draws meanwhile
}

TEST(TokenCounter, FirstValueIsOneAndZeroIsSkippedAfterWrapAround) {
    std::atomic<uint64_t> counter{1};
    EXPECT_EQ(hub::detail::draw_nonzero_token(counter), 1u);
    EXPECT_EQ(hub::detail::draw_nonzero_token(counter), 2u);
    // Unsigned arithmetic wraps, so the step after 2^64 - 1 lands on 0.
    counter = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(hub::detail::draw_nonzero_token(counter), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(hub::detail::draw_nonzero_token(counter), 1u); // 0 drawn and skipped
}

TEST(TokenCounter, UniqueAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 20000;
    // Sized before any thread starts: each thread touches only its own element, so no lock is
    // needed.
    std::vector<std::vector<uint64_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            drawn[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(hub::detail::next_token());
        });
    }
    // Joining makes every thread's writes visible before they are read below.
    for (std::thread &t : threads) t.join();
    std::vector<uint64_t> all;
    for (const auto &d : drawn) {
        EXPECT_TRUE(std::is_sorted(d.begin(), d.end())); // each thread sees them rise
        all.insert(all.end(), d.begin(), d.end());
    }
    // Sorting puts duplicates side by side for adjacent_find and the extremes at front and back.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
    // With 160000 distinct tokens starting at 3, say, the last must be 160002.
    EXPECT_EQ(all.back() - all.front() + 1, all.size()); // no gaps: one counter for all
}

} // namespace
} // namespace quorvane::test
