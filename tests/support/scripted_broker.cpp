/*
 * Serves a ROUTER socket from one thread, which records each incoming message and answers it
 * through the handler set for its type. Once that thread runs, the other methods leave the socket
 * alone: they change shared state under its mutex, and the loop picks up queued pushes, the pause
 * flag and the stop flag at the top of each pass. Waiting calls sleep on the condition variable,
 * which the loop signals after recording a message or noticing a pause change. Stopping joins the
 * thread; what was recorded stays readable afterwards.
 */
#include "support/test_timing.hpp"
#include "support/scripted_broker.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include <zmq.hpp>

namespace quorvane::test {

// Everything from `handlers` down is guarded by `mu`. The socket belongs to the constructor until
// the thread starts and to run_() from then on, since a ZeroMQ socket must not be used by two
// threads at once. The context is declared first so that it is destroyed after the socket.
struct ScriptedBroker::State {
    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::router};
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::map<std::string, Handler> handlers;
    std::vector<Received> received;
    std::deque<std::pair<std::string, Frames>> outgoing;
    std::string last_identity;
    bool stop = false;
    bool stopped = false;
    bool paused = false;
    bool pause_seen = false; // the thread's view of `paused`, set at the top of each pass
};

ScriptedBroker::Frames ScriptedBroker::control(const std::string &type, const nlohmann::json &body) {
    return {"C", type, body.dump()};
}

ScriptedBroker::Frames ScriptedBroker::with_correlation(const Received &request, Frames reply) {
    static const char *const kCorrelated[] = {"REG_ACK", "DEREG_ACK", "CONSUMER_REG_ACK", "CONSUMER_DEREG_ACK",
                                              "DISC_ACK", "SCHEMA_ACK", "ERROR"};
    // Short replies and types outside the list go back untouched; the size check also keeps the
    // reads of reply[1] and reply[2] in range.
    if (reply.size() < 3 || std::find(std::begin(kCorrelated), std::end(kCorrelated), reply[1]) ==
                                std::end(kCorrelated)) {
        return reply;
    }
    // Parsed without exceptions: malformed text gives a discarded value, which is not an object,
    // so scripted garbage passes through unchanged.
    const auto req = nlohmann::json::parse(request.body_text(), nullptr, false);
    auto body = nlohmann::json::parse(reply[2], nullptr, false);
    if (!req.is_object() || !body.is_object() || body.contains("correlation_id")) {
        return reply;
    }
    const auto id = req.find("correlation_id");
    if (id == req.end() || !id->is_string() || id->get<std::string>().empty()) {
        return reply;
    }
    // For example, a request body {"correlation_id":"a1"} turns the reply body {"ok":true} into
    // {"correlation_id":"a1","ok":true}.
    body["correlation_id"] = *id;
    reply[2] = body.dump();
    return reply;
}

// Waits for run_() to copy the flag into `pause_seen`, for at most the scaled ten seconds. Not for
// use inside a handler: handlers run on the very thread that has to notice the change.
void ScriptedBroker::pause_reading(bool paused) {
    std::unique_lock lock(state_->mu);
    state_->paused = paused;
    // A message the thread is reading as the pause comes is the last it takes.
    state_->cv.wait_for(lock, scaled(std::chrono::seconds(10)),
                        [&] { return state_->pause_seen == paused || state_->stop || state_->stopped; });
}

ScriptedBroker::ScriptedBroker(bool curve, bool small_pipe) : state_(std::make_shared<State>()) {
    auto &sock = state_->socket;
    // Unsent messages are dropped on close, so destroying the context does not wait for a client
    // that reads nothing.
    sock.set(zmq::sockopt::linger, 0);
    if (small_pipe) {
        // Set before bind, because these limits apply only to connections of later binds.
        sock.set(zmq::sockopt::rcvhwm, 1);
        sock.set(zmq::sockopt::rcvbuf, 4096);
    }
    // A message for a client that has gone is dropped silently instead of raising an error.
    sock.set(zmq::sockopt::router_mandatory, 0);
    if (curve) {
        char pub[41] = {};
        char sec[41] = {};
        if (zmq_curve_keypair(pub, sec) != 0) {
            throw std::runtime_error("ScriptedBroker: zmq_curve_keypair failed");
        }
        sock.set(zmq::sockopt::curve_server, 1);
        // The buffers hold 40 characters and a terminating zero; only the characters are the key.
        sock.set(zmq::sockopt::curve_secretkey, std::string(sec, 40));
        public_key_.assign(pub, 40);
    }
    sock.bind("tcp://127.0.0.1:0");
    // Port 0 lets the system choose, so the real address has to be read back.
    endpoint_ = sock.get(zmq::sockopt::last_endpoint);
    // Started last: the thread uses the socket at once, so its set-up must be complete.
    thread_ = std::thread([this] { run_(); });
}

ScriptedBroker::~ScriptedBroker() { stop(); }

void ScriptedBroker::on(const std::string &type, Handler handler) {
    std::lock_guard lock(state_->mu);
    if (handler) {
        state_->handlers[type] = std::move(handler);
    } else {
        state_->handlers.erase(type);
    }
}

