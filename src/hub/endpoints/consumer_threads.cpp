// hub::Consumer message movement: the data, control and shared-memory
// threads of threaded mode, the two pumps of embedded mode, the drain of the
// control-send queue, the peer-dead check, the realtime read handler and the
// messaging facade it reaches the endpoint through.
#include <cerrno>
#include <span>

#include "consumer_impl.hpp"
#include "hub/consumer.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::hub {

namespace {

// The endpoint whose data, control or shared-memory thread this is.
thread_local const ConsumerImpl *t_own_endpoint = nullptr;

std::span<const std::byte> bytes_of(const zmq::message_t &m) {
    return {static_cast<const std::byte *>(m.data()), m.size()};
}

char kind_of(const zmq::message_t &m) { return m.size() > 0 ? *static_cast<const char *>(m.data()) : '\0'; }

// Waits up to one poll interval for input on `sock`. False when the poll
// failed (other than by a signal): the calling thread ends.
bool poll_in(zmq::socket_t &sock, bool &readable) {
    zmq_pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
    readable = false;
    if (zmq_poll(&item, 1, endpoint::kPeerPollMs) < 0) return zmq_errno() == EINTR;
    readable = (item.revents & ZMQ_POLLIN) != 0;
    return true;
}

} // namespace

bool ConsumerImpl::on_own_thread() const { return t_own_endpoint == this; }

// Data socket (SUB or PULL): "A", payload. Anything else is dropped.
bool ConsumerImpl::recv_and_dispatch_data_() {
    if (closed) return false; // a callback closed the endpoint inside a pump
    zmq::socket_t *sock = handle.internal_data_socket_ptr();
    if (!sock) return false;
    std::vector<zmq::message_t> parts;
    if (!endpoint::recv_multipart_nowait(*sock, parts)) return false;
    if (parts.size() >= 2 && kind_of(parts[0]) == 'A') {
        auto cb = copy_cb(zmq_data_cb);
        endpoint::call_guarded(kConsumerLogTag, cb, bytes_of(parts[1]));
    }
    return true;
}

// Control socket (DEALER, no identity frame): "A", payload (Bidir data) or
// "C", type, payload. Only control messages are signs of the producer's life.
bool ConsumerImpl::recv_and_dispatch_ctrl_() {
    if (closed) return false;
    zmq::socket_t *sock = handle.internal_ctrl_socket_ptr();
    if (!sock) return false;
    std::vector<zmq::message_t> parts;
    if (!endpoint::recv_multipart_nowait(*sock, parts)) return false;
    if (parts.size() < 2) return true;
    const char kind = kind_of(parts[0]);
    if (kind == 'A') {
        auto cb = copy_cb(zmq_data_cb);
        endpoint::call_guarded(kConsumerLogTag, cb, bytes_of(parts[1]));
    } else if (kind == 'C' && parts.size() >= 3) {
        auto cb = copy_cb(producer_message_cb);
        endpoint::call_guarded(kConsumerLogTag, cb, endpoint::frame_view(parts[1]), bytes_of(parts[2]));
        liveness.seen();
    }
    return true;
}

void ConsumerImpl::drain_ctrl_send_queue_() { endpoint::drain_pending(*ctrl_send_queue, send_mu, handle); }

void ConsumerImpl::check_peer_dead_() { endpoint::check_peer_dead(liveness, copy_cb(peer_dead_cb), kConsumerLogTag); }

