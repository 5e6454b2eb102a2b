// QUORVANE_WAIT_SCALE: one factor for the fixed waits of a program.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "utils/wait_scale.hpp"

namespace quorvane::platform {

namespace {

constexpr long kMaxWaitScale = 1000;

int parse_wait_scale(const char *text) {
    if (text == nullptr || *text == '\0') return 1;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > kMaxWaitScale) return 1;
    return static_cast<int>(value);
}

} // namespace

int wait_scale() {
    static const int cached = parse_wait_scale(std::getenv("QUORVANE_WAIT_SCALE"));
    return cached;
}

int scaled_wait_ms(int ms) {
    const int64_t scaled = static_cast<int64_t>(ms) * wait_scale();
    if (scaled > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (scaled < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int>(scaled);
}

} // namespace quorvane::platform
