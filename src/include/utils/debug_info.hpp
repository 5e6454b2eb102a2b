#pragma once
// Last-resort diagnostics: stack traces and fatal panics. Both write straight
// to stderr and never touch the logger, because they run when the rest of the
// process may already be unusable (queued log lines are lost on a panic).
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "utils/export.hpp"
#include "utils/format_tools.hpp"

// "file:line:function" of a source location; file reduced to its last path
// component. A default-constructed location gives ":0:".
inline std::string SRCLOC_TO_STR(const std::source_location &loc) {
    return fmt::format("{}:{}:{}", quorvane::format_tools::filename_only(loc.file_name()), loc.line(),
                       loc.function_name());
}

namespace quorvane::debug {

// Prints the calling thread's stack (at most 200 frames, innermost first) to
// stderr. With use_external_tools the frames are also resolved to functions
// and source lines by running addr2line once per module. Never throws; no
// locks, so concurrent traces interleave piece by piece.
QUORVANE_API void print_stack_trace(bool use_external_tools);

// Ends the process on a broken invariant: "[PANIC] <location> -- <message>",
// a full stack trace, then abort() (no destructors, no logger flush).
// No inlining or IPA clones (clones are local symbols dladdr cannot name), so
// the trace shows the panic frame right above the printer.
template <typename... Args>
[[noreturn, gnu::noipa]] void panic(std::source_location loc, fmt::format_string<Args...> fmt_str, Args &&...args) {
    try {
        const std::string message = fmt::format(fmt_str, std::forward<Args>(args)...);
        const std::string where = SRCLOC_TO_STR(loc);
        fmt::print(stderr, "[PANIC] {} -- {}\n", where, message);
    } catch (const fmt::format_error &e) {
        try {
            fmt::print(stderr, "[PANIC] {} -- FATAL FORMAT ERROR WHEN PANIC fmt_str['{}']\n[PANIC]  Exception: '{}'\n",
                       SRCLOC_TO_STR(loc), fmt::string_view(fmt_str), e.what());
        } catch (...) {
        }
        std::fflush(stderr);
    } catch (...) {
        try {
            fmt::print(stderr, "[PANIC] {} -- FATAL UNKNOWN EXCEPTION DURING PANIC: fmt_str['{}']\n",
                       SRCLOC_TO_STR(loc), fmt::string_view(fmt_str));
        } catch (...) {
        }
        std::fflush(stderr);
    }
    print_stack_trace(true);
    std::abort();
}

} // namespace quorvane::debug
