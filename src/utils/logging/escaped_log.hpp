#pragma once
// One log line whose string arguments are escaped (format_tools::log_safe):
// the form of every line that shows text a peer or the broker chose (channel
// names, uids, endpoints, message and field types, packing), so none can
// forge or break a line. The same escaping as the broker's and the
// messenger's shorthands (blog, mlog), for the role side's endpoints.
#include <utility>

#include "utils/format_tools.hpp"
#include "utils/logger.hpp"

namespace quorvane::utils {

template <Logger::Level L, typename... Args>
void log_escaped(fmt::format_string<Args...> fmt_str, Args &&...args) {
    Logger::instance().log_fmt<L>(fmt::runtime(fmt::string_view(fmt_str)),
                                  format_tools::log_safe(std::forward<Args>(args))...);
}

} // namespace quorvane::utils
