#pragma once
// Logging shorthand of the broker's sources.
#include <utility>

#include "utils/logger.hpp"

namespace quorvane::broker::internal {

using LogLevel = utils::Logger::Level;

template <LogLevel L, typename... Args>
void blog(fmt::format_string<Args...> fmt_str, Args &&...args) {
    utils::Logger::instance().log_fmt<L>(fmt_str, std::forward<Args>(args)...);
}

} // namespace quorvane::broker::internal
