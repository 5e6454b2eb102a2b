#pragma once
// The ROUTER's connections, one record per live descriptor, read from the
// ROUTER's monitor: the one table in which a connection is accepted, proven,
// counted against max_connections and given back. The departures
// (peer_departures.hpp: which peer left, ending a peer's connection) and the
// connection limit (connection_limit.hpp: count, refuse, linger, shut down)
// are rules acting on it.
//
// Descriptors are reused: a descriptor serves one connection at a time, and
// ZeroMQ reports a disconnect before it closes the descriptor, so a
// disconnect of d is of the connection accepted on d last before it in the
// event stream. Connections are numbered in the order their accepts are read.
// Should a connection end with no disconnect reported, an accept on its
// descriptor still has a record: that record's connection has ended.
//
// Proven: a connection's socket (device and inode) is read once, when its
// accept is read; the events are then read on until none waits. A disconnect
// of the descriptor sent before that read is read in the same pass and ends
// the record, so a record still live after the pass names its own socket.
// What is done to it goes through a duplicate proven to name that socket
// (connection_socket.hpp).
//
//   accept read ──> Uncounted ──count──> Served ──give back──> Released
//                        │                  Refused ─────────────┘
//                        └──────────────── give back ────────────┘
//   disconnect read, or another accept on its descriptor: the record ends
//   (its place, if it held one, is given back) and is listed as ended.
//
// Thread: the broker thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "utils/platform.hpp"

namespace quorvane::broker::internal {

class RouterConnections {
public:
    using Clock = std::chrono::steady_clock;
    enum class Place {
        Uncounted, // its handshake not yet known finished
        Served,    // holds a place within max_connections
        Refused,   // holds a place past max_connections
        Released,  // holds no place: gone unreported, hung up, or shut down
    };
    struct Connection {
        uint64_t accept_no = 0;        // the n-th accept read, over all descriptors
        platform::FileIdentity socket; // inode 0: closed before its accept was read
        std::string routing_id;        // last heard on it; empty: none yet
        Place place = Place::Uncounted;
        bool refused = false;      // counted past max_connections (kept once released)
        bool told = false;         // its refusal was sent
        std::string told_to;       // the routing id its refusal was sent to
        Clock::time_point since{}; // accepted, counted, or told
    };
    // A connection whose record ended, with the routing id last heard on it.
    struct Ended {
        int fd = -1;
        uint64_t accept_no = 0;
        std::string routing_id;
    };

    // Starts the monitor of `router`; before its bind, so that no accept is missed.
    RouterConnections(zmq::context_t &context, zmq::socket_t &router);

    // Reads every event waiting into the table. Every look at the table
    // follows one, so that no record acted on is of a connection reported gone.
    void read_events();
    // Called for every failed accept read, with its errno.
    void set_accept_failure_listener(std::function<void(int error)> listener) {
        accept_failure_listener_ = std::move(listener);
    }

    // The live connection on `fd`; nullptr when none.
    Connection *find(int fd);
    const Connection *find(int fd) const;
    // Whether an accept on `fd` was ever read.
    bool ever_accepted(int fd) const { return latest_accept_.count(fd) != 0; }
    // Whether `fd` was accepted since the connection numbered `accept_no` on it.
    bool accepted_since(int fd, uint64_t accept_no) const;
    // The records of connections heard from that ended since the last
    // call, in the order they ended.
    std::vector<Ended> take_ended();

    // Counts the uncounted connection on `fd`: Served, or Refused when `refused`.
    void count(int fd, bool refused, Clock::time_point now);
    // Gives back the place the connection holds; its record stays until
    // ZeroMQ reports its end.
    void give_back(Connection &c);
    std::size_t served() const { return served_; }
    std::size_t refused() const { return refused_; }
    // Uncounted connections, in accept order: the oldest one's descriptor,
    // or -1 when none (connections no longer uncounted are dropped first).
    int oldest_uncounted();
    void pop_oldest_uncounted() { uncounted_.pop_front(); }

    // Runs `visit` on every live connection; it may give back the place of
    // the one it is given (a place changes only through count and give_back).
    void for_each(const std::function<void(int fd, Connection &c)> &visit);

private:
    void accepted_(int fd);
    void end_(int fd);

    zmq::socket_t monitor_;
    std::unordered_map<int, Connection> connections_;
    std::unordered_map<int, uint64_t> latest_accept_; // per descriptor ever accepted
    std::deque<std::pair<int, uint64_t>> uncounted_;  // (descriptor, accept_no), in accept order
    std::vector<Ended> ended_;
    uint64_t accepts_ = 0;
    std::size_t served_ = 0;
    std::size_t refused_ = 0;
    std::function<void(int error)> accept_failure_listener_;
};

} // namespace quorvane::broker::internal
