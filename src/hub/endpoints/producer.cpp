// hub::Producer: creation, life cycle, sends, callbacks and accessors.
#include "hub/producer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <zmq.hpp>

#include "hub/messenger.hpp"
#include "hub/zmq_queue.hpp"
#include "producer_impl.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"
#include "utils/wait_scale.hpp"

namespace quorvane::hub {

using utils::Logger;
using Level = Logger::Level;

namespace {

// Where the broker hands consumers the configured text: a wildcard host or
// port, an ephemeral port or an ipc wildcard cannot be connected to as written.
bool has_fixed_address(const std::string &endpoint) {
    if (endpoint.empty() || endpoint == "ipc://*") return false;
    constexpr std::string_view kTcp = "tcp://";
    if (endpoint.rfind(kTcp, 0) != 0) return true;
    const std::string rest = endpoint.substr(kTcp.size());
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    return !host.empty() && host != "*" && !port.empty() && port != "*" && port != "0";
}

// A producer that takes over a role (a second instance, a restart after a
// crash) binds the address that the producer it replaces holds until the
// hub's FORCE_SHUTDOWN has stopped it. Failing at once left the channel with
// no producer at all: the bind waits a little for the address instead, over
// ipc:// as over TCP (an ipc:// file a live process listens on counts as in
// use, see ZmqQueue::BindWait).
// QUORVANE_WAIT_SCALE stretches the wait on a loaded machine. The broker's
// FORCE_SHUTDOWN (`force_shutdown_received`) ends it, and keeps a producer
// replaced while it was being created from binding at all: it would take the
// address (an ipc path) from the producer that replaced it.
ZmqQueue::BindWait bind_wait(const ProducerImpl &impl, const std::string &endpoint) {
    ZmqQueue::BindWait wait;
    wait.abandon = [&impl] { return impl.force_shutdown_received.load(); };
    if (endpoint.rfind("tcp://", 0) != 0 && endpoint.rfind("ipc://", 0) != 0) return wait;
    const auto limit = std::chrono::seconds(5) * platform::wait_scale();
    wait.limit = limit;
    wait.on_wait = [endpoint, limit] {
        utils::log_escaped<Level::INFO>(
            "[producer] ZMQ endpoint '{}' is in use; waiting up to {} s for the producer this one replaces",
            endpoint, limit.count());
    };
    return wait;
}

// True, after a WARN line, when the broker dropped the channel before the
// output was bound: the producer goes on without one and stops on the notice.
bool dropped_before_binding(const ProducerImpl &impl, const ProducerOptions &o) {
    if (!impl.force_shutdown_received.load()) return false;
    utils::log_escaped<Level::WARN>(
        "[producer] FORCE_SHUTDOWN for '{}' before its ZMQ PUSH socket was bound; not binding '{}'",
        impl.handle.channel_name(), o.zmq_node_endpoint);
    return true;
}

// Makes and starts the ZeroMQ PUSH item queue of the "zmq" transport.
bool make_zmq_queue(ProducerImpl &impl, const ProducerOptions &o) {
    if (o.zmq_node_endpoint.empty()) {
        utils::log_escaped<Level::ERROR>("[producer] data_transport='zmq' but zmq_node_endpoint is empty");
        return false;
    }
    if (o.zmq_node_bind && !has_fixed_address(o.zmq_node_endpoint)) {
        utils::log_escaped<Level::ERROR>(
            "[producer] data_transport='zmq' but zmq_node_endpoint '{}' has no fixed address", o.zmq_node_endpoint);
        return false;
    }
    std::optional<std::array<uint8_t, 8>> tag;
    if (o.schema_hash.size() >= 8) {
        tag.emplace();
        std::memcpy(tag->data(), o.schema_hash.data(), 8);
    }
    if (dropped_before_binding(impl, o)) return true;
    auto queue = ZmqQueue::push_to(o.zmq_node_endpoint, o.zmq_schema, o.zmq_packing, o.zmq_node_bind, tag, 0,
                                   o.zmq_buffer_depth, o.zmq_overflow_policy, 10);
    if (!queue) return false;
    // push_to makes nothing but a ZmqQueue.
    auto &zmq = static_cast<ZmqQueue &>(*queue);
    if (!zmq.start(o.zmq_node_bind ? bind_wait(impl, o.zmq_node_endpoint) : ZmqQueue::BindWait{})) {
        if (dropped_before_binding(impl, o)) return true;
        utils::log_escaped<Level::ERROR>("[producer] ZMQ PUSH socket start() failed for '{}'", o.zmq_node_endpoint);
        return false;
    }
    impl.zmq_queue = std::move(queue);
    utils::log_escaped<Level::INFO>("[producer] ZMQ PUSH socket created at '{}'", o.zmq_node_endpoint);
    return true;
}

const std::string kEmptyName;

// Builds the endpoint around a registered handle; null on failure, after the
// registration is withdrawn.
std::shared_ptr<ProducerImpl> build(Messenger &messenger, ChannelHandle handle,
                                    std::unique_ptr<DataBlockProducer> shm, const ProducerOptions &options,
                                    endpoint::ChannelClaim claim);

} // namespace

// --- creation -------------------------------------------------------------------

namespace {

// What create_channel registers, in the order of REG_REQ's key table
// (hub/messaging/reg_req.cpp); a producer names no schema id or BLDS text.
ChannelRegistrationOptions registration_options(const ProducerOptions &o) {
    ChannelRegistrationOptions reg;
    reg.timeout_ms = o.timeout_ms; // not sent: the wait for the reply
    reg.schema_hash = o.schema_hash;
    reg.schema_version = o.schema_version;
    reg.has_shared_memory = o.has_shm;
    reg.pattern = o.pattern;
    reg.actor_name = o.actor_name;
    reg.actor_uid = o.actor_uid;
    reg.data_transport = o.data_transport;
    reg.zmq_node_endpoint = o.zmq_node_endpoint;
    reg.inbox_endpoint = o.inbox_endpoint;
    reg.inbox_schema_json = o.inbox_schema_json;
    reg.inbox_packing = o.inbox_packing;
    return reg;
}

} // namespace

std::optional<Producer> Producer::create(Messenger &messenger, const ProducerOptions &options) {
    // Refused before REG_REQ: the live producer's registration stays as it is.
    auto claim = endpoint::ChannelClaim::take(endpoint::EndpointKind::Producer, messenger, options.channel_name);
    if (!claim) return std::nullopt;

    std::optional<ChannelHandle> handle;
    try {
        handle = messenger.create_channel(options.channel_name, registration_options(options));
    } catch (const zmq::error_t &e) {
        // No socket made or bound: nothing was registered.
        utils::log_escaped<Level::ERROR>("[producer] create_channel('{}') failed: {}", options.channel_name, e.what());
        return std::nullopt;
    }
    if (!handle) return std::nullopt;

    std::unique_ptr<DataBlockProducer> shm;
    if (options.has_shm) {
        try {
            // The segment's name is the one the messenger registered.
            shm = create_datablock_producer_impl(handle->shm_name(), DataBlockPolicy::RingBuffer,
                                                 options.shm_config, nullptr, nullptr);
        } catch (...) {
            const std::string name = handle->channel_name();
            handle.reset();
            messenger.unregister_channel(name);
            throw;
        }
    }
    return wrap(build(messenger, std::move(*handle), std::move(shm), options, std::move(claim)));
}

std::optional<Producer> Producer::create_from_parts(Messenger &messenger, ChannelHandle handle,
                                                    std::unique_ptr<DataBlockProducer> shm,
                                                    const ProducerOptions &options) {
    // The channel stays registered: it is the live producer's registration.
    auto claim = endpoint::ChannelClaim::take(endpoint::EndpointKind::Producer, messenger, handle.channel_name());
    if (!claim) return std::nullopt;
    return wrap(build(messenger, std::move(handle), std::move(shm), options, std::move(claim)));
}

std::optional<Producer> Producer::wrap(std::shared_ptr<ProducerImpl> impl) {
    if (!impl) return std::nullopt;
    Producer producer(nullptr);
    producer.pImpl = std::move(impl);
    return std::optional<Producer>(std::move(producer));
}

namespace {

std::shared_ptr<ProducerImpl> build(Messenger &messenger, ChannelHandle handle,
                                    std::unique_ptr<DataBlockProducer> shm, const ProducerOptions &options,
                                    endpoint::ChannelClaim claim) {
    auto impl = std::make_shared<ProducerImpl>();
    impl->handle = std::move(handle);
    impl->shm = std::move(shm);
    impl->messenger = &messenger;
    impl->claim = std::move(claim);

    if (impl->shm) {
        if (options.loop_policy != LoopPolicy::MaxRate) {
            impl->shm->set_loop_policy(options.loop_policy, options.period_ms);
        } else if (options.period_ms.count() > 0) {
            impl->shm->set_loop_policy(LoopPolicy::MaxRate, options.period_ms);
        }
    }
    impl->fill_facade();
    // Before the output is bound: a FORCE_SHUTDOWN from here on is seen by
    // the binding, and one that came earlier is delivered now (the messenger
    // keeps it for the first hook set).
    impl->register_hooks(impl);

    if (options.data_transport == "zmq" && !make_zmq_queue(*impl, options)) {
        // Withdraw what create_channel registered: the broker would otherwise
        // keep a channel that nobody serves (its heartbeats stop here too).
        impl->remove_hooks();
        const std::string name = impl->handle.channel_name();
        // Held until the withdrawal has gone out: a new producer of the channel
        // must not register before it.
        endpoint::ChannelClaim held = std::move(impl->claim);
        impl.reset(); // stops the queue, closes the sockets, removes the data block
        messenger.unregister_channel(name);
        return nullptr;
    }

    impl->ctrl_send_queue = std::make_unique<MonitoredQueue<PendingCtrlSend>>(options.ctrl_queue_max_depth);
    impl->liveness.set_timeout_ms(options.peer_dead_timeout_ms);
    return impl;
}

} // namespace

void ProducerImpl::register_hooks(const std::shared_ptr<ProducerImpl> &self) {
    if (!messenger) return;
    const std::string &name = handle.channel_name();
    messenger->on_channel_closing(name, endpoint::weak_hook(self, [](ProducerImpl &s) {
                                      auto cb = s.copy_cb(s.channel_closing_cb);
                                      if (!s.closed) endpoint::call_guarded(kProducerLogTag, cb);
                                  }));
    messenger->on_force_shutdown(name, endpoint::weak_hook(self, [](ProducerImpl &s) {
                                     s.force_shutdown_received.store(true);
                                     s.deliver_force_shutdown_();
                                 }));
    messenger->on_consumer_died(
        name, endpoint::weak_hook(self, [](ProducerImpl &s, uint64_t pid, const std::string &reason) {
            s.on_consumer_died_(pid, reason);
        }));
    messenger->on_channel_error(
        name, endpoint::weak_hook(self, [](ProducerImpl &s, const std::string &event, const nlohmann::json &body) {
            auto cb = s.copy_cb(s.channel_error_cb);
            if (!s.closed) endpoint::call_guarded(kProducerLogTag, cb, event, body);
        }));
}

void ProducerImpl::deliver_force_shutdown_() { endpoint::deliver_force_shutdown(*this, kProducerLogTag); }

void ProducerImpl::remove_hooks() {
    const std::string &name = handle.channel_name();
    messenger->on_channel_closing(name, std::function<void()>());
    messenger->on_force_shutdown(name, std::function<void()>());
    messenger->on_consumer_died(name, Messenger::ConsumerDiedCallback());
    messenger->on_channel_error(name, Messenger::ChannelErrorCallback());
}

// --- life cycle -----------------------------------------------------------------
// The sequence is endpoint_life_cycle.hpp's; these are the producer's steps.

void ProducerImpl::start_threads_() {
    peer_thread = std::thread([self = shared_from_this()] { self->run_peer_thread(); });
    if (shm) write_thread = std::thread([self = shared_from_this()] { self->run_write_thread(); });
}

// Nothing reaches the owner's callbacks any more and the broker no longer
// lists the channel. Touches no data block: safe on the endpoint's own threads.
void ProducerImpl::withdraw_() {
    if (messenger && handle.is_valid()) {
        remove_hooks();
        messenger->unregister_channel(handle.channel_name());
    }
    endpoint::clear_slots(*this, &ProducerImpl::consumer_joined_cb, &ProducerImpl::consumer_left_cb,
                          &ProducerImpl::consumer_message_cb, &ProducerImpl::channel_closing_cb,
                          &ProducerImpl::force_shutdown_cb, &ProducerImpl::consumer_died_cb,
                          &ProducerImpl::channel_error_cb, &ProducerImpl::peer_dead_cb);
    std::lock_guard lk(send_mu);
    handle.invalidate();
}

ProducerImpl::~ProducerImpl() { end_(); }

Producer::Producer(std::unique_ptr<ProducerImpl> impl) : pImpl(std::move(impl)) {}

Producer::~Producer() {
    if (pImpl) pImpl->close();
}

Producer::Producer(Producer &&other) noexcept = default;

Producer &Producer::operator=(Producer &&other) noexcept {
    if (this != &other) {
        if (pImpl) pImpl->close();
        pImpl = std::move(other.pImpl);
    }
    return *this;
}

bool Producer::start() { return pImpl && pImpl->start(); }

bool Producer::start_embedded() noexcept { return pImpl && pImpl->start_embedded(); }

void Producer::stop() {
    if (pImpl) pImpl->stop();
}

void Producer::close() {
    if (pImpl) pImpl->close();
}

bool Producer::is_running() const { return pImpl && pImpl->running; }
bool Producer::is_stopping() const { return pImpl && pImpl->stopping; }
bool Producer::is_valid() const { return pImpl && !pImpl->closed && pImpl->handle.is_valid(); }

// --- sending --------------------------------------------------------------------

bool ProducerImpl::send(const void *data, size_t len) {
    if (closed || !handle.is_valid()) return false;
    std::lock_guard lk(send_mu);
    return handle.send(data, len, {});
}

bool ProducerImpl::send_or_queue(PendingCtrlSend entry) {
    if (closed || !handle.is_valid()) return false;
    // Until stop has joined the threads, the peer thread owns the socket.
    if (running || threaded) {
        ctrl_send_queue->push(std::move(entry));
        return true;
    }
    std::lock_guard lk(send_mu);
    return endpoint::send_pending(handle, entry);
}

bool Producer::send(const void *data, size_t len) { return pImpl && pImpl->send(data, len); }

bool Producer::send_to(const std::string &identity, const void *data, size_t len) {
    return pImpl && pImpl->send_or_queue(endpoint::make_pending(identity, {}, data, len, true));
}

bool Producer::send_ctrl(const std::string &identity, std::string_view type, const void *data, size_t len) {
    return pImpl && pImpl->send_or_queue(endpoint::make_pending(identity, type, data, len, false));
}

// --- callbacks ------------------------------------------------------------------

void Producer::on_consumer_joined(IdentityCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::consumer_joined_cb, std::move(cb));
}
void Producer::on_consumer_left(IdentityCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::consumer_left_cb, std::move(cb));
}
void Producer::on_consumer_message(MessageCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::consumer_message_cb, std::move(cb));
}
void Producer::on_channel_closing(NoticeCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::channel_closing_cb, std::move(cb));
}
void Producer::on_force_shutdown(NoticeCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::force_shutdown_cb, std::move(cb));
    // Set after the hook raised the flag: the hook found no callback to run.
    if (pImpl) pImpl->deliver_force_shutdown_();
}
void Producer::on_consumer_died(ConsumerDiedCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::consumer_died_cb, std::move(cb));
}
void Producer::on_channel_error(ChannelErrorCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::channel_error_cb, std::move(cb));
}
void Producer::on_peer_dead(NoticeCallback cb) {
    endpoint::set_slot(pImpl.get(), &ProducerImpl::peer_dead_cb, std::move(cb));
}

