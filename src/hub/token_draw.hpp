#pragma once
// The draw behind hub::detail::next_token, on a counter the caller names, so
// the wrap-around can be checked without 2^64 calls. Internal to the library.
#include <atomic>
#include <cstdint>

namespace quorvane::hub::detail {

inline uint64_t draw_nonzero_token(std::atomic<uint64_t> &counter) noexcept {
    // Relaxed: a token only has to differ from every other one; it orders nothing.
    for (;;) {
        const uint64_t token = counter.fetch_add(1, std::memory_order_relaxed);
        if (token != 0) return token;
    }
}

} // namespace quorvane::hub::detail
