#pragma once
// hub::detail::next_token: process-wide unique, non-zero 64-bit tokens for
// in-process owner words (a lock word holds 0 when free and the holder's
// token otherwise). Any thread; lock-free.
#include <cstdint>

#include "utils/export.hpp"

namespace quorvane::hub::detail {

// 1, 2, 3, ... in call order across all threads; never 0 (the draw after a
// wrap-around to 0 is skipped).
QUORVANE_API uint64_t next_token() noexcept;

} // namespace quorvane::hub::detail
