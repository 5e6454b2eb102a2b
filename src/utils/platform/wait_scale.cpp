// QUORVANE_WAIT_SCALE: one factor for the fixed waits of a program.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "utils/wait_scale.hpp"

namespace quorvane::platform {

namespace {

constexpr long kMaxWaitScale = 1000;
// Of a value too long to be a scale, the warning shows this much.
constexpr size_t kShownValueBytes = 40;

// One line to stderr with write(2), errors ignored: this layer has no logger,
// and the first read of the scale may come before the program's logger runs.
void warn_invalid(const char *text) {
    std::string line = "QUORVANE_WAIT_SCALE '";
    const size_t len = std::strlen(text);
    for (size_t i = 0; i < len && i < kShownValueBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        line += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (len > kShownValueBytes) line += "...";
    line += "' is not a whole number from 1 to " + std::to_string(kMaxWaitScale) + "; the waits are not scaled\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

int parse_wait_scale(const char *text) {
    if (text == nullptr || *text == '\0') return 1;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < 1 || value > kMaxWaitScale) {
        warn_invalid(text);
        return 1;
    }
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
