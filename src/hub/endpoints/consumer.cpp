// hub::Consumer: connection, life cycle, sends, callbacks and accessors.
#include "hub/consumer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "consumer_impl.hpp"
#include "hub/messenger.hpp"
#include "hub/zmq_queue.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"
#include "utils/platform.hpp"
#include "utils/three_phase_backoff.hpp"

namespace quorvane::hub {

using utils::Logger;
using Level = Logger::Level;

namespace {

// Long enough for BYE to leave after close even when the endpoint (and with
// it the socket) is destroyed right away; the channel's sockets are made with
// linger 0, which would discard it.
constexpr int kConsumerByeLingerMs = 1000;

const std::string kNoChannelName;

// The factory's text for a segment that does not exist (yet): the producer
// registers the channel before it creates the block.
bool is_missing_block_segment(const std::string &what) {
    static const std::string kSuffix = ". Error: " + std::to_string(ENOENT);
    return what.rfind("shm_attach failed for consumer '", 0) == 0 && what.size() >= kSuffix.size() &&
           what.compare(what.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Attaches the channel's data block, waiting for a segment that is not there
// yet until `deadline`. Null after a WARN line when the block is refused or
// cannot be mapped, and `refusal` says which: the connection goes on without
// it.
std::unique_ptr<DataBlockConsumer> attach_block(const ChannelHandle &handle, const ConsumerOptions &o,
                                                std::chrono::steady_clock::time_point deadline,
                                                ConsumerAttachRefusal &refusal) {
    const DataBlockConfig *expected = o.expected_shm_config ? &*o.expected_shm_config : nullptr;
    const char *uid = o.consumer_uid.empty() ? nullptr : o.consumer_uid.c_str();
    const char *name = o.consumer_name.empty() ? nullptr : o.consumer_name.c_str();
    const utils::ThreePhaseBackoff backoff;
    std::string why = "refused";
    for (uint64_t attempt = 0;; ++attempt) {
        try {
            auto block = find_datablock_consumer_impl(handle.shm_name(), o.shared_secret, expected, nullptr,
                                                      nullptr, uid, name, &refusal);
            if (block) return block;
            why = "refused";
        } catch (const std::exception &e) {
            refusal = ConsumerAttachRefusal::Unavailable;
            why = e.what();
            if (is_missing_block_segment(why) && std::chrono::steady_clock::now() < deadline) {
                backoff(attempt);
                continue;
            }
        }
        break;
    }
    utils::log_escaped<Level::WARN>("[consumer] data block attach failed for '{}': {}", handle.channel_name(), why);
    return nullptr;
}

// True when `info`, the broker's current answer for the channel, names a
// producer other than the one `ctrl` was connected to. Every producer makes
// its channel sockets with a fresh key pair on a fresh port: either differing
// tells. Nothing to compare (no endpoint in the answer) is no sign.
bool names_another_producer(zmq::socket_t &ctrl, const ConsumerInfo &info) {
    if (info.zmq_ctrl_endpoint.empty()) return false;
    if (!info.zmq_pubkey.empty() && ctrl.get(zmq::sockopt::mechanism) == ZMQ_CURVE) {
        std::array<char, 41> ours{}; // Z85 text and its NUL
        size_t size = ours.size();
        if (zmq_getsockopt(ctrl.handle(), ZMQ_CURVE_SERVERKEY, ours.data(), &size) == 0)
            return std::string_view(ours.data()) != info.zmq_pubkey;
    }
    return ctrl.get(zmq::sockopt::last_endpoint) != info.zmq_ctrl_endpoint;
}

// Makes and starts the ZeroMQ PULL item queue of the "zmq" transport.
bool make_pull_queue(ConsumerImpl &impl, const ConsumerOptions &o) {
    const std::string endpoint = impl.handle.zmq_node_endpoint();
    if (endpoint.empty()) {
        utils::log_escaped<Level::ERROR>("[consumer] data_transport='zmq' but zmq_node_endpoint from broker is empty");
        return false;
    }
    std::optional<std::array<uint8_t, 8>> tag;
    if (o.expected_schema_hash.size() >= 8) {
        tag.emplace();
        std::memcpy(tag->data(), o.expected_schema_hash.data(), 8);
    }
    impl.zmq_queue = ZmqQueue::pull_from(endpoint, o.zmq_schema, o.zmq_packing, false, o.zmq_buffer_depth, tag);
    if (!impl.zmq_queue) return false;
    if (!impl.zmq_queue->start()) {
        utils::log_escaped<Level::ERROR>("[consumer] ZMQ PULL socket start() failed for '{}'", endpoint);
        return false;
    }
    utils::log_escaped<Level::INFO>("[consumer] ZMQ PULL socket connected to '{}'", endpoint);
    return true;
}

// Builds the endpoint around a connected handle and says HELLO; null on
// failure, after BYE and the deregistration.
std::shared_ptr<ConsumerImpl> build(Messenger &messenger, ChannelHandle handle,
                                    std::unique_ptr<DataBlockConsumer> shm, const ConsumerOptions &options,
                                    endpoint::ChannelClaim claim);

} // namespace

// --- connection -----------------------------------------------------------------

std::optional<Consumer> Consumer::connect(Messenger &messenger, const ConsumerOptions &options) {
    // Refused before CONSUMER_REG_REQ: the live consumer's registration stays.
    auto claim = endpoint::ChannelClaim::take(endpoint::EndpointKind::Consumer, messenger, options.channel_name);
    if (!claim) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, options.timeout_ms));
    std::optional<ChannelHandle> handle;
    try {
        handle = messenger.connect_channel(options.channel_name, options.timeout_ms, options.expected_schema_hash,
                                           options.consumer_uid, options.consumer_name, {},
                                           options.consumer_queue_type);
    } catch (const std::exception &e) {
        // Thrown after CONSUMER_REG_REQ, while making the sockets: the broker
        // would otherwise list a consumer that never arrives.
        messenger.deregister_consumer(options.channel_name);
        utils::log_escaped<Level::ERROR>("[consumer] connect_channel('{}') failed: {}", options.channel_name, e.what());
        return std::nullopt;
    }
    if (!handle) return std::nullopt;

