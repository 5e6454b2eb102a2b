// What a descriptor number (or a path) names: a number may be closed and
// taken by another file, or dup2'd over, between the open and any later use.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils/platform.hpp"

namespace quorvane::platform {

namespace {

// A raw call, outside ThreadSanitizer's descriptor model: a number handed
// over by a library it does not instrument (libzmq's accepted sockets) reads
// there as a race with that library's open, which it is not.
bool stat_identity(int dirfd, const char *path, int flags, FileIdentity &out) {
    struct stat st {};
    if (::syscall(SYS_newfstatat, dirfd, path, &st, flags) != 0) return false;
    out.dev = static_cast<uint64_t>(st.st_dev);
    out.ino = static_cast<uint64_t>(st.st_ino);
    out.mode = static_cast<uint32_t>(st.st_mode);
    return true;
}

} // namespace

bool file_identity(int fd, FileIdentity &out) { return fd >= 0 && stat_identity(fd, "", AT_EMPTY_PATH, out); }

bool path_identity(const char *path, FileIdentity &out) {
    return path != nullptr && path[0] != '\0' && stat_identity(AT_FDCWD, path, 0, out);
}

bool descriptor_names(int fd, const FileIdentity &expected) {
    FileIdentity now;
    return expected.ino != 0 && file_identity(fd, now) && now.dev == expected.dev && now.ino == expected.ino;
}

} // namespace quorvane::platform