// --- accessors ------------------------------------------------------------------

const std::string &Producer::channel_name() const { return pImpl ? pImpl->handle.channel_name() : kEmptyName; }
ChannelPattern Producer::pattern() const { return pImpl ? pImpl->handle.pattern() : ChannelPattern::PubSub; }
bool Producer::has_shm() const { return pImpl && pImpl->shm != nullptr; }
DataBlockProducer *Producer::shm() const { return pImpl ? pImpl->shm.get() : nullptr; }
ZmqQueue *Producer::queue() const { return pImpl ? dynamic_cast<ZmqQueue *>(pImpl->zmq_queue.get()) : nullptr; }
bool Producer::force_shutdown_received() const { return pImpl && pImpl->force_shutdown_received.load(); }
ChannelHandle &Producer::channel_handle() { return pImpl->handle; }
Messenger *Producer::messenger() const { return pImpl ? pImpl->messenger : nullptr; }

std::vector<std::string> Producer::connected_consumers() const {
    if (!pImpl) return {};
    std::lock_guard lk(pImpl->consumers_mu);
    return pImpl->consumers;
}

uint64_t Producer::ctrl_queue_dropped() const { return pImpl ? pImpl->ctrl_send_queue->dropped() : 0; }

void *Producer::peer_ctrl_socket_handle() const noexcept {
    // While the peer thread runs it alone may touch the socket.
    if (!pImpl || pImpl->closed || pImpl->threaded || !pImpl->handle.is_valid()) return nullptr;
    zmq::socket_t *sock = pImpl->handle.internal_ctrl_socket_ptr();
    return sock ? sock->handle() : nullptr;
}

void Producer::handle_peer_events_nowait() noexcept {
    if (!pImpl || pImpl->closed || !pImpl->running || pImpl->threaded) return;
    pImpl->pump_();
}

void Producer::flush_peer_sends_nowait() noexcept {
    if (!pImpl || pImpl->closed || !pImpl->running || pImpl->threaded) return;
    pImpl->drain_ctrl_send_queue_();
}

} // namespace quorvane::hub
