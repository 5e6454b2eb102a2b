#include "utils/platform/diagnostics.hpp"

#include <atomic>

namespace quorvane::platform {

namespace {
// Written by the Logger module's start-up and shut-down, read by any thread.
// The sinks are plain functions that stay valid for the whole process, so a
// reporter that loaded the pointer just before its removal may still call it.
std::atomic<DiagnosticSink> g_sink{nullptr};
} // namespace

void set_diagnostic_sink(DiagnosticSink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

bool diagnostic_sink_installed() noexcept { return g_sink.load(std::memory_order_acquire) != nullptr; }

void emit_diagnostic(DiagLevel level, std::string_view text) noexcept {
    if (const DiagnosticSink sink = g_sink.load(std::memory_order_acquire)) sink(level, text);
}

} // namespace quorvane::platform
