/*
 * Turns times, key-value lists and raw bytes into plain strings, keeping no state between calls.
 * Lookups trim ASCII whitespace around keys and values, and the first matching item wins. The
 * wide-string and long-path functions return empty results whatever they are given.
 */
#include "utils/format_tools.hpp"

#include <ctime>

#include <fmt/format.h>

namespace quorvane::format_tools {

namespace {
constexpr std::string_view kWhitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kWhitespace);
    return s.substr(first, last - first + 1);
}
} // namespace

std::string formatted_time(std::chrono::system_clock::time_point t) {
    // fmt 9 renders system_clock in local time and drops the fraction, so the
    // UTC fields and the truncated microseconds are formatted by hand.
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(us / 1'000'000);
    // Division truncates toward zero, so -1 us gives second 0 and fraction -1; the borrow below
    // makes them -1 and 999999, printed as 1969-12-31 23:59:59.999999.
    auto frac = us % 1'000'000;
    if (frac < 0) { // before the epoch: borrow one second
        frac += 1'000'000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::optional<std::string> extract_value_from_string(std::string_view key, char item_sep, std::string_view text,
                                                     char value_sep) {
    size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(item_sep, pos);
        if (end == std::string_view::npos) end = text.size();
        const auto item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        // Only the first value_sep splits: with '=' the item "a=b=c" has key "a" and value "b=c".
        const auto sep = item.find(value_sep);
        if (sep == std::string_view::npos) continue;
        // The wanted key is compared untrimmed, so one with outer spaces never matches.
        if (trim(item.substr(0, sep)) != key) continue;
        return std::string(trim(item.substr(sep + 1)));
    }
    return std::nullopt;
}

std::wstring win32_to_long_path(const std::filesystem::path &) { return {}; }
std::wstring win32_make_unique_suffix() { return {}; }
std::wstring s2ws(const std::string &) { return {}; }
std::string ws2s(const std::wstring &) { return {}; }

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Escaping the backslash itself, as \x5c, keeps the output unambiguous: \x0a can only
        // stand for a newline byte, never for those four characters in the input.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

} // namespace quorvane::format_tools
