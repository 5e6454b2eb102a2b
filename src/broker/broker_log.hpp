#pragma once
// Logging shorthand of the broker's sources.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/logging/log_throttle.hpp"

namespace quorvane::broker::internal {

using LogLevel = utils::Logger::Level;

// The line budget of the broker whose loop runs on this thread, set by run()
// for its duration. Peers can make the loop warn once per message, so its
// WARN and ERROR lines are limited per text; other threads are not limited.
inline thread_local utils::LogThrottle *t_line_throttle = nullptr;

// The count of lines of one text that the budget held back.
inline void report_suppressed_lines(std::string_view text, uint64_t count) {
    const auto interval = t_line_throttle != nullptr ? t_line_throttle->interval() : std::chrono::seconds(0);
    utils::Logger::instance().log_fmt<LogLevel::WARN>(
        "Broker: {} more lines like \"{}\" in the last {} s", count, text,
        std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

template <LogLevel L, typename... Args>
void blog(fmt::format_string<Args...> fmt_str, Args &&...args) {
    if constexpr (L == LogLevel::WARN || L == LogLevel::ERROR) {
        if (t_line_throttle != nullptr) {
            // The format text names the cause.
            const fmt::string_view format = fmt_str;
            const std::string_view text(format.data(), format.size());
            const auto admission = t_line_throttle->admit(text);
            if (!admission.write) return;
            if (admission.suppressed != 0) report_suppressed_lines(text, admission.suppressed);
        }
    }
    // Strings in these lines are often a peer's (channel names, uids, types):
    // each is escaped so that none can forge or break a line.
    utils::Logger::instance().log_fmt<L>(fmt::runtime(fmt::string_view(fmt_str)),
                                         format_tools::log_safe(std::forward<Args>(args))...);
}

} // namespace quorvane::broker::internal
