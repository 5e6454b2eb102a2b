#include "hub/messaging/broker_exchange.hpp"

#include <algorithm>

#include "hub/broker_protocol.hpp"

namespace quorvane::hub::internal {

namespace {

bool poll_events(zmq::socket_t &socket, short events, std::chrono::milliseconds wait) {
    zmq::pollitem_t item{socket.handle(), 0, events, 0};
    for (;;) {
        try {
            zmq::poll(&item, 1, wait);
            return (item.revents & events) != 0;
        } catch (const zmq::error_t &e) {
            if (e.num() != EINTR) {
                throw;
            }
        }
    }
}

} // namespace

bool poll_readable(zmq::socket_t &socket, std::chrono::milliseconds wait) {
    return poll_events(socket, ZMQ_POLLIN, wait);
}

SendOutcome send_control(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body,
                         std::chrono::milliseconds wait) {
    SendOutcome out;
    const auto frames = protocol::encode_control(type, body, &out.error);
    if (!frames) {
        out.status = SendStatus::Unserialisable;
        return out;
    }
    if (wait.count() > 0 && !poll_events(socket, ZMQ_POLLOUT, wait)) {
        out.status = SendStatus::NotSent;
        return out;
    }
    // A DEALER that accepts the first frame accepts the rest of the message.
    if (!socket.send(zmq::buffer((*frames)[0]), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        out.status = SendStatus::NotSent;
        return out;
    }
    socket.send(zmq::buffer((*frames)[1]), zmq::send_flags::sndmore);
    socket.send(zmq::buffer((*frames)[2]), zmq::send_flags::none);
    out.status = SendStatus::Sent;
    return out;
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

ExchangeOutcome exchange_reply(zmq::socket_t &socket, std::string_view type, const nlohmann::json &body, int wait_ms,
                               std::initializer_list<std::string_view> accepted, const StrayHandler &stray) {
    using namespace std::chrono;
    ExchangeOutcome out;
    const auto send_wait = milliseconds(std::max(wait_ms, 0));
    const SendOutcome sent = send_control(socket, type, body, send_wait);
    if (sent.status != SendStatus::Sent) {
        out.status = sent.status == SendStatus::Unserialisable ? ExchangeStatus::Unserialisable
                                                                : ExchangeStatus::SendFailed;
        out.error = sent.error;
        return out;
    }
    const auto deadline = steady_clock::now() + milliseconds(std::max(wait_ms, 0));
    for (;;) {
        milliseconds wait(-1);
        if (wait_ms >= 0) {
            wait = std::max(duration_cast<milliseconds>(deadline - steady_clock::now()), milliseconds(0));
        }
        if (!poll_readable(socket, wait)) {
            out.status = ExchangeStatus::TimedOut;
            return out;
        }
        out.frames = receive_message(socket);
        if (out.frames.size() < 3) {
            out.status = ExchangeStatus::InvalidReply;
            return out;
        }
        if (std::find(accepted.begin(), accepted.end(), out.frames[1]) != accepted.end()) {
            out.status = ExchangeStatus::Reply;
            return out;
        }
        if (stray) {
            stray(out.frames);
        }
        out.frames.clear();
    }
}

AwaitOutcome await_typed_reply(zmq::socket_t &socket, std::initializer_list<std::string_view> reply_types,
                               std::chrono::steady_clock::time_point deadline, const StrayHandler &stray,
                               const StrayHandler &seen) {
    using namespace std::chrono;
    AwaitOutcome out;
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() < 1) {
            out.status = AwaitStatus::Expired;
            return out;
        }
        if (!poll_readable(socket, left)) {
            out.status = AwaitStatus::PollTimeout;
            return out;
        }
        auto frames = receive_message(socket);
        if (frames.size() < 3) {
            continue;
        }
        if (seen) {
            seen(frames);
        }
        if (std::find(reply_types.begin(), reply_types.end(), frames[1]) != reply_types.end()) {
            out.status = AwaitStatus::Reply;
            out.frames = std::move(frames);
            return out;
        }
        if (stray) {
            stray(frames);
        }
    }
}

} // namespace quorvane::hub::internal
