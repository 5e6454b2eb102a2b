// A Logger that drops every line, for fuzz targets: the real one needs
// std::source_location, which clang 14 does not give libstdc++ 12, and
// logging is not what a target tests. Only the members the logging macros
// and log_fmt reach are defined; should_log is false, so no line is built.
#include <new>
#include <string>

#include "utils/logger.hpp"

namespace quorvane::utils {

Logger &Logger::instance() {
    // Never constructed or read: every member defined here ignores it.
    alignas(Logger) static unsigned char storage[sizeof(Logger)];
    return *std::launder(reinterpret_cast<Logger *>(storage));
}

bool Logger::should_log(Level) const noexcept { return false; }
bool Logger::enqueue_log(Level, MemoryBuffer &&) noexcept { return false; }
bool Logger::enqueue_log(Level, std::string &&) noexcept { return false; }

} // namespace quorvane::utils
