#pragma once
// The library's own fixed waits for the hub's replies (QUORVANE_WAIT_SCALE)
// stretch with the test's scale, as for the programs the tests start; set
// before main, so that roles and scenarios forked later inherit it. A value
// set by hand stays.
#include <stdlib.h>

#include <string>

#include "support/test_timing.hpp"

namespace quorvane::test {

inline const bool kLibraryWaitsScaled =
    ::setenv("QUORVANE_WAIT_SCALE", std::to_string(time_scale()).c_str(), 0) == 0;

} // namespace quorvane::test
