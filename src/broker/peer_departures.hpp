#pragma once
// Which ROUTER peers have left, from the ROUTER's connections table
// (router_connections.hpp), before a send to them finds out: each message's
// connection is known by its descriptor (ZMQ_SRCFD), and the end of that
// descriptor's connection names the peer.
//
// The events are read before each message is recorded, so every accept
// before the message is in the table: its connection is at most the one live
// on its descriptor d. When d has no live connection, the message's
// connection has ended too (a message can be read after its connection is
// gone). A message's routing id is recorded on d's live connection; when that
// connection ends, it names the peer. A routing id that came since on another
// descriptor is not named, nor, when d was accepted again since, one that a
// client chose: it may be that client's again on the new connection.
// ZeroMQ's own routing ids (a zero byte first) never come back, and number
// the connections in the order they are made: of two such ids heard on one
// descriptor, the earlier one's connection has ended.
// Anything less certain names no one, and a send to a gone peer still finds it
// (EHOSTUNREACH).
//
// disconnect() ends a peer's connection, which frees what ZeroMQ holds for it,
// only on the socket proven to be that connection's (the table's proof),
// through a duplicate proven to name that socket (connection_socket.hpp).
// ZeroMQ then sees the end of the stream, drops the peer's pipe and reports
// the disconnect; the client sees its connection end.
//
// Thread: the broker thread only.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "router_connections.hpp"

namespace quorvane::broker::internal {

class PeerDepartures {
public:
    explicit PeerDepartures(RouterConnections &connections) : connections_(connections) {}
    // A message from `identity` came on descriptor `fd` (negative: unknown).
    void heard_from(std::string_view identity, int fd);
    // The peers certainly gone since the last call.
    std::vector<std::string> take_departed();
    // The descriptor of the peer's latest connection while it is live in the
    // table, else -1. It may have been closed and reused since the last
    // events were read: good for reading figures, not for acting on.
    int descriptor_of(const std::string &identity) const;
    // Ends the peer's latest connection; false when it is not proven to be
    // the peer's (nothing is done then).
    bool disconnect(const std::string &identity);

private:
    RouterConnections &connections_;
    std::unordered_map<std::string, int> last_fd_; // each routing id's latest descriptor
    std::vector<std::string> gone_;
};

} // namespace quorvane::broker::internal
