#pragma once
// The most connections the ROUTER serves at once: rules acting on the
// ROUTER's connections table (router_connections.hpp), which knows each
// connection from the monitor's accept and disconnect events and proves its
// socket. An accepted connection is counted once its handshake is known
// finished: at its first message, or once it is still open past the
// handshake interval (ZeroMQ closes it by then otherwise; the monitor names
// no descriptor when a handshake succeeds), so sockets that never greet hold
// no place. One counted while the maximum is served is refused: nothing of it
// is handled, its first message is answered with an ERROR naming the limit,
// and the connection is shut down once that answer has left (handed over by
// ZeroMQ and taken by the peer) and the client had the linger to read it, at
// the latest after a longer one; one that says nothing is shut down after a
// grace. ZeroMQ then sees the connection end and closes it.
//
// Acting on a descriptor it does not own: the events are read just before, so
// a connection reported gone is not acted on, and what is done goes through a
// duplicate proven to name the recorded socket (connection_socket.hpp). A
// connection that ended unreported has another socket behind its number, or
// none, and only gives back its place.
//
// Counting: a connection gives back its place when ZeroMQ reports its end
// (a taken-over connection too, once its peer hangs up: libzmq is built here
// with that mended), when it is shut down here, or when its number is
// accepted again; one whose peer hung up before it was counted is not counted.
//
// At the descriptor limit no connection is accepted at all, whatever the
// count: the monitor's failed accepts are logged once per burst with the limit
// and max_connections, since the clients waiting meanwhile are told nothing.
//
// Thread: the broker thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "broker_limits.hpp"
#include "router_connections.hpp"

namespace quorvane::broker::internal {

class ConnectionLimit {
public:
    using Clock = std::chrono::steady_clock;
    struct Timing {
        Clock::duration silent_grace; // a refused connection that sends nothing
        Clock::duration min_linger;   // after the ERROR, before the shut-down
        Clock::duration max_linger;   // after the ERROR, whatever its fate
        Clock::duration burst_gap;    // refusals this far apart start a new log line
        Clock::duration handshaken;   // an accepted connection still open this long has greeted
    };
    // The linger gives a busy client seconds to read its refusal: a ZeroMQ
    // client that does not reconnect drops what it had not read when its
    // connection ends, and one paused for a second or two (a loaded machine,
    // a collector) lost the ERROR that its kernel had long acknowledged.
    // A second past ZeroMQ's handshake interval: its close of a connection
    // that did not greet is read before the connection would be counted.
    static constexpr Timing kTiming{std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(7),
                                    std::chrono::seconds(5), kHandshakeInterval + std::chrono::seconds(1)};

    // Takes the failed accepts `connections` reads.
    ConnectionLimit(RouterConnections &connections, std::size_t max_connections, Timing timing = kTiming);
    ~ConnectionLimit() { connections_.set_accept_failure_listener({}); }
    ConnectionLimit(const ConnectionLimit &) = delete;
    ConnectionLimit &operator=(const ConnectionLimit &) = delete;

    enum class Verdict {
        Serve,  // within the limit, or not a counted connection
        Refuse, // the first message of a refused connection: answer with refusal_text()
        Drop,   // a later one: drop it unanswered
    };
    // For a message read on descriptor `fd` (negative: unknown) from `identity`,
    // the events read just before.
    Verdict judge(int fd, std::string_view identity);
    // Reads the events, counts the connections past the handshake interval,
    // then shuts down the refused connections that are due. `answer_left(identity)` tells
    // whether the ERROR was handed over by ZeroMQ.
    void close_due(const std::function<bool(const std::string &identity)> &answer_left);

    std::string refusal_text() const;

private:
    // Events of one kind in bursts: one that comes `gap` or more after the
    // last starts a new burst.
    struct Burst {
        Clock::time_point last{};
        uint64_t count = 0;
        // When this event starts a burst: how many the burst before had.
        std::optional<uint64_t> note(Clock::time_point now, Clock::duration gap);
    };
    using Connection = RouterConnections::Connection;
    // A failed accept, with its errno.
    void accept_failed_(int error);
    // Whether the connection on `fd` is still the recorded one and its peer
    // has not hung up; `sending`: whether its kernel still holds bytes to send.
    bool still_there_(int fd, const Connection &c, bool *sending) const;
    void note_refusal_(Clock::time_point now);
    // Counts the uncounted connection on `fd`: served, or refused at the maximum.
    void count_(int fd, Clock::time_point now);
    // Counts the connections accepted at least `handshaken` ago.
    void count_handshaken_(Clock::time_point now);

    RouterConnections &connections_;
    std::size_t max_;
    Timing timing_;
    Burst refusals_;
    Burst failed_accepts_;
};

} // namespace quorvane::broker::internal
