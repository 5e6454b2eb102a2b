// Atomic replacement of a JSON file: temporary in the target's folder, fsync,
// target's permission bits, rename over the target, fsync of the folder.
// Readers see the old file or the whole new one; a writer killed at any point
// leaves at most its temporary behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "utils/config/atomic_write_json.hpp"
#include "utils/logger.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;

namespace {

constexpr int kRenameAttempts = 5;

std::string strerror_text(int e) { return std::generic_category().message(e); }

void report_errno(std::error_code *ec, int e) {
    if (ec != nullptr) *ec = std::error_code(e, std::generic_category());
}

bool is_transient_rename_error(int e) { return e == EINTR || e == EBUSY || e == ETXTBSY; }

void pause_before_rename_retry() {
    timespec req{0, 100 * 1000 * 1000};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// The temporary between mkostemp and a successful rename: whatever happens
// before the rename (failure or exception) closes and removes it.
struct PendingTemporary {
    std::string name;
    int fd = -1;
    bool renamed = false;

    ~PendingTemporary() {
        if (fd >= 0) ::close(fd);
        if (!renamed && !name.empty()) ::unlink(name.c_str());
    }
    // Closes and removes now, keeping errno of the failure for the caller.
    void discard() {
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        fd = -1;
        ::unlink(name.c_str());
        name.clear();
        errno = saved;
    }
};

template <typename... Args>
void log_write_failure(fmt::format_string<Args...> fmt_str, Args &&...args) {
    Logger::instance().log_fmt<Logger::Level::ERROR>(fmt_str, std::forward<Args>(args)...);
}

bool write_whole_text(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void write_or_throw(const fs::path &target, const nlohmann::json &document, std::error_code *ec) {
    const fs::path parent = target.parent_path();
    const fs::path dir = parent.empty() ? fs::path(".") : parent;
    const std::string dir_text = dir.string();

    std::error_code dir_ec;
    fs::create_directories(dir, dir_ec);
    if (dir_ec) {
        if (ec != nullptr) *ec = dir_ec;
        log_write_failure("atomic_write_json: create_directories failed for {}: {}", dir_text, dir_ec.message());
        return;
    }

    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        report_errno(ec, EPERM);
        log_write_failure("atomic_write_json: target '{}' is a symbolic link, refusing to write", target.string());
        return;
    }

    std::string tmpl = dir_text + "/" + target.filename().string() + ".tmp.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        report_errno(ec, e);
        log_write_failure("atomic_write_json: mkstemp failed for '{}'. Error: {}", buf.data(), strerror_text(e));
        return;
    }
    PendingTemporary tmp{std::string(buf.data()), fd};

    const std::string text = document.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);

    const auto fail = [&](int e, const char *what, const std::string &subject) {
        tmp.discard();
        report_errno(ec, e);
        log_write_failure("atomic_write_json: {} failed for '{}'. Error: {}", what, subject, strerror_text(e));
    };

    if (!write_whole_text(tmp.fd, text)) return fail(errno, "write", tmp.name);
    if (::fsync(tmp.fd) != 0) return fail(errno, "fsync(file)", tmp.name);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && ::fchmod(tmp.fd, st.st_mode & 07777) != 0)
        return fail(errno, "fchmod", tmp.name);
    const int to_close = tmp.fd;
    tmp.fd = -1;
    if (::close(to_close) != 0) return fail(errno, "close", tmp.name);

    for (int attempt = 1;; ++attempt) {
        if (::rename(tmp.name.c_str(), target.c_str()) == 0) break;
        const int e = errno;
        if (is_transient_rename_error(e)) {
            Logger::instance().log_fmt<Logger::Level::WARN>(
                "atomic_write_json: rename encountered transient error {} for '{}', retrying...", strerror_text(e),
                target.string());
            pause_before_rename_retry();
            if (attempt < kRenameAttempts) continue;
        }
        tmp.discard();
        report_errno(ec, e);
        log_write_failure("atomic_write_json: rename failed for '{}' after retries. Error: {}", target.string(),
                  strerror_text(e));
        return;
    }
    tmp.renamed = true;

    // The new content is in place; a failed folder flush only leaves its
    // durability unconfirmed, and is reported as a failure all the same.
    const int dfd = ::open(dir_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        const int e = errno;
        report_errno(ec, e);
        log_write_failure("atomic_write_json: open(dir) failed for fsync: '{}'. Error: {}", dir_text, strerror_text(e));
        return;
    }
    if (::fsync(dfd) != 0) {
        const int e = errno;
        report_errno(ec, e);
        log_write_failure("atomic_write_json: fsync(dir) failed for '{}'. Error: {}", dir_text, strerror_text(e));
        ::close(dfd);
        return;
    }
    ::close(dfd);
    if (ec != nullptr) *ec = std::error_code(0, std::system_category());
}

} // namespace

void atomic_write_json_posix(const fs::path &target, const nlohmann::json &document, std::error_code *ec) {
    try {
        write_or_throw(target, document, ec);
    } catch (const std::exception &e) {
        report_errno(ec, EIO);
        log_write_failure("atomic_write_json: exception: {}", e.what());
    } catch (...) {
        report_errno(ec, EIO);
        log_write_failure("atomic_write_json: unknown error");
    }
}

} // namespace quorvane::utils
