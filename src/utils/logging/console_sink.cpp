/*
 * Formats each message and prints it in the calling thread, through stdio's stderr.
 */
#include "utils/logging/console_sink.hpp"

#include <cstdio>

namespace quorvane::utils {

void ConsoleSink::write(const LogMessage &msg, bool sync) {
    fmt::print(stderr, "{}", format_logmsg(msg, sync));
}

void ConsoleSink::flush() {
    std::fflush(stderr);
}

} // namespace quorvane::utils
