#pragma once
// Logging shorthands of the messenger's sources.
#include <exception>
#include <string_view>
#include <utility>

#include "utils/format_tools.hpp"
#include "utils/logger.hpp"

namespace quorvane::hub::internal {

using LogLevel = utils::Logger::Level;

template <LogLevel L, typename... Args>
void mlog(fmt::format_string<Args...> fmt_str, Args &&...args) {
    // Strings in these lines are often a peer's (channel names, uids, types):
    // each is escaped so that none can forge or break a line.
    utils::Logger::instance().log_fmt<L>(fmt::runtime(fmt::string_view(fmt_str)),
                                         format_tools::log_safe(std::forward<Args>(args))...);
}

// Runs a user callback on the worker; an exception is logged at ERROR as
// "Messenger: {name} callback threw: ..." and goes no further.
template <typename Fn, typename... Args>
void invoke_callback(std::string_view name, Fn &fn, Args &&...args) {
    try {
        fn(std::forward<Args>(args)...);
    } catch (const std::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: {} callback threw: {}", name, e.what());
    } catch (...) {
        mlog<LogLevel::ERROR>("Messenger: {} callback threw unknown exception", name);
    }
}

} // namespace quorvane::hub::internal