// A producer killed and started again (or replaced by a second one) makes
// its segment anew under the same name, and the broker keeps the channel
// Ready: nothing would tell us that our mapping is an orphan. The name no
// longer naming our segment is the sign; the owner hears the channel close.
// A producer that closes its channel in order removes the name first and
// withdraws at the hub after: its closing notice is awaited a little before
// the producer is taken for gone.
void ConsumerImpl::check_producer_replaced_() {
    constexpr auto kSegmentCheckEvery = std::chrono::seconds(1);
    constexpr auto kClosingNoticeWait = std::chrono::seconds(2);
    if (!shm || closing_told.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (segment_gone_since == std::chrono::steady_clock::time_point{}) {
        if (now < next_segment_check) return;
        next_segment_check = now + kSegmentCheckEvery;
        if (shm->segment_name_is_own()) return;
        segment_gone_since = now;
    }
    if (now - segment_gone_since < kClosingNoticeWait || closing_told.exchange(true)) return;
    utils::log_escaped<utils::Logger::Level::WARN>(
        "{} Channel '{}': segment '{}' no longer names the mapped block; the producer is gone.", kConsumerLogTag,
        handle.channel_name(), handle.shm_name());
    tell_closing_();
}

void ConsumerImpl::tell_closing_() {
    endpoint::deliver_once(*this, &ConsumerImpl::channel_closing_cb, closing_told, closing_delivered,
                           kConsumerLogTag);
}

// The control socket queues only to a completed connection, so it is
// writable exactly while the link to the producer is up. A producer that
// died or was replaced never comes back on that link (its control port and
// keys were its own): over the ZeroMQ transport, whose data socket follows
// the new producer to the same address, nothing else would tell us.
void ConsumerImpl::check_producer_link_() {
    constexpr auto kCheckEvery = std::chrono::milliseconds(250);
    constexpr auto kGoneAfter = std::chrono::seconds(2);
    if (closing_told.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_link_check) return;
    next_link_check = now + kCheckEvery;
    zmq::socket_t *sock = handle.internal_ctrl_socket_ptr();
    if (sock == nullptr) return;
    zmq::pollitem_t item{sock->handle(), 0, ZMQ_POLLOUT, 0};
    if (zmq_poll(&item, 1, 0) < 0) return;
    if ((item.revents & ZMQ_POLLOUT) != 0) {
        link_seen_up = true;
        link_down_since = {};
        return;
    }
    if (!link_seen_up) {
        // Not up yet: a slow handshake is not a departure, but a link to a
        // producer the broker no longer names never comes up.
        if (!producer_replaced_at_hello || closing_told.exchange(true)) return;
        utils::log_escaped<utils::Logger::Level::WARN>(
            "{} Channel '{}': the broker names another producer than the one this consumer attached to; the "
            "producer is gone.",
            kConsumerLogTag, handle.channel_name());
        tell_closing_();
        return;
    }
    if (link_down_since == std::chrono::steady_clock::time_point{}) link_down_since = now;
    if (now - link_down_since < kGoneAfter || closing_told.exchange(true)) return;
    utils::log_escaped<utils::Logger::Level::WARN>(
        "{} Channel '{}': the control link to its producer is gone; the producer is gone.", kConsumerLogTag,
        handle.channel_name());
    tell_closing_();
}

void ConsumerImpl::pump_data_() {
    endpoint::pump_capped([this] { return recv_and_dispatch_data_(); }, "Consumer", "handle_data_events_nowait");
}

void ConsumerImpl::pump_ctrl_() {
    drain_ctrl_send_queue_();
    endpoint::pump_capped([this] { return recv_and_dispatch_ctrl_(); }, "Consumer", "handle_ctrl_events_nowait");
    check_peer_dead_();
    check_producer_replaced_();
    check_producer_link_();
}

// --- threads --------------------------------------------------------------------

void ConsumerImpl::run_data_thread() {
    t_own_endpoint = this;
    zmq::socket_t *sock = handle.internal_data_socket_ptr();
    if (!sock) return;
    while (running) {
        bool readable = false;
        if (!poll_in(*sock, readable)) return;
        if (readable) recv_and_dispatch_data_();
    }
}

// Every cycle: send what is queued, run the peer-dead check, wait up to one
// poll interval for a control message. Entries still queued at stop stay.
void ConsumerImpl::run_ctrl_thread() {
    t_own_endpoint = this;
    zmq::socket_t *sock = handle.internal_ctrl_socket_ptr();
    if (!sock) return;
    while (running) {
        drain_ctrl_send_queue_();
        check_peer_dead_();
        check_producer_replaced_();
        check_producer_link_();
        bool readable = false;
        if (!poll_in(*sock, readable)) return;
        if (readable) recv_and_dispatch_ctrl_();
    }
}

// Shared-memory thread:
//
//   handler stored   -> call it (exceptions dropped), at once again
//   no handler       -> wait on handler_cv for a handler or stop
//   running false    -> end
void ConsumerImpl::run_shm_thread() {
    t_own_endpoint = this;
    if (!shm) return;
    while (running) {
        std::shared_ptr<Consumer::ReadHandler> handler;
        {
            std::lock_guard lk(handler_mu);
            handler = read_handler;
        }
        if (handler) {
            try {
                (*handler)(facade);
            } catch (...) {
                // The handler paces and reports itself; the loop goes on.
            }
            continue;
        }
        std::unique_lock lk(handler_cv_mu);
        handler_cv.wait(lk, [this] {
            if (!running) return true;
            std::lock_guard hl(handler_mu);
            return read_handler != nullptr;
        });
    }
}

// --- facade -----------------------------------------------------------------------

namespace {
ConsumerImpl &consumer_state(void *ctx) { return *static_cast<ConsumerImpl *>(ctx); }
} // namespace

void ConsumerImpl::fill_facade() {
    facade.shm_fn = [](void *ctx) { return consumer_state(ctx).shm.get(); };
    facade.send_ctrl_fn = [](void *ctx, const char *type, const void *data, size_t len) {
        return consumer_state(ctx).send_or_queue(endpoint::make_pending({}, type ? type : "", data, len, false));
    };
    facade.is_stopping_fn = [](void *ctx) { return !consumer_state(ctx).running.load(); };
    facade.messenger_fn = [](void *ctx) { return consumer_state(ctx).messenger; };
    facade.channel_name_fn = [](void *ctx) -> const std::string & { return consumer_state(ctx).handle.channel_name(); };
    facade.ctx = this;
}

// --- handle entry points -------------------------------------------------------------

void Consumer::handle_data_events_nowait() noexcept {
    if (!pImpl || pImpl->closed || !pImpl->running || pImpl->threaded) return;
    pImpl->pump_data_();
}

void Consumer::handle_ctrl_events_nowait() noexcept {
    if (!pImpl || pImpl->closed || !pImpl->running || pImpl->threaded) return;
    pImpl->pump_ctrl_();
}

void Consumer::_store_read_handler(std::shared_ptr<ReadHandler> handler) noexcept {
    if (!pImpl) return;
    std::lock_guard cl(pImpl->handler_cv_mu);
    {
        std::lock_guard lk(pImpl->handler_mu);
        pImpl->read_handler = std::move(handler);
    }
    pImpl->handler_cv.notify_all();
}

bool Consumer::has_realtime_handler() const noexcept {
    if (!pImpl) return false;
    std::lock_guard lk(pImpl->handler_mu);
    return pImpl->read_handler != nullptr;
}

ConsumerMessagingFacade &Consumer::_messaging_facade() { return pImpl->facade; }

bool Consumer::_has_shm() const { return pImpl && !pImpl->closed && pImpl->shm != nullptr; }

} // namespace quorvane::hub
