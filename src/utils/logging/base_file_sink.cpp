#include "utils/logging/base_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorvane::utils {

BaseFileSink::~BaseFileSink() {
    close();
}

void BaseFileSink::open(const std::filesystem::path &p, bool flock_each_write) {
    close();
    path = p;
    use_flock = flock_each_write;
    // No O_CLOEXEC: a child started by the program may keep appending.
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd == -1)
        throw std::system_error(errno, std::generic_category(), "open failed for log file");
}

void BaseFileSink::close() {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
    path.clear();
}

void BaseFileSink::fwrite(const std::string &line) {
    if (fd == -1)
        return;
    if (use_flock)
        (void)::flock(fd, LOCK_EX);
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int saved_errno = errno;
    if (use_flock)
        (void)::flock(fd, LOCK_UN);
    if (n < 0 || static_cast<size_t>(n) < line.size())
        throw std::system_error(saved_errno, std::generic_category(), "Failed to write complete log message to file");
}

void BaseFileSink::fflush() {
    if (fd != -1)
        (void)::fsync(fd);
}

uint64_t BaseFileSink::size() const {
    if (fd == -1)
        return 0;
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

} // namespace quorvane::utils
