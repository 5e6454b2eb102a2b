/*
 * Lifts the process's soft descriptor limit towards the hard one and logs what came of it. The
 * raise itself reports through DescriptorLimit and writes nothing; the logging wrapper turns that
 * result into one line, then checks the configured connection count against the figure reached.
 * The wrapper needs the logger running, the raise does not.
 */
#include "descriptor_limit.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/logger.hpp"

namespace quorvane::hub_tool {

namespace {

// The kernel refuses a limit above fs.nr_open even for an unlimited hard
// limit; 1,048,576 is its default when the file cannot be read.
rlim_t kernel_descriptor_cap() {
    constexpr rlim_t kDefaultNrOpen = 1048576;
    // The "e" in the mode makes the descriptor close on exec.
    std::FILE *file = std::fopen("/proc/sys/fs/nr_open", "re");
    if (file == nullptr) return kDefaultNrOpen;
    unsigned long long value = 0;
    const bool read = std::fscanf(file, "%llu", &value) == 1 && value > 0;
    std::fclose(file);
    return read ? static_cast<rlim_t>(value) : kDefaultNrOpen;
}

} // namespace

DescriptorLimit raise_descriptor_limit() {
    DescriptorLimit result;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    // Both figures start out equal, so each return below that changes nothing already reports the
    // limit as it stands.
    result.before = result.after = limit.rlim_cur;
    rlim_t target = limit.rlim_max;
    const rlim_t cap = kernel_descriptor_cap();
    // A hard limit of 524,288 under a cap of 1,048,576 gives 524,288; an unlimited one gives the
    // cap.
    if (target == RLIM_INFINITY || target > cap) target = cap;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return result;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.error = errno;
        return result;
    }
    result.after = target;
    return result;
}

void raise_and_log_descriptor_limit(std::size_t max_connections) {
    const DescriptorLimit limit = raise_descriptor_limit();
    auto &log = utils::Logger::instance();
    if (limit.error == 0) {
        log.log_fmt<utils::Logger::Level::INFO>("quorvane-hub: descriptor limit {} (was {})",
                                                static_cast<unsigned long long>(limit.after),
                                                static_cast<unsigned long long>(limit.before));
    } else {
        log.log_fmt<utils::Logger::Level::WARN>("quorvane-hub: descriptor limit stays {}: {}",
                                                static_cast<unsigned long long>(limit.after), std::strerror(limit.error));
    }
    if (limit.after == RLIM_INFINITY || limit.after >= kDescriptorsBesideConnections + max_connections) return;
    // rlim_t is unsigned, so a limit below the reserve must become 0 instead of wrapping. A limit
    // of 1,024 leaves 960 connections.
    const rlim_t fit = limit.after > kDescriptorsBesideConnections ? limit.after - kDescriptorsBesideConnections : 0;
    log.log_fmt<utils::Logger::Level::WARN>(
        "quorvane-hub: max_connections {} does not fit under the descriptor limit {} (about {} connections fit): "
        "past that, new clients wait unanswered instead of being refused",
        max_connections, static_cast<unsigned long long>(limit.after), static_cast<unsigned long long>(fit));
}

} // namespace quorvane::hub_tool
