/*
 * Converts registration values between their text and in-memory forms: a channel pattern to and
 * from its word, and a schema hash from hex digits to raw bytes. An unrecognised pattern becomes
 * PubSub, whereas malformed hex gives an empty string.
 */
#include "hub/registration_records.hpp"

namespace quorvane::hub {

ChannelPattern channel_pattern_from_str(std::string_view text) {
    if (text == "Pipeline") {
        return ChannelPattern::Pipeline;
    }
    if (text == "Bidir") {
        return ChannelPattern::Bidir;
    }
    return ChannelPattern::PubSub;
}

std::string channel_pattern_to_str(ChannelPattern pattern) {
    switch (pattern) {
    case ChannelPattern::Pipeline:
        return "Pipeline";
    case ChannelPattern::Bidir:
        return "Bidir";
    default:
        return "PubSub";
    }
}

namespace internal {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
} // namespace

std::string hex_decode_schema_hash(std::string_view text) {
    constexpr size_t kHexLength = 64;
    // Requiring exactly 64 digits also keeps text[i + 1] below in range.
    if (text.size() != kHexLength) {
        return {};
    }
    std::string out;
    out.reserve(kHexLength / 2);
    for (size_t i = 0; i < kHexLength; i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return {};
        }
        // The first digit is the high half: '4' and 'f' give (4 << 4) | 15 = 79, the byte 0x4f.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

} // namespace internal
} // namespace quorvane::hub
