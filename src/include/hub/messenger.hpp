#pragma once
// The broker client of a process. Each messenger owns one connection to the
// broker and one worker thread: every operation becomes a command that the
// worker executes in queue order; the worker also reads the notifications the
// broker pushes, watches the link through a socket monitor and sends the
// periodic heartbeats of the channels this messenger created.
//
// Threads: any caller thread may use the operations. Every notification
// callback and the hub-dead callback run on the worker, one at a time; a
// callback may set callbacks, queue commands and destroy the messenger. An
// operation that waits for the worker (connect, disconnect, create_channel,
// connect_channel, discover_producer and the queries) is refused when called
// from a callback, with one ERROR line and its failure value, instead of
// waiting for itself. Lock order: API mutex before queue mutex; no callback
// runs under a lock of the messenger.
//
// Destroy every messenger before the process-wide ZeroMQ context is shut
// down (zmq_context.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/channel_handle.hpp"
#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

class MessengerImpl;
struct MessengerAccess;

class QUORVANE_API Messenger {
public:
    using HubDeadCallback = std::function<void()>;
    using ConsumerDiedCallback = std::function<void(uint64_t pid, std::string reason)>;
    using ChannelErrorCallback = std::function<void(std::string event, nlohmann::json body)>;

    Messenger();
    // Stops the worker ahead of every queued command and joins it (from a
    // callback: lets it end on its own); commands still queued are answered
    // with their failure result. Returns promptly whatever is queued.
    ~Messenger();
    Messenger(Messenger &&other) noexcept;
    Messenger &operator=(Messenger &&other) noexcept;
    Messenger(const Messenger &) = delete;
    Messenger &operator=(const Messenger &) = delete;

    // The process-wide messenger of the hub module; null while that module
    // does not run. The caller does not own it.
    static Messenger *get_instance();

    // Sets up the broker link on the worker (starting the worker on first use)
    // and waits for the outcome. An empty `broker_pubkey` connects in plain
    // text; a 40-character Z85 key makes this a CURVE client with the given
    // client key pair, or a fresh one when those are not both 40 characters.
    // True means the socket is set up, not that the broker answered.
    bool connect(const std::string &broker_endpoint, const std::string &broker_pubkey = {},
                 const std::string &client_pubkey = {}, const std::string &client_seckey = {});
    // Closes the link and forgets the heartbeat registry; returns at once when
    // not connected. Goes ahead of queued commands and ends a request that
    // waits for the broker, so it returns promptly; commands queued behind it
    // find the messenger not connected. The worker keeps running for a later
    // connect.
    void disconnect();

    // Callback setters work at any time. Per-channel setters: an empty
    // function removes the channel's entry.
    void on_hub_dead(HubDeadCallback cb);
    void on_channel_closing(std::function<void(const std::string &channel)> cb);
    void on_channel_closing(const std::string &channel, std::function<void()> cb);
    // A FORCE_SHUTDOWN of a channel this messenger registered that came while
    // no callback was set runs the next one set for it at once, on the
    // setter's thread (a new registration of the channel forgets it).
    void on_force_shutdown(const std::string &channel, std::function<void()> cb);
    void on_consumer_died(const std::string &channel, ConsumerDiedCallback cb);
    void on_channel_error(const std::string &channel, ChannelErrorCallback cb);

    // Heartbeats of channels this messenger created. Each only queues a
    // command and does nothing before the first connect.
    void suppress_periodic_heartbeat(const std::string &channel, bool suppress);
    void enqueue_heartbeat(const std::string &channel);
    void enqueue_heartbeat(const std::string &channel, nlohmann::json metrics);

