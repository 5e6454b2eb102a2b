/*
 * Reads a whole file into a string, provided the path opens as a regular file. The type check runs
 * on the open descriptor that is then read, so a path swapped after the open cannot slip another
 * file past it. A failure yields nullopt and, when ec is given, an errno value in it; success
 * clears ec.
 */
#include "utils/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::platform {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void set_error(std::error_code *ec, int err) {
    if (ec != nullptr) *ec = std::error_code(err, std::generic_category());
}

} // namespace

std::optional<std::string> read_regular_file(const std::filesystem::path &path, std::error_code *ec) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        set_error(ec, errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
        set_error(ec, errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error(ec, EINVAL);
        return std::nullopt;
    }
    std::string bytes;
    try {
        // The size is only a hint to save reallocations: the loop reads to end of file, so a file
        // that grows meanwhile is still taken in.
        bytes.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(file.fd, buf, sizeof buf);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                set_error(ec, errno);
                return std::nullopt;
            }
            bytes.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::exception &) { // bad_alloc, length_error
        set_error(ec, ENOMEM);
        return std::nullopt;
    }
    if (ec != nullptr) ec->clear();
    return bytes;
}

} // namespace quorvane::platform
