#include "producer_uid.hpp"

#include <chrono>
#include <cstdio>
#include <random>

namespace quorvane::uid {

namespace {
constexpr std::size_t kMaxTagLength = 8;

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
} // namespace

std::string detail::producer_uid_tag(std::string_view name) {
    std::string tag;
    for (const char ch : name) {
        if (tag.size() >= kMaxTagLength) break;
        const auto c = static_cast<unsigned char>(ch);
        if (is_ascii_letter(c)) {
            tag.push_back(static_cast<char>(c & ~0x20)); // ASCII upper case
        } else if (is_ascii_digit(c)) {
            tag.push_back(ch);
        } else if (!tag.empty() && tag.back() != '-') {
            // Every other byte, each byte of a multi-byte character included,
            // is a separator; separators collapse and never lead the tag.
            tag.push_back('-');
        }
    }
    while (!tag.empty() && tag.back() == '-') tag.pop_back();
    return tag.empty() ? std::string("NODE") : tag;
}

uint32_t detail::random_u32() {
    try {
        std::random_device rd("default");
        if (rd.entropy() > 0) return static_cast<uint32_t>(rd());
    } catch (...) {
        // no usable random source: fall through to the clock
    }
    const auto t = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    return static_cast<uint32_t>(static_cast<uint32_t>(t ^ (t >> 17)) * 2654435761U);
}

std::string generate_producer_uid(std::string_view name) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", detail::random_u32());
    return "PROD-" + detail::producer_uid_tag(name) + "-" + hex;
}

} // namespace quorvane::uid
