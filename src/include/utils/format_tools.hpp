#pragma once
// Small text helpers shared by the logger, the lifecycle manager and the
// protocol code. Stateless; callable before any module has started.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/export.hpp"

namespace quorvane::format_tools {

// UTC "YYYY-MM-DD HH:MM:SS.ffffff", microseconds truncated; never local time.
QUORVANE_API std::string formatted_time(std::chrono::system_clock::time_point t);

QUORVANE_API std::optional<std::string> extract_value_from_string(std::string_view key, char item_sep,
                                                                  std::string_view text, char value_sep);

// The part after the last '/' or '\\'; a view into `path`.
inline std::string_view filename_only(std::string_view path) {
    const auto pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

inline std::string bytes_to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Windows-only conversions; empty on Linux.
QUORVANE_API std::wstring win32_to_long_path(const std::filesystem::path &path);
QUORVANE_API std::wstring win32_make_unique_suffix();
QUORVANE_API std::wstring s2ws(const std::string &text);
QUORVANE_API std::string ws2s(const std::wstring &text);

} // namespace quorvane::format_tools
