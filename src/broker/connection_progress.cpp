#include "connection_progress.hpp"

// The kernel's own tcp_info (glibc's lacks tcpi_bytes_acked); no
// <netinet/tcp.h> here, as the two clash (the file is built alone).
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace quorvane::broker::internal {

std::optional<ConnectionProgress> connection_progress(int fd) {
    if (fd < 0) return std::nullopt;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return std::nullopt;
    if (domain == AF_INET || domain == AF_INET6) {
        tcp_info info{};
        len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
        // Older kernels fill less: without the field there is no byte count.
        if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
        return ConnectionProgress{info.tcpi_bytes_acked, true};
    }
    if (domain == AF_UNIX) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
        return ConnectionProgress{static_cast<uint64_t>(queued), false};
    }
    return std::nullopt;
}

} // namespace quorvane::broker::internal
