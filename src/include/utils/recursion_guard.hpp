#pragma once
// Same-thread re-entry detection. An object guards an operation with itself as
// key; a callback that re-enters the object on the same thread (typically
// while a non-recursive lock is held) sees is_recursing() and refuses instead
// of deadlocking. Thread-local, lock-free, allocation-free.
//
// Usage:
//   if (RecursionGuard::is_recursing(this)) return refusal;
//   RecursionGuard guard(this);   // lives exactly as long as the operation
#include <cstddef>
#include <source_location>

#include "utils/debug_info.hpp"
#include "utils/export.hpp"

namespace quorvane::basics {

inline constexpr size_t kMaxRecursionDepth = 64;

// One per thread, zero-filled at thread start. Keys are compared, never
// dereferenced; the same key may appear more than once.
struct RecursionStack {
    const void *keys[kMaxRecursionDepth];
    size_t depth;
};

// The calling thread's stack. Out of line on purpose: an inline thread_local
// would exist once in the library and once in every program that includes
// this header (inline functions are hidden in the library).
QUORVANE_API RecursionStack &get_recursion_stack();

[[noreturn]] inline void recursion_guard_panic() {
    debug::panic(std::source_location::current(), "RecursionGuard: max recursion depth ({}) exceeded.",
                 kMaxRecursionDepth);
}

class RecursionGuard {
public:
    explicit RecursionGuard(const void *key) : key_(key) {
        if (key_ == nullptr) return;
        auto &st = get_recursion_stack();
        if (st.depth > kMaxRecursionDepth - 1) recursion_guard_panic();
        st.keys[st.depth] = key_;
        ++st.depth;
    }

    ~RecursionGuard() {
        if (key_ == nullptr) return;
        auto &st = get_recursion_stack();
        if (st.depth == 0) return;
        if (st.keys[st.depth - 1] == key_) { // common path: reverse order of creation
            --st.depth;
            return;
        }
        for (size_t i = 0; i < st.depth; ++i) {
            if (st.keys[i] != key_) continue;
            for (size_t j = i + 1; j < st.depth; ++j) st.keys[j - 1] = st.keys[j];
            --st.depth;
            return;
        }
    }

    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;

    // Whether `key` is on the calling thread's stack.
    static bool is_recursing(const void *key) {
        const auto &st = get_recursion_stack();
        if (st.depth == 0) return false;
        if (st.keys[st.depth - 1] == key) return true;
        for (size_t i = 0; i < st.depth; ++i) {
            if (st.keys[i] == key) return true;
        }
        return false;
    }

private:
    const void *key_;
};

} // namespace quorvane::basics
