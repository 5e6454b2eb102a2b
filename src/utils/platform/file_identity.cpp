// What a descriptor number names: a number may be closed and taken by
// another file, or dup2'd over, between the open and any later use.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils/platform.hpp"

namespace quorvane::platform {

bool file_identity(int fd, FileIdentity &out) {
    if (fd < 0) return false;
    // A raw call, outside ThreadSanitizer's descriptor model: a number handed
    // over by a library it does not instrument (libzmq's accepted sockets)
    // reads there as a race with that library's open, which it is not.
    struct stat st {};
    if (::syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) != 0) return false;
    out.dev = static_cast<uint64_t>(st.st_dev);
    out.ino = static_cast<uint64_t>(st.st_ino);
    out.mode = static_cast<uint32_t>(st.st_mode);
    return true;
}

bool descriptor_names(int fd, const FileIdentity &expected) {
    FileIdentity now;
    return expected.ino != 0 && file_identity(fd, now) && now.dev == expected.dev && now.ino == expected.ino;
}

} // namespace quorvane::platform
