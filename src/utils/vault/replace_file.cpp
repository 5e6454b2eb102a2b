// Atomic small-file replacement: a crash leaves the old file or the new one,
// plus at most a stray temporary that later writes leave alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "utils/vault/replace_file.hpp"

namespace quorvane::utils::detail {

namespace fs = std::filesystem;

namespace {

// Replaces a file by writing a temporary beside it, syncing that and renaming it over the path, so
// a reader sees either the whole old content or the whole new one. replace_file runs the steps in
// that order; the helpers handle partial writes and the folder sync that makes the rename durable.
bool write_bytes_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool fsync_folder(const fs::path &folder) {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const bool ok = ::fsync(dfd) == 0;
    ::close(dfd);
    return ok;
}

} // namespace

ReplaceOutcome replace_file(const fs::path &path, std::string_view bytes, mode_t mode) {
    struct stat lst {};
    // A rename would replace the link itself and leave its target unchanged, so a link is refused
    // up front.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return ReplaceOutcome::CannotCreate;

    std::string tmpl;
    try {
        tmpl = path.string() + ".tmp.XXXXXX";
    } catch (...) {
        return ReplaceOutcome::CannotCreate;
    }
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC); // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) return ReplaceOutcome::CannotCreate;

    const bool written = ::fchmod(fd, mode) == 0 && write_bytes_fully(fd, bytes) && ::fsync(fd) == 0;
    // Kept out of the && chain above so that the descriptor is closed even when an earlier step
    // failed.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ::unlink(tmpl.c_str());
        return ReplaceOutcome::WriteFailed;
    }
    const fs::path parent = path.parent_path();
    // A failure here is reported although the new file already has its final name.
    if (!fsync_folder(parent.empty() ? fs::path(".") : parent)) return ReplaceOutcome::WriteFailed;
    return ReplaceOutcome::Done;
}

} // namespace quorvane::utils::detail
