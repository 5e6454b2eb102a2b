#pragma once
// Socket-level building blocks of every exchange with the broker, on the
// messenger's worker: framing a control message onto the broker socket and
// waiting for input. Which message answers which request is decided above
// (messenger_requests.cpp); nothing here knows a message type.
//
// No wait is without an end: every wait runs in short slices and asks its
// abort check between them, so a disconnect or stop queued behind a running
// request ends it within one slice. ZeroMQ errors (zmq::error_t) propagate to
// the caller, which tells ETERM apart; a body that cannot be serialised is
// reported, never thrown.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

namespace quorvane::hub::internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// The longest a wait goes without asking its abort check.
inline constexpr std::chrono::milliseconds kWaitSlice{20};

// True when the running wait must end now.
using AbortCheck = std::function<bool()>;

enum class SendStatus {
    Sent,
    NotSent,        // the socket could not take the message in time
    Unserialisable, // the body holds invalid UTF-8; `error` says why
    Aborted,        // the abort check ended the wait for the socket
};

struct SendOutcome {
    SendStatus status = SendStatus::NotSent;
    std::string error;
};

// Sends "C", type, body as one message without waiting for the socket.
SendOutcome send_control(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body);

// The same, waiting until `deadline` for the socket to take it (a deadline
// already passed: one try without waiting).
SendOutcome send_control(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body,
                         SteadyTime deadline, const AbortCheck &abort);

// Looks once, without waiting, whether input is there.
bool readable_now(zmq::socket_t &socket);

enum class WaitStatus { Readable, TimedOut, Aborted };

// Waits for input until `deadline` (SteadyTime::max(): no limit); a deadline
// already passed looks once.
WaitStatus wait_readable(zmq::socket_t &socket, SteadyTime deadline, const AbortCheck &abort);

// Receives one whole message without blocking; empty when nothing is there.
std::vector<std::string> receive_message(zmq::socket_t &socket);

// What the worker does with a message that arrives while a request waits and
// is not its reply (a pushed notification, a late reply of an earlier
// request): it is handed here and never taken for the reply.
using StrayHandler = std::function<void(const std::vector<std::string> &frames)>;

} // namespace quorvane::hub::internal
