#pragma once
// What a writer does when its output has no room.
#include <cstdint>

namespace quorvane::hub {

enum class OverflowPolicy : int32_t {
    Block = 0, // wait up to the acquire time-out for room
    Drop = 1,  // fail at once
};

} // namespace quorvane::hub
