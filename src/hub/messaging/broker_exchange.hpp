#pragma once
// Sending and receiving control messages on a messenger's broker socket, on
// the worker thread. These are the building blocks of every exchange with the
// broker: heartbeats and reports send without waiting for a reply; requests
// send within their reply's time-out and then wait for the reply, either the
// first whole message that arrives (registration rule) or the first one of
// the expected type (typed reply rule, other messages discarded).
//
// No send blocks for ever: a broker that is gone must not hang the worker.
// ZeroMQ errors (zmq::error_t) propagate to the caller, which tells ETERM
// apart; a body that cannot be serialised is reported, never thrown.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

namespace quorvane::hub::internal {

enum class SendStatus {
    Sent,
    NotSent,        // the socket could not take the message in time
    Unserialisable, // the body holds invalid UTF-8; `error` says why
};

struct SendOutcome {
    SendStatus status = SendStatus::NotSent;
    std::string error;
};

// Sends "C", type, body as one message. `wait` 0: don't wait at all;
// otherwise wait up to `wait` for the socket to take it.
SendOutcome send_control(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body,
                         std::chrono::milliseconds wait);

// Polls for input up to `wait` (0: look once; negative: no limit).
bool poll_readable(zmq::socket_t &socket, std::chrono::milliseconds wait);

// Receives one whole message without blocking; empty when nothing is there.
std::vector<std::string> receive_message(zmq::socket_t &socket);

enum class ExchangeStatus { Reply, SendFailed, Unserialisable, TimedOut, InvalidReply };

struct ExchangeOutcome {
    ExchangeStatus status = ExchangeStatus::TimedOut;
    std::vector<std::string> frames; // the reply (also when it is invalid)
    std::string error;               // for Unserialisable
};

// Registration rule: send within `wait_ms`, poll once for `wait_ms`, take the
// first whole message as the reply whatever its type; fewer than 3 frames is
// InvalidReply. The body is the last frame.
ExchangeOutcome exchange_first_reply(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body,
                                     int wait_ms);

// Typed reply rule, after the request has been sent: until `deadline`, receive
// messages and discard those of fewer than 3 frames or of another type than
// `reply_type`; nullopt when the deadline passes first.
std::optional<std::vector<std::string>> await_typed_reply(zmq::socket_t &socket, std::string_view reply_type,
                                                          std::chrono::steady_clock::time_point deadline);

} // namespace quorvane::hub::internal
