/*
 * Hands out nonzero tokens from one counter shared by all threads.
 */
#include "hub/token_counter.hpp"

#include "token_draw.hpp"

namespace quorvane::hub::detail {

namespace {
// Starting at 1 spares the first draw a retry over 0.
std::atomic<uint64_t> g_next_token{1};
} // namespace

uint64_t next_token() noexcept { return draw_nonzero_token(g_next_token); }

} // namespace quorvane::hub::detail