void ScriptedBroker::reply_to(const std::string &type, const std::string &reply_type, const nlohmann::json &body) {
    // The frames are built once and copied for each reply; run_() adds the correlation id of the
    // request being answered.
    on(type, [frames = control(reply_type, body)](const Received &) { return std::vector<Frames>{frames}; });
}

void ScriptedBroker::push(const Frames &frames, const std::string &identity) {
    std::lock_guard lock(state_->mu);
    // An empty identity is filled in by run_() when it takes the queue, so it means the last
    // client seen at that moment. With no client yet the message is dropped; wait_for_client()
    // first avoids that.
    state_->outgoing.emplace_back(identity, frames);
}

void ScriptedBroker::push(const std::string &type, const nlohmann::json &body, const std::string &identity) {
    push(control(type, body), identity);
}

std::vector<ScriptedBroker::Received> ScriptedBroker::received() const {
    std::lock_guard lock(state_->mu);
    return state_->received;
}

std::vector<ScriptedBroker::Received> ScriptedBroker::received_of(const std::string &type) const {
    std::vector<Received> out;
    // received() returns a copy, so moving elements out leaves the record intact.
    for (auto &r : received()) {
        if (r.type() == type) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

// The caller holds `mu`. This runs inside the wait's condition, where locking again would
// deadlock.
size_t ScriptedBroker::count_of_(const std::string &type) const {
    size_t n = 0;
    for (const auto &r : state_->received) {
        if (type.empty() || r.type() == type) {
            ++n;
        }
    }
    return n;
}

bool ScriptedBroker::wait_for(const std::string &type, size_t count, std::chrono::milliseconds timeout) const {
    timeout = scaled(timeout);
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return count_of_(type) >= count; });
}

bool ScriptedBroker::wait_for_client(std::chrono::milliseconds timeout) const {
    timeout = scaled(timeout);
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return !state_->last_identity.empty(); });
}

void ScriptedBroker::stop() {
    {
        // The lock is released before the join, because the loop needs it to see `stop`.
        std::lock_guard lock(state_->mu);
        if (state_->stopped) {
            return;
        }
        state_->stop = true;
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
}

void ScriptedBroker::run_() {
    auto &sock = state_->socket;
    auto send_frames = [&](const std::string &identity, const Frames &frames) {
        if (identity.empty()) {
            return;
        }
        // Each part but the last carries sndmore, so the identity and its frames leave as one
        // message; dontwait keeps a slow client from blocking the loop.
        sock.send(zmq::buffer(identity), frames.empty() ? zmq::send_flags::dontwait
                                                        : zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore | zmq::send_flags::dontwait
                                                     : zmq::send_flags::dontwait;
            sock.send(zmq::buffer(frames[i]), flags);
        }
    };

    for (;;) {
        std::deque<std::pair<std::string, Frames>> outgoing;
        bool paused = false;
        {
            std::lock_guard lock(state_->mu);
            if (state_->stop) {
                break;
            }
            paused = state_->paused;
            if (state_->pause_seen != paused) {
                state_->pause_seen = paused;
                state_->cv.notify_all();
            }
            // The queue is emptied under the lock and sent after it, so pushing threads do not
            // wait for the socket.
            outgoing.swap(state_->outgoing);
            for (auto &item : outgoing) {
                if (item.first.empty()) {
                    item.first = state_->last_identity;
                }
            }
        }
        for (const auto &[identity, frames] : outgoing) {
            send_frames(identity, frames);
        }

        // Pushes above still go out during a pause; only reading stops. The sleep keeps the loop
        // from spinning.
        if (paused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
        try {
            // The 10 ms limit bounds how long a push, a pause or a stop goes unnoticed while no
            // message arrives.
            zmq::poll(&item, 1, std::chrono::milliseconds(10));
        } catch (const zmq::error_t &) {
            continue;
        }
        if ((item.revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        std::vector<zmq::message_t> parts;
        for (;;) {
            zmq::message_t part;
            // ZeroMQ delivers a multipart message whole, so once the first part is there the rest
            // can be read without waiting.
            if (!sock.recv(part, zmq::recv_flags::dontwait)) {
                break;
            }
            const bool more = part.more();
            parts.push_back(std::move(part));
            if (!more) {
                break;
            }
        }
        if (parts.empty()) {
            continue;
        }
        Received rec;
        // A ROUTER puts the sender's identity in front of the parts it received.
        rec.identity = parts[0].to_string();
        for (size_t i = 1; i < parts.size(); ++i) {
            rec.frames.push_back(parts[i].to_string());
        }
        Handler handler;
        {
            std::lock_guard lock(state_->mu);
            state_->last_identity = rec.identity;
            state_->received.push_back(rec);
            if (auto it = state_->handlers.find(rec.type()); it != state_->handlers.end()) {
                // Copied so that it runs without the lock: a handler may call on(), push() or
                // received() itself.
                handler = it->second;
            }
        }
        // Waiters wake before the handler runs, so a finished wait_for() does not mean that the
        // reply has been sent.
        state_->cv.notify_all();
        if (handler) {
            for (auto &reply : handler(rec)) {
                send_frames(rec.identity, with_correlation(rec, std::move(reply)));
            }
        }
    }
    sock.close();
}

} // namespace quorvane::test
