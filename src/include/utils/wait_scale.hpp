#pragma once
// QUORVANE_WAIT_SCALE, read once: a whole number from 1 to 1000 that
// multiplies the library's fixed waits for a peer's reply (a broker's
// registration answer, a messenger's stop awaiting its withdrawals'
// answers, a replaced producer's address), for machines so
// loaded that the defaults run out. Unset or empty: 1; invalid: 1, after one
// warning line on stderr.
#include "utils/export.hpp"

namespace quorvane::platform {

QUORVANE_API int wait_scale();
// `ms` times wait_scale(), capped at INT32_MAX.
QUORVANE_API int scaled_wait_ms(int ms);

} // namespace quorvane::platform
