#pragma once
// Which ROUTER peers have left, from the ROUTER's monitor, before a send to
// them finds out: each message's connection is known by its descriptor
// (ZMQ_SRCFD), and a monitor's disconnect of that descriptor names the peer.
//
// Descriptors are reused: connection n on descriptor d is the one after the
// n-th accept on d. A descriptor serves one connection at a time and ZeroMQ
// reports a disconnect before it closes the descriptor, so a disconnect of d
// is of the last connection accepted on d before it in the event stream: it
// takes that number. (Not a count of disconnects: some connections end with
// none reported, seen with hundreds of clients connecting at once, and a count
// then named no later connection of d.) The events are read before each message is
// recorded, so every accept before the message is counted: its connection is
// at most the last one counted (A). When the last connection counted on d has
// disconnected, the message's connection has too (a message can be read after
// its connection is gone). A message's connection is recorded with A; a later
// disconnect numbered n of d names the peer when A == n. A routing id that
// came since on another descriptor is not named, nor, when d was accepted
// again since, one that a client chose: it may be that client's again on the
// new connection. ZeroMQ's own routing ids (a zero byte first) never come back,
// and number the connections in the order they are made: of two such ids
// heard on one descriptor, the earlier one's connection has ended.
// Anything less certain names no one, and a send to a gone peer still finds it
// (EHOSTUNREACH).
//
// disconnect() ends a peer's connection, which frees what ZeroMQ holds for it,
// only on the socket proven to be that connection's. The socket's identity is
// read when a message names the descriptor, then the events again: no
// disconnect of the descriptor in between means it was still that
// connection's socket (ZeroMQ reports a disconnect before it closes the
// descriptor, and a descriptor is reused only after its close). The shutdown
// goes through a duplicate proven to name that socket (connection_socket.hpp).
// ZeroMQ then sees the end of the stream, drops the peer's pipe and reports
// the disconnect; the client sees its connection end.
//
// Thread: the broker thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "utils/platform.hpp"

namespace quorvane::broker::internal {

class PeerDepartures {
public:
    // Starts the monitor of `router`; before its bind, so that no accept is missed.
    PeerDepartures(zmq::context_t &context, zmq::socket_t &router);
    // A message from `identity` came on descriptor `fd` (negative: unknown).
    void heard_from(std::string_view identity, int fd);
    // The peers certainly gone since the last call.
    std::vector<std::string> take_departed();
    // Called for every accept (true) and disconnect (false) read, in order.
    void set_connection_listener(std::function<void(int fd, bool accepted)> listener) {
        listener_ = std::move(listener);
    }
    // Called for every failed accept read, with its errno.
    void set_accept_failure_listener(std::function<void(int error)> listener) {
        accept_failure_listener_ = std::move(listener);
    }
    // The descriptor of the peer's latest connection while no disconnect of
    // it was read, else -1. It may have been closed and reused since the
    // last events were read: good for reading figures, not for acting on.
    int descriptor_of(const std::string &identity) const;
    // Ends the peer's latest connection; false when it is not proven to be
    // the peer's (nothing is done then).
    bool disconnect(const std::string &identity);

private:
    // Reads every event waiting into the counts.
    void read_events_();
    struct Connection {
        std::string identity;
        uint64_t accept_no = 0;
        platform::FileIdentity socket; // inode 0: not proven
    };
    zmq::socket_t monitor_;
    std::unordered_map<int, uint64_t> accepts_;
    std::unordered_map<int, uint64_t> disconnects_;
    std::unordered_map<int, uint64_t> disconnect_events_; // read, per descriptor
    std::unordered_map<int, Connection> connections_;
    std::unordered_map<std::string, int> last_fd_; // each routing id's latest descriptor
    std::vector<std::pair<int, uint64_t>> disconnects_read_; // (descriptor, number) not matched yet
    std::vector<std::string> gone_;
    std::function<void(int fd, bool accepted)> listener_;
    std::function<void(int error)> accept_failure_listener_;
};

} // namespace quorvane::broker::internal
