#include "hub/messaging/broker_exchange.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "hub/broker_protocol.hpp"

namespace quorvane::hub::internal {

namespace {

using namespace std::chrono;

bool poll_events(zmq::socket_t &socket, short events, milliseconds wait) {
    zmq::pollitem_t item{socket.handle(), 0, events, 0};
    try {
        zmq::poll(&item, 1, wait);
    } catch (const zmq::error_t &e) {
        if (e.num() != EINTR) {
            throw;
        }
        return false; // a signal: the caller's loop looks again
    }
    return (item.revents & events) != 0;
}

// Polls for `events` in slices until `deadline`; a deadline already passed
// looks once.
WaitStatus wait_events(zmq::socket_t &socket, short events, SteadyTime deadline, const AbortCheck &abort) {
    for (;;) {
        const auto now = steady_clock::now();
        const auto left = deadline > now ? duration_cast<milliseconds>(deadline - now) : milliseconds(0);
        if (poll_events(socket, events, std::min(left, kWaitSlice))) {
            return WaitStatus::Readable;
        }
        if (abort && abort()) {
            return WaitStatus::Aborted;
        }
        if (steady_clock::now() >= deadline) {
            return WaitStatus::TimedOut;
        }
    }
}

} // namespace

SendOutcome send_control(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body) {
    return send_control(socket, type, body, SteadyTime::min(), {});
}

SendOutcome send_control(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body,
                         SteadyTime deadline, const AbortCheck &abort) {
    SendOutcome out;
    const auto frames = protocol::encode_control(type, body, &out.error);
    if (!frames) {
        out.status = SendStatus::Unserialisable;
        return out;
    }
    // The hub would drop it, or with a frame past its bound the connection too.
    if ((*frames)[2].size() > protocol::kMaxBodyBytes) {
        out.status = SendStatus::Unserialisable;
        out.error = fmt::format("body of {} bytes is over the hub's bound of {} bytes", (*frames)[2].size(),
                                protocol::kMaxBodyBytes);
        return out;
    }
    if (steady_clock::now() < deadline) {
        const WaitStatus ready = wait_events(socket, ZMQ_POLLOUT, deadline, abort);
        if (ready == WaitStatus::Aborted) {
            out.status = SendStatus::Aborted;
            return out;
        }
        // TimedOut still tries once below: the socket may have room now.
    }
    // A DEALER that accepts the first frame accepts the rest of the message,
    // so a message either goes out whole or not at all.
    if (!socket.send(zmq::buffer((*frames)[0]), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        out.status = SendStatus::NotSent;
        return out;
    }
    socket.send(zmq::buffer((*frames)[1]), zmq::send_flags::sndmore);
    socket.send(zmq::buffer((*frames)[2]), zmq::send_flags::none);
    out.status = SendStatus::Sent;
    return out;
}

bool readable_now(zmq::socket_t &socket) { return poll_events(socket, ZMQ_POLLIN, milliseconds(0)); }

WaitStatus wait_readable(zmq::socket_t &socket, SteadyTime deadline, const AbortCheck &abort) {
    return wait_events(socket, ZMQ_POLLIN, deadline, abort);
}

std::vector<std::string> receive_message(zmq::socket_t &socket) {
    std::vector<std::string> frames;
    for (;;) {
        zmq::message_t part;
        if (!socket.recv(part, zmq::recv_flags::dontwait)) {
            break;
        }
        frames.push_back(part.to_string());
        if (!part.more()) {
            break;
        }
    }
    return frames;
}

} // namespace quorvane::hub::internal