    std::unique_ptr<DataBlockConsumer> shm;
    ConsumerAttachRefusal refusal = ConsumerAttachRefusal::None;
    if (handle->has_shm() && options.shared_secret != 0) shm = attach_block(*handle, options, deadline, refusal);
    auto impl = build(messenger, std::move(*handle), std::move(shm), options, std::move(claim));
    if (!impl) return std::nullopt;
    impl->shm_refusal = refusal;
    return Consumer(std::move(impl));
}

std::optional<Consumer> Consumer::connect_from_parts(Messenger &messenger, ChannelHandle handle,
                                                     std::unique_ptr<DataBlockConsumer> shm,
                                                     const ConsumerOptions &options) {
    // The consumer registration stays: it is the live consumer's.
    auto claim = endpoint::ChannelClaim::take(endpoint::EndpointKind::Consumer, messenger, handle.channel_name());
    if (!claim) return std::nullopt;
    auto impl = build(messenger, std::move(handle), std::move(shm), options, std::move(claim));
    if (!impl) return std::nullopt;
    return Consumer(std::move(impl));
}

namespace {

// True, after an ERROR line, when the broker dropped the registration (its
// FORCE_SHUTDOWN came) while the consumer was being connected: the channel
// it joined is closed, and the producer it would read may be another's.
bool dropped_while_connecting(const ConsumerImpl &impl) {
    if (!impl.force_shutdown_received.load()) return false;
    utils::log_escaped<Level::ERROR>("[consumer] connection to '{}' failed: the broker dropped the channel "
                                     "(FORCE_SHUTDOWN) while it was being connected",
                                     impl.handle.channel_name());
    return true;
}

std::shared_ptr<ConsumerImpl> build(Messenger &messenger, ChannelHandle handle,
                                    std::unique_ptr<DataBlockConsumer> shm, const ConsumerOptions &options,
                                    endpoint::ChannelClaim claim) {
    auto impl = std::make_shared<ConsumerImpl>();
    impl->handle = std::move(handle);
    impl->shm = std::move(shm);
    impl->messenger = &messenger;
    impl->claim = std::move(claim);
    const std::string name = impl->handle.channel_name();

    bool hooked = false;
    bool ok = false;
    try {
        if (impl->shm && (options.loop_policy != LoopPolicy::MaxRate || options.period_ms.count() > 0)) {
            impl->shm->set_loop_policy(options.loop_policy, options.period_ms);
        }
        impl->fill_facade();
        // Hooked before HELLO: a FORCE_SHUTDOWN that comes meanwhile is not lost.
        impl->register_hooks(impl);
        hooked = true;
        if (impl->handle.is_valid()) impl->say_hello(options.timeout_ms);
        ok = !dropped_while_connecting(*impl) &&
             (impl->handle.data_transport() != "zmq" || make_pull_queue(*impl, options));
    } catch (const std::exception &e) {
        utils::log_escaped<Level::ERROR>("[consumer] connection to '{}' failed: {}", name, e.what());
    }
    if (!ok) {
        // HELLO has gone out and the broker lists us: take both back before
        // the sockets close.
        if (hooked) impl->remove_hooks();
        impl->say_bye();
        messenger.deregister_consumer(name);
        impl.reset(); // gives the claim back after the deregistration
        return nullptr;
    }
    impl->ctrl_send_queue = std::make_unique<MonitoredQueue<PendingCtrlSend>>(options.ctrl_queue_max_depth);
    impl->liveness.set_timeout_ms(options.peer_dead_timeout_ms);
    return impl;
}

} // namespace

void ConsumerImpl::say_hello(int timeout_ms) {
    // The control socket queues only to a finished connection, and a CURVE
    // handshake on a loaded machine can take longer than one send's wait: a
    // consumer that only reads would then never be listed. Try again for as
    // long as the connection itself may take -- unless the broker meanwhile
    // names another producer for the channel (ours died while we attached,
    // and its control port will never answer again) or dropped the channel.
    using Clock = std::chrono::steady_clock;
    constexpr auto kAskBrokerEvery = std::chrono::seconds(1);
    constexpr int kAskBrokerWaitMs = 2000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
    auto next_ask = Clock::now() + kAskBrokerEvery;
    try {
        const std::string payload = peer::make_hello_payload(platform::get_pid());
        std::lock_guard lk(send_mu);
        zmq::socket_t *ctrl = handle.internal_ctrl_socket_ptr();
        if (ctrl == nullptr) return; // each failed send waits; none would here
        while (!handle.send_typed_ctrl(peer::kHello, payload.data(), payload.size())) {
            const auto now = Clock::now();
            if (now >= deadline || force_shutdown_received.load()) return;
            if (now < next_ask || messenger == nullptr) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            const auto info = messenger->discover_producer(
                handle.channel_name(), static_cast<int>(std::min<int64_t>(left, kAskBrokerWaitMs)));
            next_ask = Clock::now() + kAskBrokerEvery;
            if (info && names_another_producer(*ctrl, *info)) {
                producer_replaced_at_hello = true;
                return;
            }
        }
    } catch (...) {
        // The producer learns of us from our first message either way.
    }
}

void ConsumerImpl::say_bye() {
    if (!handle.is_valid()) return;
    try {
        std::lock_guard lk(send_mu);
        if (zmq::socket_t *sock = handle.internal_ctrl_socket_ptr()) sock->set(zmq::sockopt::linger, kConsumerByeLingerMs);
        handle.send_typed_ctrl(peer::kBye, nullptr, 0);
    } catch (...) {
        // Nothing more to do on the way out; the broker's death notice remains.
    }
}

void ConsumerImpl::register_hooks(const std::shared_ptr<ConsumerImpl> &self) {
    const std::string &name = handle.channel_name();
    messenger->on_channel_closing(name, endpoint::weak_hook(self, [](ConsumerImpl &s) {
                                      // Our own finding may have told the owner already.
                                      s.closing_told.store(true);
                                      s.tell_closing_();
                                  }));
    messenger->on_force_shutdown(name, endpoint::weak_hook(self, [](ConsumerImpl &s) {
                                     s.force_shutdown_received.store(true);
                                     endpoint::deliver_force_shutdown(s, kConsumerLogTag);
                                 }));
    messenger->on_channel_error(
        name, endpoint::weak_hook(self, [](ConsumerImpl &s, const std::string &event, const nlohmann::json &body) {
            auto cb = s.copy_cb(s.channel_error_cb);
            if (!s.closed) endpoint::call_guarded(kConsumerLogTag, cb, event, body);
        }));
}

void ConsumerImpl::remove_hooks() {
    const std::string &name = handle.channel_name();
    messenger->on_channel_closing(name, std::function<void()>());
    messenger->on_force_shutdown(name, std::function<void()>());
    messenger->on_channel_error(name, Messenger::ChannelErrorCallback());
}

// --- life cycle -----------------------------------------------------------------
// The sequence is endpoint_life_cycle.hpp's; these are the consumer's steps.

void ConsumerImpl::start_threads_() {
    if (handle.internal_data_socket_ptr()) {
        data_thread = std::thread([self = shared_from_this()] { self->run_data_thread(); });
    }
    ctrl_thread = std::thread([self = shared_from_this()] { self->run_ctrl_thread(); });
    if (shm) shm_thread = std::thread([self = shared_from_this()] { self->run_shm_thread(); });
}

// Nothing reaches the owner's callbacks any more and the broker no longer
// lists us. Touches no channel socket: safe on the endpoint's own threads.
void ConsumerImpl::withdraw_() {
    if (messenger && handle.is_valid()) {
        remove_hooks();
        messenger->deregister_consumer(handle.channel_name());
    }
    endpoint::clear_slots(*this, &ConsumerImpl::zmq_data_cb, &ConsumerImpl::producer_message_cb,
                          &ConsumerImpl::channel_closing_cb, &ConsumerImpl::force_shutdown_cb,
                          &ConsumerImpl::channel_error_cb, &ConsumerImpl::peer_dead_cb);
}

void ConsumerImpl::finish_close_() {
    if (!handle.is_valid()) return;
    say_bye();
    std::lock_guard lk(send_mu);
    handle.invalidate();
}

ConsumerImpl::~ConsumerImpl() { end_(); }

Consumer::Consumer(std::shared_ptr<ConsumerImpl> impl) : pImpl(std::move(impl)) {}

namespace {

// In a fork() child the consumer is the parent's: its threads exist only
// there, and its sockets and data block registration belong to it (a
// socket closed here would signal the parent's I/O thread). Nothing of it is
// joined, closed or freed; it is kept, reachable, until the child ends.
bool keep_if_forked_away(std::shared_ptr<ConsumerImpl> &impl) {
    if (!impl || impl->owner_pid == platform::get_pid()) return false;
    static auto *kept = new std::vector<std::shared_ptr<ConsumerImpl>>();
    try {
        kept->push_back(std::move(impl));
    } catch (...) {
        new std::shared_ptr<ConsumerImpl>(std::move(impl)); // no room: never freed, never destroyed
    }
    return true;
}

} // namespace

Consumer::~Consumer() {
    if (keep_if_forked_away(pImpl)) return;
    if (pImpl) pImpl->close();
}

Consumer::Consumer(Consumer &&other) noexcept = default;

Consumer &Consumer::operator=(Consumer &&other) noexcept {
    if (this != &other) {
        if (!keep_if_forked_away(pImpl) && pImpl) pImpl->close();
        pImpl = std::move(other.pImpl);
    }
    return *this;
}

bool Consumer::start() { return pImpl && pImpl->start(); }

bool Consumer::start_embedded() noexcept { return pImpl && pImpl->start_embedded(); }

void Consumer::stop() {
    // A fork() child has none of the threads a stop would join.
    if (pImpl && pImpl->owner_pid == platform::get_pid()) pImpl->stop();
}

void Consumer::close() {
    if (keep_if_forked_away(pImpl)) return;
    if (pImpl) pImpl->close();
}

bool Consumer::is_running() const { return pImpl && pImpl->running; }
bool Consumer::is_stopping() const { return pImpl && pImpl->stopping; }
bool Consumer::is_valid() const { return pImpl && !pImpl->closed && pImpl->handle.is_valid(); }

// --- sending --------------------------------------------------------------------

bool ConsumerImpl::send_or_queue(PendingCtrlSend entry) {
    if (closed || !handle.is_valid()) return false;
    // Until stop has joined the threads, the control thread owns the socket.
    if (running || threaded) {
        ctrl_send_queue->push(std::move(entry));
        return true;
    }
    std::lock_guard lk(send_mu);
    return endpoint::send_pending(handle, entry);
}

bool Consumer::send(const void *data, size_t len) {
    return pImpl && pImpl->send_or_queue(endpoint::make_pending({}, {}, data, len, true));
}

bool Consumer::send_ctrl(std::string_view type, const void *data, size_t len) {
    return pImpl && pImpl->send_or_queue(endpoint::make_pending({}, type, data, len, false));
}

// --- callbacks ------------------------------------------------------------------

void Consumer::on_zmq_data(DataCallback cb) {
    endpoint::set_slot(pImpl.get(), &ConsumerImpl::zmq_data_cb, std::move(cb));
}
void Consumer::on_producer_message(ProducerMessageCallback cb) {
    endpoint::set_slot(pImpl.get(), &ConsumerImpl::producer_message_cb, std::move(cb));
}
void Consumer::on_channel_closing(NoticeCallback cb) {
    endpoint::set_slot(pImpl.get(), &ConsumerImpl::channel_closing_cb, std::move(cb));
    // Set after the closing was heard or found: nothing told the owner yet.
    if (pImpl) pImpl->tell_closing_();
}
void Consumer::on_force_shutdown(NoticeCallback cb) {
    endpoint::set_slot(pImpl.get(), &ConsumerImpl::force_shutdown_cb, std::move(cb));
    // Set after the hook raised the flag: the hook found no callback to run.
    if (pImpl) endpoint::deliver_force_shutdown(*pImpl, kConsumerLogTag);
}
void Consumer::on_channel_error(ChannelErrorCallback cb) {
    endpoint::set_slot(pImpl.get(), &ConsumerImpl::channel_error_cb, std::move(cb));
}
void Consumer::on_peer_dead(NoticeCallback cb) {
    endpoint::set_slot(pImpl.get(), &ConsumerImpl::peer_dead_cb, std::move(cb));
}

// --- accessors ------------------------------------------------------------------

const std::string &Consumer::channel_name() const { return pImpl ? pImpl->handle.channel_name() : kNoChannelName; }
ChannelPattern Consumer::pattern() const { return pImpl ? pImpl->handle.pattern() : ChannelPattern::PubSub; }
bool Consumer::has_shm() const { return pImpl && pImpl->shm != nullptr; }
ConsumerAttachRefusal Consumer::shm_refusal() const { return pImpl ? pImpl->shm_refusal : ConsumerAttachRefusal::None; }
DataBlockConsumer *Consumer::shm() const { return pImpl ? pImpl->shm.get() : nullptr; }
ChannelHandle &Consumer::channel_handle() { return pImpl->handle; }
std::string Consumer::data_transport() const { return pImpl ? pImpl->handle.data_transport() : "shm"; }
std::string Consumer::zmq_node_endpoint() const { return pImpl ? pImpl->handle.zmq_node_endpoint() : ""; }
QueueReader *Consumer::queue() const { return pImpl ? pImpl->zmq_queue.get() : nullptr; }
Messenger *Consumer::messenger() const { return pImpl ? pImpl->messenger : nullptr; }
uint64_t Consumer::ctrl_queue_dropped() const { return pImpl ? pImpl->ctrl_send_queue->dropped() : 0; }

namespace {
void *raw_socket(const ConsumerImpl *impl, zmq::socket_t *(ChannelHandle::*which)()) {
    if (!impl || impl->closed || impl->threaded) return nullptr;
    auto &handle = const_cast<ChannelHandle &>(impl->handle);
    if (!handle.is_valid()) return nullptr;
    zmq::socket_t *sock = (handle.*which)();
    return sock ? sock->handle() : nullptr;
}
} // namespace

void *Consumer::data_zmq_socket_handle() const noexcept {
    return raw_socket(pImpl.get(), &ChannelHandle::internal_data_socket_ptr);
}
void *Consumer::ctrl_zmq_socket_handle() const noexcept {
    return raw_socket(pImpl.get(), &ChannelHandle::internal_ctrl_socket_ptr);
}

} // namespace quorvane::hub
