/*
 * Records a socket by its file identity and later acts on it through a private duplicate checked
 * against that record.
 */
#include "connection_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::broker::internal {

std::optional<platform::FileIdentity> socket_identity(int fd) {
    platform::FileIdentity id;
    if (!platform::file_identity(fd, id) || !S_ISSOCK(id.mode)) return std::nullopt;
    return id;
}

SocketProof with_recorded_socket(int fd, const platform::FileIdentity &recorded,
                                 const std::function<void(int own)> &use) {
    if (fd < 0) return SocketProof::Other;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Running out of descriptors says nothing about the socket, so it is told apart from a number
    // that is simply closed.
    if (own < 0) return errno == EMFILE || errno == ENFILE ? SocketProof::Unknown : SocketProof::Other;
    const bool same = platform::descriptor_names(own, recorded);
    if (same) use(own);
    ::close(own);
    return same ? SocketProof::Same : SocketProof::Other;
}

bool shut_down_recorded_socket(int fd, const platform::FileIdentity &recorded) {
    // Same tells that the callback ran; the result of shutdown() itself is not looked at.
    return with_recorded_socket(fd, recorded, [](int own) { ::shutdown(own, SHUT_RDWR); }) == SocketProof::Same;
}

} // namespace quorvane::broker::internal