    // --- producer side --------------------------------------------------------
    // Binds the channel's control socket (ROUTER) and, unless Bidir, its data
    // socket (XPUB for PubSub, PUSH for Pipeline) on loopback as CURVE servers
    // of a fresh key pair, registers the channel (REG_REQ, waiting up to
    // `options.timeout_ms`), sends its first heartbeat and keeps heartbeating
    // it. Empty on every logged refusal or failure (the ports are released);
    // throws zmq::error_t when a socket cannot be made or bound.
    std::optional<ChannelHandle> create_channel(const std::string &channel,
                                                const ChannelRegistrationOptions &options);
    // Registration without sockets; returns once queued, the outcome is only
    // logged. The channel's heartbeats carry `info.producer_pid`.
    void register_producer(const std::string &channel, const ProducerInfo &info);
    // Stops the channel's heartbeats and sends DEREG_REQ; returns once queued.
    void unregister_channel(const std::string &channel);

    // --- consumer side --------------------------------------------------------
    // DISC_REQ, asked again while the channel is not ready, within `timeout_ms`.
    std::optional<ConsumerInfo> discover_producer(const std::string &channel, int timeout_ms = 5000);
    // Discovers the channel, compares the schema hash (raw bytes; empty: no
    // comparison), registers the consumer (CONSUMER_REG_REQ) and connects the
    // consumer's control socket (DEALER) and data socket (SUB or PULL; none for
    // Bidir), as CURVE clients when the producer has a public key. Throws
    // zmq::error_t when a socket cannot be made or connected.
    std::optional<ChannelHandle> connect_channel(const std::string &channel, int timeout_ms = 5000,
                                                 const std::string &expected_schema_hash = {},
                                                 const std::string &consumer_uid = {},
                                                 const std::string &consumer_name = {},
                                                 const std::string &expected_schema_id = {},
                                                 const std::string &consumer_queue_type = {});
    // CONSUMER_REG_REQ without sockets (no field of `info` is sent) and
    // CONSUMER_DEREG_REQ; both return once queued, the outcome is only logged.
    void register_consumer(const std::string &channel, const ConsumerInfo &info);
    void deregister_consumer(const std::string &channel);
    // Waits until the broker has answered every withdrawal (unregister_channel,
    // deregister_consumer) queued before the call, at most `timeout_ms`
    // (counted from the call). False when the bound passed first; true when
    // nothing is left to await, also at once when not connected or once the
    // link is lost (nothing can answer then). A process that stops calls it
    // before destroying the messenger: a broker that is behind with this
    // connection drops what it has not read when the connection ends, and
    // destruction waits for the replies only briefly.
    bool await_withdrawals(int timeout_ms);

    // --- queries: block the caller until the reply or `timeout_ms` ------------
    // From a messenger callback they are refused (they run on the worker).
    std::optional<ChannelSchemaInfo> query_channel_schema(const std::string &channel, int timeout_ms = 5000);
    // The SHM_BLOCK_QUERY_ACK body text as received; empty channel: all.
    std::string query_shm_blocks(const std::string &channel, int timeout_ms = 5000);
    // One JSON object per registered channel.
    std::vector<nlohmann::json> list_channels(int timeout_ms = 5000);
    bool query_role_presence(const std::string &uid, int timeout_ms = 5000);
    // Empty when no producer has that uid.
    std::optional<RoleInfoResult> query_role_info(const std::string &uid, int timeout_ms = 5000);

    // --- reports: queued, never answered --------------------------------------
    void enqueue_channel_notify(const std::string &target_channel, const std::string &sender_uid,
                                const std::string &event, const std::string &data);
    void enqueue_channel_broadcast(const std::string &target_channel, const std::string &sender_uid,
                                   const std::string &message, const std::string &data);
    void enqueue_metrics_report(const std::string &channel, const std::string &uid, nlohmann::json metrics);
    void report_checksum_error(const std::string &channel, int slot_index, std::string_view error);

    // Messages for this client that the hub said it dropped when it cut the
    // client off (behind, or not reading), summed over its ERROR notices;
    // each notice is also a WARN line. Any thread.
    uint64_t hub_dropped_count() const;

private:
    // Library code that extends the worker reaches the implementation here.
    friend struct MessengerAccess;
    // Shared with the worker thread, which keeps it alive until it has ended.
    std::shared_ptr<MessengerImpl> pImpl;
};

} // namespace quorvane::hub
