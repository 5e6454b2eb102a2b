// The channel operations of hub::Messenger in the calling thread: the gates,
// the sockets (made here, never on the worker) and the commands handed to the
// worker (messenger_channel_commands.cpp).
#include "hub/messaging/channel_sockets.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "hub/messaging/reg_req.hpp"
#include "hub/messenger.hpp"
#include "hub/zmq_context.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

using internal::LogLevel;
using internal::mlog;

namespace {

// REG_REQ of a new channel: the options' values, then what only this
// process knows.
protocol::ChannelRegistration new_channel_registration(const std::string &channel,
                                                       const ChannelRegistrationOptions &options,
                                                       const internal::ProducerSockets &sockets,
                                                       const std::string &public_key) {
    protocol::ChannelRegistration reg = protocol::registration_from(options);
    reg.channel_name = channel;
    // The block takes the channel's own name: channel "cam" with shared memory gives "cam",
    // without it an empty string. create_channel reads this field back for the handle, so the
    // broker and the handle carry the same name.
    reg.shm_name = options.has_shared_memory ? channel : std::string();
    reg.producer_pid = platform::get_pid();
    reg.zmq_ctrl_endpoint = sockets.ctrl_endpoint;
    reg.zmq_data_endpoint = sockets.data_endpoint;
    reg.zmq_pubkey = public_key;
    return reg;
}

} // namespace

// Binds the sockets before it registers, because the registration carries the endpoints the
// binding produced. Until the handle takes them over, the sockets belong to this call, so every
// early return after the binding closes them. Each failure gives nullopt.
std::optional<ChannelHandle> Messenger::create_channel(const std::string &channel,
                                                       const ChannelRegistrationOptions &options) {
    if (!pImpl || !pImpl->connected.load()) {
        mlog<LogLevel::ERROR>("Messenger: create_channel('{}') — not connected.", channel);
        return std::nullopt;
    }
    // submit() refuses on the worker thread too, but only after a key pair had been generated and
    // ports bound for a call that cannot succeed.
    if (pImpl->refuse_on_worker("create_channel()")) {
        return std::nullopt;
    }
    zmq::context_t *context = get_zmq_context();
    if (context == nullptr) {
        mlog<LogLevel::ERROR>("Messenger: create_channel() — ZeroMQ context is not running.");
        return std::nullopt;
    }
    const auto keys = internal::CurveKeyPair::generate();
    if (!keys) {
        mlog<LogLevel::ERROR>("Messenger: create_channel('{}') — keypair generation failed.", channel);
        return std::nullopt;
    }
    internal::ProducerSockets sockets = internal::bind_producer_sockets(*context, options.pattern, *keys);

    CreateChannelCmd cmd;
    cmd.registration = new_channel_registration(channel, options, sockets, keys->public_key);
    // With a positive value, submit() can take back a request still queued when the time runs out.
    // With zero or less there is no such limit, and the caller blocks until the worker answers.
    cmd.timeout_ms = options.timeout_ms;
    // Copied now because the command is moved away by submit(), after which its strings can no
    // longer be relied on.
    const std::string shm_name = cmd.registration.shm_name;

    if (!pImpl->submit(std::move(cmd), "create_channel()")) {
        return std::nullopt; // the sockets close here, releasing their ports
    }
    if (get_zmq_context() == nullptr) {
        // Terminated while the worker registered the channel.
        mlog<LogLevel::ERROR>("Messenger: create_channel() — ZeroMQ context is not running.");
        return std::nullopt;
    }
    // Only the two socket members are moved out, so has_data can still be read in the same
    // argument list, whatever order the arguments are evaluated in.
    return make_producer_handle(channel, options.pattern, options.has_shared_memory, std::move(sockets.ctrl),
                                std::move(sockets.data), sockets.has_data, shm_name);
}

// Returns once the command is queued, with no result for the caller. The gate is a started worker,
// not a live connection, so a command queued while disconnected still reaches the worker.
void Messenger::register_producer(const std::string &channel, const ProducerInfo &info) {
    if (!pImpl || !pImpl->worker_started.load()) {
        mlog<LogLevel::WARN>("Messenger: register_producer('{}') — worker not started.", channel);
        return;
    }
    pImpl->enqueue(RegisterProducerCmd{channel, info});
}

