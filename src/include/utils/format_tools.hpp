#pragma once
// Small text helpers shared by the logger, the lifecycle manager and the
// protocol code. Stateless; callable before any module has started.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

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

// `text` with bytes outside printable ASCII (and the backslash) as \xHH. Text
// chosen by a peer (identities, channel names, message types) goes into log
// lines only in this form, so it can neither forge nor break a line.
QUORVANE_API std::string printable(std::string_view text);

// A string argument of a log line, formatted as printable() gives it.
struct LogText {
    std::string_view text;
};

// Wraps string arguments in LogText and passes everything else unchanged.
template <typename T> decltype(auto) log_safe(T &&arg) {
    using D = std::decay_t<T>;
    if constexpr (std::is_pointer_v<std::remove_reference_t<T>> && std::is_convertible_v<const D &, std::string_view>) {
        return LogText{arg != nullptr ? std::string_view(arg) : std::string_view("(null)")};
    } else if constexpr (std::is_convertible_v<const D &, std::string_view> && !std::is_same_v<D, std::nullptr_t>) {
        return LogText{std::string_view(arg)};
    } else {
        return std::forward<T>(arg);
    }
}

// Windows-only conversions; empty on Linux.
QUORVANE_API std::wstring win32_to_long_path(const std::filesystem::path &path);
QUORVANE_API std::wstring win32_make_unique_suffix();
QUORVANE_API std::wstring s2ws(const std::string &text);
QUORVANE_API std::string ws2s(const std::wstring &text);

} // namespace quorvane::format_tools

template <> struct fmt::formatter<quorvane::format_tools::LogText> : fmt::formatter<std::string_view> {
    template <typename FormatContext> auto format(const quorvane::format_tools::LogText &t, FormatContext &ctx) const {
        const std::string safe = quorvane::format_tools::printable(t.text);
        return fmt::formatter<std::string_view>::format(std::string_view(safe), ctx);
    }
};
