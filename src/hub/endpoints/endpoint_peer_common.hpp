#pragma once
// Pieces both channel endpoints (producer and consumer) use to serve their
// peer control socket: the non-blocking multipart receive, the pump and poll
// limits, the one-timer peer liveness check, callbacks that never let an
// exception out, and messenger hooks that hold the endpoint state only
// weakly.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "hub/channel_handle.hpp"
#include "hub/monitored_queue.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::hub::endpoint {

// Messages one pump call handles at most, so a flood cannot hold the host.
inline constexpr int kPumpRecvCap = 100;
// The peer thread's poll time-out: queued sends and the liveness check run
// at least this often.
inline constexpr long kPeerPollMs = 50;

// Reads one whole multipart message without waiting. False when nothing is
// waiting or a receive fails (parts already read are dropped).
inline bool recv_multipart_nowait(zmq::socket_t &socket, std::vector<zmq::message_t> &parts) {
    parts.clear();
    for (;;) {
        zmq::message_t part;
        if (zmq_msg_recv(part.handle(), socket.handle(), parts.empty() ? ZMQ_DONTWAIT : 0) < 0) {
            parts.clear();
            return false;
        }
        const bool more = part.more();
        parts.push_back(std::move(part));
        if (!more) return true;
    }
}

inline std::string_view frame_view(const zmq::message_t &m) {
    return {static_cast<const char *>(m.data()), m.size()};
}

// Calls an owner's callback; an exception is logged at ERROR with
// `component` in front and goes no further.
template <typename Fn, typename... Args>
void call_guarded(std::string_view component, const Fn &fn, Args &&...args) noexcept {
    using utils::Logger;
    using Level = Logger::Level;
    if (!fn) return;
    try {
        fn(std::forward<Args>(args)...);
    } catch (const std::exception &e) {
        utils::log_escaped<Level::ERROR>("{} callback threw: {}", component, e.what());
    } catch (...) {
        utils::log_escaped<Level::ERROR>("{} callback threw: {}", component, "unknown exception");
    }
}

// One silence timer for all peers. Touched only by the thread that receives
// on the control socket (peer thread or pump).
class PeerLiveness {
public:
    void set_timeout_ms(int ms) { timeout_ms_ = ms; }
    int timeout_ms() const { return timeout_ms_; }

    // A control message was dispatched: (re)arms the check.
    void seen() {
        seen_ = true;
        last_ = std::chrono::steady_clock::now();
    }

    // True once per silence longer than the time-out, when a callback is
    // there to be told (`has_callback`); stores the silence in `elapsed_ms`.
    // Without a callback the check stays armed.
    bool declare_dead(bool has_callback, long long &elapsed_ms) {
        if (!seen_ || timeout_ms_ <= 0 || !has_callback) return false;
        elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_).count();
        if (elapsed_ms <= timeout_ms_) return false;
        seen_ = false;
        return true;
    }

private:
    bool seen_ = false;
    std::chrono::steady_clock::time_point last_{};
    int timeout_ms_ = 30000;
};

// Runs the peer-dead check with the callback copied from its slot: when the
// silence has outlasted the time-out, logs the WARN line with `component` in
// front and calls the callback (once per silence).
template <typename Cb> void check_peer_dead(PeerLiveness &liveness, const Cb &cb, std::string_view component) {
    using utils::Logger;
    long long elapsed = 0;
    if (!liveness.declare_dead(static_cast<bool>(cb), elapsed)) return;
    utils::log_escaped<Logger::Level::WARN>("{} No peer message for {}ms (timeout={}ms); declaring peer dead.",
                                            component, elapsed, liveness.timeout_ms());
    call_guarded(component, cb);
}

// A pump's receive loop: `step` (one message, false when none was taken)
// runs until it returns false or kPumpRecvCap messages were handled; the
// cap is logged as "<owner>: <pump> hit recv batch cap (<n>)".
template <typename Step> void pump_capped(Step &&step, std::string_view owner, std::string_view pump) {
    using utils::Logger;
    int handled = 0;
    while (step()) {
        if (++handled == kPumpRecvCap) {
            utils::log_escaped<Logger::Level::WARN>("{}: {} hit recv batch cap ({})", owner, pump, handled);
            return;
        }
    }
}