void Messenger::unregister_channel(const std::string &channel) {
    if (!pImpl || !pImpl->worker_started.load()) {
        mlog<LogLevel::WARN>("Messenger: unregister_channel('{}') — worker not started.", channel);
        return;
    }
    // The DEREG_REQ outcome is only logged. A caller that needs to know the hub has read it
    // follows up with await_withdrawals().
    pImpl->enqueue(UnregisterChannelCmd{channel});
}

bool Messenger::await_withdrawals(int timeout_ms) {
    if (!pImpl || !pImpl->worker_started.load() || !pImpl->connected.load()) {
        return true; // nothing sent can still be answered
    }
    // Joins the back of the queue, so withdrawals this thread queued earlier are handled first.
    // With a timeout of 200 behind a request that runs for 5000 ms, the caller gets false after
    // about 200 ms. On the worker thread the answer is false at once.
    return pImpl->submit(AwaitWithdrawalsCmd{timeout_ms, {}}, "await_withdrawals()");
}

std::optional<ConsumerInfo> Messenger::discover_producer(const std::string &channel, int timeout_ms) {
    if (!pImpl || !pImpl->worker_started.load()) {
        mlog<LogLevel::WARN>("Messenger: discover_producer('{}') — worker not started.", channel);
        return std::nullopt;
    }
    // The empty braces build the promise; the ticket after it keeps its default.
    return pImpl->submit(DiscoverChannelCmd{channel, timeout_ms, {}}, "discover_producer()");
}

// Runs in the opposite order to create_channel: the worker's exchange comes first, since the
// consumer sockets are connected from the ConsumerInfo it returns.
std::optional<ChannelHandle> Messenger::connect_channel(const std::string &channel, int timeout_ms,
                                                        const std::string &expected_schema_hash,
                                                        const std::string &consumer_uid,
                                                        const std::string &consumer_name,
                                                        const std::string &expected_schema_id,
                                                        const std::string &consumer_queue_type) {
    if (!pImpl || !pImpl->connected.load()) {
        mlog<LogLevel::ERROR>("Messenger: connect_channel('{}') — not connected.", channel);
        return std::nullopt;
    }
    if (get_zmq_context() == nullptr) {
        mlog<LogLevel::ERROR>("Messenger: connect_channel() — ZeroMQ context is not running.");
        return std::nullopt;
    }
    // Five neighbouring strings share one type, so swapping two compiles silently; keep them in
    // the member order of ConnectChannelCmd.
    const auto info = pImpl->submit(ConnectChannelCmd{channel, timeout_ms, expected_schema_hash, consumer_uid,
                                                      consumer_name, expected_schema_id, consumer_queue_type, {}},
                                    "connect_channel()");
    if (!info) {
        return std::nullopt;
    }
    // Read again: the context may have been terminated while the worker ran.
    zmq::context_t *context = get_zmq_context();
    if (context == nullptr) {
        mlog<LogLevel::ERROR>("Messenger: connect_channel() — ZeroMQ context is not running.");
        return std::nullopt;
    }
    internal::ConsumerSockets sockets = internal::connect_consumer_sockets(*context, *info);
    return make_consumer_handle(channel, info->channel_pattern, info->has_shared_memory, std::move(sockets.ctrl),
                                std::move(sockets.data), sockets.has_data, info->shm_name, info->data_transport,
                                info->zmq_node_endpoint);
}

void Messenger::register_consumer(const std::string &channel, const ConsumerInfo &info) {
    if (!pImpl || !pImpl->worker_started.load()) {
        mlog<LogLevel::WARN>("Messenger: register_consumer('{}') — worker not started.", channel);
        return;
    }
    pImpl->enqueue(RegisterConsumerCmd{channel, info});
}

void Messenger::deregister_consumer(const std::string &channel) {
    if (!pImpl || !pImpl->worker_started.load()) {
        mlog<LogLevel::WARN>("Messenger: deregister_consumer('{}') — worker not started.", channel);
        return;
    }
    // Whether anything is sent is decided on the worker: a registration made on an earlier broker
    // link is forgotten without a request.
    pImpl->enqueue(DeregisterConsumerCmd{channel});
}

} // namespace quorvane::hub
