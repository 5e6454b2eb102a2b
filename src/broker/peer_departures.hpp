#pragma once
// Which ROUTER peers have left, from the ROUTER's monitor, before a send to
// them finds out: each message's connection is known by its descriptor
// (ZMQ_SRCFD), and a monitor's disconnect of that descriptor names the peer.
//
// Descriptors are reused: connection n on descriptor d is the one after the
// n-th accept on d. A message's connection is recorded with the accepts of d
// read so far (a); once every event before it has been read, a disconnect
// numbered n of d names the peer only when a == n and no later accept of d
// was read, which fixes its connection as the n-th. Anything less certain
// names no one, and a send to a gone peer still finds it (EHOSTUNREACH).
//
// Thread: the broker thread only.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

namespace quorvane::broker::internal {

class PeerDepartures {
public:
    // Starts the monitor of `router`; before its bind, so that no accept is missed.
    PeerDepartures(zmq::context_t &context, zmq::socket_t &router);
    // A message from `identity` came on descriptor `fd` (negative: unknown).
    void heard_from(std::string_view identity, int fd);
    // Reads every event waiting; the peers certainly gone since the last call.
    std::vector<std::string> take_departed();

private:
    struct Connection {
        std::string identity;
        uint64_t accept_no = 0;
    };
    zmq::socket_t monitor_;
    std::unordered_map<int, uint64_t> accepts_;
    std::unordered_map<int, uint64_t> disconnects_;
    std::unordered_map<int, Connection> connections_;
};

} // namespace quorvane::broker::internal
