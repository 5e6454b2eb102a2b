/*
 * Finds the running program's path through a symbolic link, whole or cut to its last component,
 * and answers with a fallback name plus a stderr warning when an exception gets in the way.
 */
#include "utils/platform/executable_name.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "utils/platform.hpp"

namespace quorvane::platform {

namespace internal {

std::string read_executable_link(const char *link_path, bool full_path) {
    std::vector<char> buf(4096, '\0');
    ssize_t n = readlink(link_path, buf.data(), buf.size());
    if (n == -1) return "unknown_linux";
    if (static_cast<size_t>(n) == buf.size()) {
        // A full buffer may hold a cut path: read again with twice the room.
        buf.resize(8192, '\0');
        n = readlink(link_path, buf.data(), buf.size());
        if (n == -1) return "unknown_linux";
    }
    std::string path(buf.data(), static_cast<size_t>(n)); // readlink does not terminate
    if (full_path) return path;
    const auto slash = path.find_last_of('/');
    // Keeps what follows the last slash: "/usr/bin/tool" gives "tool", while a target without a
    // slash comes back whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace internal

std::string get_executable_name(bool full_path) {
    try {
        return internal::read_executable_link("/proc/self/exe", full_path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Warning: get_executable_name failed: %s.\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Warning: get_executable_name failed with unknown exception.\n");
    }
    // Reached only after a caught exception; a link that cannot be read gives "unknown_linux"
    // instead.
    return "unknown";
}

} // namespace quorvane::platform
