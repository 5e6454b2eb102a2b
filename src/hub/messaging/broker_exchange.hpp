#pragma once
// Sending and receiving control messages on a messenger's broker socket, on
// the worker thread. These are the building blocks of every exchange with the
// broker: heartbeats and reports send without waiting for a reply; requests
// send within their reply's time-out and then wait for the reply: the first
// message of an accepted type. Nothing else that arrives meanwhile is taken
// for the reply; it is handed to the caller's stray handler, so that a
// notification pushed during the wait is still dispatched.
//
// No send blocks for ever: a broker that is gone must not hang the worker.
// ZeroMQ errors (zmq::error_t) propagate to the caller, which tells ETERM
// apart; a body that cannot be serialised is reported, never thrown.
#include <chrono>
#include <functional>
#include <initializer_list>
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

// What the worker does with a message that arrives while a request waits and
// is not its reply (a pushed notification, a late reply of an earlier
// request): it is handed here and never taken for the reply.
using StrayHandler = std::function<void(const std::vector<std::string> &frames)>;

enum class ExchangeStatus { Reply, SendFailed, Unserialisable, TimedOut, InvalidReply };

struct ExchangeOutcome {
    ExchangeStatus status = ExchangeStatus::TimedOut;
    std::vector<std::string> frames; // the reply (also when it is invalid)
    std::string error;               // for Unserialisable
};

// Registration and discovery exchanges: send within `wait_ms`, then wait up
// to `wait_ms` (0: look without waiting; negative: no limit) for a message
// whose type is one of `accepted` (the acknowledgement and "ERROR"). Other
// messages of three or more frames go to `stray` and the wait goes on; a
// message of fewer than three frames is InvalidReply. The body is the last
// frame.
ExchangeOutcome exchange_reply(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body, int wait_ms,
                               std::initializer_list<std::string_view> accepted, const StrayHandler &stray);

enum class AwaitStatus {
    Reply,
    Expired,     // less than 1 ms was left before polling
    PollTimeout, // the poll ended without input
};

struct AwaitOutcome {
    AwaitStatus status = AwaitStatus::Expired;
    std::vector<std::string> frames;
};

// Typed reply rule, after the request has been sent: until `deadline`, receive
// messages; those of fewer than 3 frames are discarded, those of a type not
// in `reply_types` go to `stray`. `seen`, when set, sees every message of
// three or more frames before its type is compared (for tracing).
AwaitOutcome await_typed_reply(zmq::socket_t &socket, std::initializer_list<std::string_view> reply_types,
                               std::chrono::steady_clock::time_point deadline, const StrayHandler &stray,
                               const StrayHandler &seen = {});

} // namespace quorvane::hub::internal
