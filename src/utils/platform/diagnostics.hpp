#pragma once
// Where platform code sends its diagnostic lines. The platform layer sits
// below the logger, so it cannot call it: the Logger module installs a sink
// when it starts and removes it when it stops. Without a sink the lines go
// nowhere, just as the logger drops lines while it is not running.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvane::platform {

enum class DiagLevel : int { Debug = 1, Info = 2, Error = 4 };

// Called on whichever thread reports; must not throw.
using DiagnosticSink = void (*)(DiagLevel level, std::string_view text) noexcept;

// nullptr removes the sink. Safe from any thread.
void set_diagnostic_sink(DiagnosticSink sink) noexcept;
bool diagnostic_sink_installed() noexcept;
void emit_diagnostic(DiagLevel level, std::string_view text) noexcept;

// Formats only when a sink is installed; a format failure loses the line.
template <typename... Args>
void diagnose(DiagLevel level, fmt::format_string<Args...> fmt_str, Args &&...args) noexcept {
    if (!diagnostic_sink_installed()) return;
    try {
        emit_diagnostic(level, fmt::format(fmt_str, std::forward<Args>(args)...));
    } catch (...) {
    }
}

} // namespace quorvane::platform
