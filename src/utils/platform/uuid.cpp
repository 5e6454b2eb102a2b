// Random version-4 UUIDs (RFC 4122 variant) and their validation.
#include <sodium.h>

#include <cstdio>

#include "utils/platform.hpp"

namespace quorvane::utils {

std::string generate_uuid4() {
    // Idempotent (1 when already started); the result is deliberately ignored.
    [[maybe_unused]] const int started = sodium_init();
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(text, 36);
}

namespace {
// The C-locale isxdigit, independent of whatever locale the program set.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
} // namespace

bool is_valid_uuid4(const std::string &text) {
    if (text.size() != 36) return false;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    if (text[14] != '4') return false;
    switch (text[19]) {
    case '8': case '9': case 'a': case 'b': case 'A': case 'B':
        break;
    default:
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        if (!is_hex_digit(text[i])) return false;
    }
    return true;
}

} // namespace quorvane::utils
