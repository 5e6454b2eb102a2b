/*
 * Replaces a file by filling a temporary beside it and renaming that over the path. Control runs
 * straight down through the steps, and the first one that fails ends the call with its step and
 * errno in the result. Failures up to the rename go through discard, later ones through fail
 * alone, because by then the temporary's name is gone.
 */
#include "utils/platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kRenameAttempts = 5;
constexpr auto kRenameRetryPause = std::chrono::milliseconds(100);

bool is_transient_rename_error(int e) { return e == EINTR || e == EBUSY || e == ETXTBSY; }

// write may take fewer bytes than offered, so the view shrinks by what was accepted until nothing
// is left. On false, errno holds the reason.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

ReplaceResult replace_file(const fs::path &path, std::string_view bytes, mode_t mode,
                           const std::function<void(int error)> &on_rename_retry) noexcept {
    ReplaceResult result;
    const auto fail = [&result](ReplaceStep step, int error) {
        result.failed = step;
        result.error = error;
        return result;
    };

    struct stat lst {};
    // A failed lstat is no error here: a path that does not exist yet is simply created by the
    // rename.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return fail(ReplaceStep::SymbolicLink, EPERM);

    try {
        // Same folder as the target, since rename cannot cross filesystems. mkostemp overwrites
        // the six X in place, so the result then holds the real name.
        result.temporary = path.string() + ".tmp.XXXXXX";
    } catch (...) {
        return fail(ReplaceStep::CreateTemporary, ENOMEM);
    }
    const int fd = ::mkostemp(result.temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(ReplaceStep::CreateTemporary, errno);

    // Until the rename the temporary is ours to remove; errno of the failed
    // step survives the clean-up.
    const auto discard = [&](ReplaceStep step, int error, bool close_fd) {
        if (close_fd) ::close(fd);
        ::unlink(result.temporary.c_str());
        return fail(step, error);
    };
    // mkostemp creates the file as 0600; fchmod sets the requested mode exactly, without the
    // umask.
    if (::fchmod(fd, mode) != 0) return discard(ReplaceStep::SetMode, errno, true);
    if (!write_all(fd, bytes)) return discard(ReplaceStep::Write, errno, true);
    if (::fsync(fd) != 0) return discard(ReplaceStep::SyncFile, errno, true);
    // Linux releases the descriptor even when close reports an error, so discard must not close it
    // again: the number may already belong to another thread's file.
    if (::close(fd) != 0) return discard(ReplaceStep::Close, errno, false);

    for (int attempt = 1;; ++attempt) {
        if (::rename(result.temporary.c_str(), path.c_str()) == 0) break;
        const int e = errno;
        if (is_transient_rename_error(e)) {
            if (on_rename_retry) {
                try {
                    on_rename_retry(e);
                } catch (...) {
                }
            }
            std::this_thread::sleep_for(kRenameRetryPause);
            // Attempts 1 to 4 loop after a transient error; the fifth, or any other error, falls
            // through to discard.
            if (attempt < kRenameAttempts) continue;
        }
        return discard(ReplaceStep::Rename, e, false);
    }

    // The new content is in place; a failed folder flush only leaves its
    // durability unconfirmed, and is reported as a failure all the same.
    const fs::path parent = path.parent_path();
    const int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(ReplaceStep::OpenFolder, errno);
    const bool synced = ::fsync(dfd) == 0;
    const int sync_error = errno;
    ::close(dfd);
    if (!synced) return fail(ReplaceStep::SyncFolder, sync_error);
    return result;
}

} // namespace quorvane::platform