// Replaces a callback slot of an endpoint state under its callbacks_mu; a
// null state (empty handle) does nothing.
template <typename State, typename Cb> void set_slot(State *state, Cb State::*slot, Cb cb) {
    if (!state) return;
    std::lock_guard lk(state->callbacks_mu);
    state->*slot = std::move(cb);
}

// Runs the owner's callback in `slot` once the notice came (`came`) and a
// callback is set, whichever happens last; at most once (`delivered`). A
// notice that comes while the endpoint is being built, before its owner could
// set a callback, is not lost.
template <typename State, typename Cb>
void deliver_once(State &s, Cb State::*slot, const std::atomic<bool> &came, std::atomic<bool> &delivered,
                  std::string_view component) {
    auto cb = s.copy_cb(s.*slot);
    if (!cb || s.closed || !came.load() || delivered.exchange(true)) return;
    call_guarded(component, cb);
}

// The owner's force-shutdown callback (State's force_shutdown_received and
// shutdown_delivered).
template <typename State> void deliver_force_shutdown(State &s, std::string_view component) {
    deliver_once(s, &State::force_shutdown_cb, s.force_shutdown_received, s.shutdown_delivered, component);
}

// Empties callback slots of an endpoint state under its callbacks_mu.
template <typename State, typename... Cb> void clear_slots(State &state, Cb State::*...slots) {
    std::lock_guard lk(state.callbacks_mu);
    ((state.*slots = nullptr), ...);
}

// Wraps `fn(State&, args...)` as a messenger hook that holds the endpoint
// state weakly and strongly only while it runs: closing or destroying the
// endpoint while the messenger's worker is inside the hook frees nothing
// under it, and a hook that starts after the state is gone does nothing.
template <typename State, typename Fn> auto weak_hook(const std::shared_ptr<State> &state, Fn fn) {
    return [weak = std::weak_ptr<State>(state), fn = std::move(fn)](auto &&...args) {
        if (auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
    };
}

// A copy of one outbound message for the control-send queue (a consumer's
// entries carry no identity).
inline PendingCtrlSend make_pending(const std::string &identity, std::string_view type, const void *data,
                                    size_t len, bool is_data) {
    PendingCtrlSend e;
    e.identity = identity;
    e.type = std::string(type);
    e.is_data = is_data;
    if (len > 0 && data) {
        const auto *b = static_cast<const std::byte *>(data);
        e.payload.assign(b, b + len);
    }
    return e;
}

// Sends one pending entry through the channel handle: data frame or typed
// control message.
inline bool send_pending(ChannelHandle &handle, const PendingCtrlSend &e) {
    return e.is_data ? handle.send(e.payload.data(), e.payload.size(), e.identity)
                     : handle.send_typed_ctrl(e.type, e.payload.data(), e.payload.size(), e.identity);
}

// One drain pass of an endpoint's control-send queue, on the thread that owns
// its sockets: each entry goes out without waiting for the socket, under
// `send_mu`. The lock is only tried until the pass's deadline (a direct send
// on another thread may hold it while it waits up to 1 s for its socket).
// What cannot leave within the pass stays queued for the next one.
inline void drain_pending(MonitoredQueue<PendingCtrlSend> &queue, std::mutex &send_mu, ChannelHandle &handle) {
    const auto deadline = std::chrono::steady_clock::now() + MonitoredQueue<PendingCtrlSend>::kDrainBudget;
    queue.drain(
        [&](PendingCtrlSend &e) {
            std::unique_lock lk(send_mu, std::try_to_lock);
            while (!lk.owns_lock()) {
                if (std::chrono::steady_clock::now() >= deadline) return DrainStep::Retry;
                std::this_thread::yield();
                lk.try_lock();
            }
            const auto sent = e.is_data
                                  ? handle.send_nowait(e.payload.data(), e.payload.size(), e.identity)
                                  : handle.send_typed_ctrl_nowait(e.type, e.payload.data(), e.payload.size(),
                                                                  e.identity);
            switch (sent) {
            case ChannelHandle::SendResult::Sent:
                return DrainStep::Sent;
            case ChannelHandle::SendResult::WouldBlock:
                return DrainStep::Retry;
            case ChannelHandle::SendResult::Failed:
                break;
            }
            return DrainStep::Failed;
        },
        deadline);
}

} // namespace quorvane::hub::endpoint
