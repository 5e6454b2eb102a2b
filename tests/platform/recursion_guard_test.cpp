/*
 * Checks a per-thread stack of keys that scoped guards fill and empty. Constructing a guard pushes
 * its key, destroying it takes that key out again, and is_recursing searches the calling thread's
 * stack for a key at any depth. The tests read the raw stack next to that query, so a wrong depth
 * or a leftover entry shows even where the query still answers correctly. Overflow ends the
 * process, so that case runs in a child whose signal and output are examined.
 */
#include <signal.h>

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"
#include "utils/recursion_guard.hpp"

using quorvane::basics::get_recursion_stack;
using quorvane::basics::kMaxRecursionDepth;
using quorvane::basics::RecursionGuard;
using quorvane::test::run_in_child;

namespace {
// Only the addresses serve as keys; the values are never read.
int key_a, key_b, key_c;
} // namespace

TEST(RecursionGuard, NestedGuardsAndRelease) {
    ASSERT_EQ(get_recursion_stack().depth, 0u);
    EXPECT_FALSE(RecursionGuard::is_recursing(&key_a));
    {
        RecursionGuard a(&key_a);
        EXPECT_TRUE(RecursionGuard::is_recursing(&key_a));
        EXPECT_FALSE(RecursionGuard::is_recursing(&key_b));
        {
            RecursionGuard b(&key_b);
            EXPECT_TRUE(RecursionGuard::is_recursing(&key_a)); // found below the top
            EXPECT_TRUE(RecursionGuard::is_recursing(&key_b));
            {
                RecursionGuard again(&key_a); // the same key may stand twice
                EXPECT_EQ(get_recursion_stack().depth, 3u);
            }
            EXPECT_TRUE(RecursionGuard::is_recursing(&key_a));
        }
        EXPECT_FALSE(RecursionGuard::is_recursing(&key_b));
    }
    EXPECT_EQ(get_recursion_stack().depth, 0u);
    for (const void *k : {static_cast<const void *>(&key_a), static_cast<const void *>(&key_b),
                          static_cast<const void *>(&key_c), static_cast<const void *>(nullptr)}) {
        EXPECT_FALSE(RecursionGuard::is_recursing(k));
    }
}

TEST(RecursionGuard, NullKeyIsInert) {
    RecursionGuard outer(&key_a);
    {
        RecursionGuard inert(nullptr);
        // The depth of 1 is outer's entry alone. The null guard pushed nothing, so its destructor
        // must not pop anything either, which the checks after the block confirm.
        EXPECT_EQ(get_recursion_stack().depth, 1u);
        EXPECT_FALSE(RecursionGuard::is_recursing(nullptr));
    }
    EXPECT_EQ(get_recursion_stack().depth, 1u);
    EXPECT_TRUE(RecursionGuard::is_recursing(&key_a));
}

TEST(RecursionGuard, OutOfOrderDestructionRemovesOwnKey) {
    auto a = std::make_unique<RecursionGuard>(&key_a);
    auto b = std::make_unique<RecursionGuard>(&key_b);
    auto c = std::make_unique<RecursionGuard>(&key_c);
    b.reset(); // from the middle: the entries above move down
    // A reference, so each later check sees the stack as the latest reset left it.
    auto &st = get_recursion_stack();
    ASSERT_EQ(st.depth, 2u);
    EXPECT_EQ(st.keys[0], &key_a);
    EXPECT_EQ(st.keys[1], &key_c);
    a.reset(); // from the bottom
    ASSERT_EQ(st.depth, 1u);
    EXPECT_EQ(st.keys[0], &key_c);
    EXPECT_FALSE(RecursionGuard::is_recursing(&key_a));
    c.reset();
    EXPECT_EQ(st.depth, 0u);
}

TEST(RecursionGuard, OtherThreadsHaveTheirOwnStack) {
    RecursionGuard held(&key_a);
    // This flag and the depth of 99 start at values the checks below reject, so a thread that
    // never stored its results fails the test.
    bool seen_on_other = true;
    size_t other_depth = 99;
    const void *other_stack = nullptr;
    std::thread([&] {
        seen_on_other = RecursionGuard::is_recursing(&key_a);
        other_depth = get_recursion_stack().depth;
        other_stack = &get_recursion_stack();
        RecursionGuard own(&key_a); // does not touch the first thread's stack
    }).join();
    EXPECT_FALSE(seen_on_other);
    EXPECT_EQ(other_depth, 0u);
    EXPECT_NE(other_stack, &get_recursion_stack());
    EXPECT_EQ(get_recursion_stack().depth, 1u);
}

TEST(RecursionGuard, SixtyFifthGuardPanics) {
    const auto r = run_in_child([] {
        std::vector<std::unique_ptr<RecursionGuard>> guards;
        // Sized once, so the key addresses stay put: indexes 0 to 63 fill the stack and index 64
        // is the one too many.
        std::vector<int> keys(kMaxRecursionDepth + 1);
        for (size_t i = 0; i < kMaxRecursionDepth; ++i) guards.push_back(std::make_unique<RecursionGuard>(&keys[i]));
        if (get_recursion_stack().depth != 64) return 1;
        std::printf("accepted 64\n");
        // An abort does not flush stdio buffers, so without this the line could be missing from
        // the captured output.
        std::fflush(stdout);
        guards.push_back(std::make_unique<RecursionGuard>(&keys[kMaxRecursionDepth]));
        // Reached only if the extra guard was accepted; the parent then sees an exit instead of
        // SIGABRT.
        return 2;
    });
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGABRT);
    // rfind with start 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(r.output.rfind("accepted 64\n[PANIC] recursion_guard.hpp:", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("recursion_guard_panic() -- RecursionGuard: max recursion depth (64) exceeded.\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Stack Trace (most recent call first):"), std::string::npos);
}
