#pragma once
// Logging shorthand of the broker's sources.
#include <utility>

#include "utils/format_tools.hpp"
#include "utils/logger.hpp"

namespace quorvane::broker::internal {

using LogLevel = utils::Logger::Level;

template <LogLevel L, typename... Args>
void blog(fmt::format_string<Args...> fmt_str, Args &&...args) {
    // Strings in these lines are often a peer's (channel names, uids, types):
    // each is escaped so that none can forge or break a line.
    utils::Logger::instance().log_fmt<L>(fmt::runtime(fmt::string_view(fmt_str)),
                                         format_tools::log_safe(std::forward<Args>(args))...);
}

} // namespace quorvane::broker::internal
