/*
 * take records the socket's path, device and inode right after the bind, and remove compares them
 * again before it unlinks; it forgets the path either way, so a second call does nothing.
 */
#include "hub/endpoints/ipc_socket_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace quorvane::hub {

void IpcSocketFile::take(const std::string &bound_endpoint) {
    constexpr std::string_view kIpc = "ipc://";
    path_.clear();
    // An abstract address ("ipc://@...") has no file.
    if (bound_endpoint.rfind(kIpc, 0) != 0 || bound_endpoint.size() == kIpc.size() ||
        bound_endpoint[kIpc.size()] == '@')
        return;
    const std::string path = bound_endpoint.substr(kIpc.size());
    struct stat st {};
    // lstat does not follow symbolic links, so a link at this path fails the socket test.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

void IpcSocketFile::remove() {
    if (path_.empty()) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
        (void)::unlink(path_.c_str());
    path_.clear();
}

} // namespace quorvane::hub
