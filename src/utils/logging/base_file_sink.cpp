/*
 * Keeps one log file open for appending and recovers it after a loss. open and ensure_open both
 * get their descriptor from open_for_append, which asks the process-wide guard before anything is
 * written. lose_file drops the descriptor but keeps the path, and ensure_open uses that path to
 * reopen. Callers run ensure_open before fwrite, because fwrite silently does nothing without a
 * descriptor. No member is locked here, so calls on one sink must be serialised by its owner.
 */
#include "utils/logging/base_file_sink.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <system_error>

#include "utils/log_file_guard.hpp"

namespace quorvane::utils {

namespace {
constexpr auto kReopenInterval = std::chrono::seconds(1);

LogFileGuard &file_guard() {
    static LogFileGuard guard;
    return guard;
}

// Opens `p` for appending; a file the guard refuses is closed again unwritten
// and the open fails with the guard's text.
int open_for_append(const std::filesystem::path &p) {
    // No O_CLOEXEC: a child started by the program may keep appending.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // After a failed open the guard is not consulted, so errno still holds the cause for the
    // caller.
    if (fd == -1 || !file_guard())
        return fd;
    if (std::optional<std::string> refusal = file_guard()(fd)) {
        ::close(fd);
        throw std::system_error(EPERM, std::generic_category(), *refusal);
    }
    return fd;
}

// Writes all of `text`, or stops at the first error (errno in `error`).
std::size_t append_all(int fd, std::string_view text, int &error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno; EIO gives the caller a real error, and stopping
            // avoids an endless loop.
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}
} // namespace

// Applies to later opens; files already open are not checked again.
void set_log_file_guard(LogFileGuard guard) {
    file_guard() = std::move(guard);
}

FileWriteError::FileWriteError(int error, std::size_t written_bytes)
    : std::system_error(error, std::generic_category(), "Failed to write complete log message to file"),
      written(written_bytes) {}

BaseFileSink::~BaseFileSink() {
    close();
}

// If this fails, lost_ stays false, so ensure_open does not retry the path.
void BaseFileSink::open(const std::filesystem::path &p, bool flock_each_write) {
    close();
    path = p;
    use_flock = flock_each_write;
    fd = open_for_append(p);
    if (fd == -1)
        throw std::system_error(errno, std::generic_category(), "open failed for log file");
}

void BaseFileSink::close() {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
    path.clear();
    lost_ = false;
    outage_reported_ = false;
}

void BaseFileSink::lose_file() {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
    // A repeated call during an outage must not reset the report flag or the retry time.
    if (!lost_) {
        lost_ = true;
        outage_reported_ = false;
        last_attempt_ = std::chrono::steady_clock::now();
    }
}

bool BaseFileSink::ensure_open() {
    if (fd != -1)
        return true;
    if (!lost_)
        return false; // closed on purpose
    const auto now = std::chrono::steady_clock::now();
    int error = 0;
    // The first call after a loss tries at once. Lost at 0 s, a call at 0.1 s tries and throws if
    // it fails, one at 0.5 s returns false, and one at 1.1 s tries again quietly.
    if (now - last_attempt_ >= kReopenInterval || !outage_reported_) {
        last_attempt_ = now;
        try {
            fd = open_for_append(path);
        } catch (const std::system_error &e) {
            if (outage_reported_)
                return false;
            outage_reported_ = true;
            throw std::system_error(e.code(), "log file '" + path.string() + "' refused: " + e.what() +
                                                  "; lines are dropped");
        }
        if (fd != -1) {
            lost_ = false;
            outage_reported_ = false;
            on_reopened();
            return true;
        }
        error = errno;
    }
    if (outage_reported_)
        return false;
    outage_reported_ = true;
    throw std::system_error(error, std::generic_category(),
                            "log file '" + path.string() + "' cannot be opened; lines are dropped until it can");
}

void BaseFileSink::fwrite(std::string_view text) {
    if (fd == -1)
        return;
    if (use_flock)
        (void)::flock(fd, LOCK_EX);
    // O_APPEND: each write lands at the end, even with other writers.
    int error = 0;
    std::size_t done = 0;
    // If the newline cannot be written, torn_ stays set and the whole text counts as unwritten.
    if (!torn_ || append_all(fd, "\n", error) == 1) {
        torn_ = false;
        done = append_all(fd, text, error);
        // For "a\nbc\n" cut after 3 bytes, the last byte written is 'b', so the line is torn; cut
        // after 2 bytes, it is not.
        if (done != 0 && text[done - 1] != '\n')
            torn_ = true;
    }
    if (use_flock)
        (void)::flock(fd, LOCK_UN);
    // Thrown only after the unlock, so a failed write does not keep other processes waiting.
    if (done < text.size())
        throw FileWriteError(error, done);
}

void BaseFileSink::fflush() {
    if (fd != -1)
        (void)::fsync(fd);
}

// Asks the kernel, so bytes appended by other writers count too.
uint64_t BaseFileSink::size() const {
    if (fd == -1)
        return 0;
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace quorvane::utils
