#pragma once
// A ROUTER connection's socket, acted on through a descriptor number that
// libzmq owns: libzmq may close the number and accept another connection on
// it at any time. The socket is recorded by its identity (device and inode)
// while it is known to be the connection's, and acted on only through a
// duplicate proven to name it still: the duplicate is the hub's own, so a
// close and reuse of the number after the check cannot turn the action on
// another connection.
//
// Thread: any; no state.
#include <functional>
#include <optional>

#include "utils/platform.hpp"

namespace quorvane::broker::internal {

// The socket `fd` names now; nullopt when it is closed or not a socket.
std::optional<platform::FileIdentity> socket_identity(int fd);

enum class SocketProof {
    Same,    // still the recorded socket: `use` ran on the duplicate
    Other,   // closed, or another file behind the number
    Unknown, // no descriptor left to make the duplicate with
};
// Duplicates `fd` and, when the duplicate names `recorded`, runs `use` on it.
SocketProof with_recorded_socket(int fd, const platform::FileIdentity &recorded,
                                 const std::function<void(int own)> &use);
// Ends the recorded socket's connection both ways; false when `fd` is not
// proven to name it (nothing is done then). libzmq then sees the end of the
// stream and closes it.
bool shut_down_recorded_socket(int fd, const platform::FileIdentity &recorded);

} // namespace quorvane::broker::internal
