#pragma once
// broker::BrokerService: the hub's broker. A hub program builds it from a
// Config, calls run() on a thread of its own (the broker thread, which owns
// every broker socket) and, from any other thread, queues requests or reads
// consistent views of the channel table.
//
// Threads and locks:
//   - run() holds the query mutex from the end of each poll (at most 100 ms)
//     to the end of that pass; the query operations take the same mutex, so
//     they see the state between two passes and wait at most one pass.
//   - The request operations take only their own queue's mutex for one append;
//     the broker thread works the queues off in its next pass.
//   - on_ready runs on the broker thread before the first pass, without a lock.
//     The federation callbacks run on the broker thread with the query mutex
//     held: they may call stop() and the request operations, never a query
//     (it would wait for the mutex its own thread holds).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/policy_types.hpp"
#include "hub/broker_protocol.hpp"
#include "utils/hub_config.hpp"
#include "utils/export.hpp"

namespace quorvane::broker {

// Kind frame of every control message (the byte 'C').
inline constexpr std::string_view kFrameTypeControl = hub::internal::kFrameTypeControl;

// What a CHECKSUM_ERROR_REPORT causes.
enum class ChecksumErrorPolicy : int32_t {
    Log = 0,        // logged only
    NotifyOnly = 1, // also forwarded to the channel's members
};

// One row of query_channel_snapshot().
struct ChannelSnapshotEntry {
    std::string name;
    std::string status; // "PendingReady", "Ready", "Closing" or "Unknown"
    int32_t consumer_count = 0;
    uint64_t producer_pid = 0;
    std::string schema_hash;
    std::string producer_actor_name;
    std::string producer_actor_uid;
};

class BrokerServiceImpl;

class QUORVANE_API BrokerService {
public:
    struct Config {
        std::string broker_endpoint = "tcp://0.0.0.0:5570";
        // With CURVE the broker also serves ZAP on its own context and knows
        // each client's public key, which is how peer hubs are verified.
        // Without it peer hubs are told apart only by routing id.
        bool use_curve = true;
        // Whole seconds; 0 switches the heartbeat time-out off.
        std::chrono::seconds channel_timeout{10};
        // Period of the dead-consumer check; 0 switches it off.
        std::chrono::seconds consumer_liveness_check{5};
        ChecksumErrorPolicy checksum_error_policy = ChecksumErrorPolicy::Log;
        // From a channel entering Closing to its FORCE_SHUTDOWN.
        std::chrono::seconds channel_shutdown_grace{5};
        // Connections served at once; one more is told why and closed.
        std::size_t max_connections = HubConfig::kDefaultMaxConnections;
        // Z85, 40 characters each. Used only when both are set (and use_curve);
        // otherwise a fresh pair is generated. Checked when run() applies them.
        std::string server_secret_key;
        std::string server_public_key;
        // Called once by run() after the bind: (bound endpoint, server public key).
        std::function<void(const std::string &, const std::string &)> on_ready;
        ConnectionPolicy connection_policy = ConnectionPolicy::Open;
        std::vector<KnownActor> known_actors;
        std::vector<ChannelPolicy> channel_policies; // first match wins
        std::vector<std::string> schema_search_dirs; // empty: the schema library's defaults
        // While empty the broker opens no peer links and relays nothing.
        std::string hub_uid;
        std::vector<HubPeerConfig> peers;
        std::function<void(const std::string &hub_uid)> on_hub_connected;
        std::function<void(const std::string &hub_uid)> on_hub_disconnected;
        std::function<void(const std::string &channel, const std::string &payload, const std::string &sender_uid)>
            on_hub_message;
    };

    // Settles the keys; throws std::runtime_error
    // "BrokerService: zmq_curve_keypair failed" when a pair cannot be made.
    explicit BrokerService(Config cfg);
    // The owner calls stop() and waits for run() to return first. Wipes the
    // secret key texts.
    ~BrokerService();
    BrokerService(const BrokerService &) = delete;
    BrokerService &operator=(const BrokerService &) = delete;

    // The broker loop on the calling thread until stop(). Socket set-up and
    // polling errors pass through as zmq::error_t; a malformed message never
    // ends the loop.
    void run();
    // Any thread; run() returns after the pass under way.
    void stop();
    // Configured or generated Z85 public key; empty without CURVE.
    const std::string &server_public_key() const;

    // Queued for the next pass; the outcome shows only in the log.
    // Broadcasts queued here carry the sender uid "admin_shell", which the
    // broker refuses from roles; any other "sender_uid" of a notify or
    // broadcast is only what the sending role claims.
    void request_close_channel(const std::string &channel);
    void request_broadcast_channel(const std::string &channel, const std::string &message, const std::string &data);
    void send_hub_targeted_msg(const std::string &target_hub_uid, const std::string &channel,
                               const std::string &payload);

    std::vector<ChannelSnapshotEntry> query_channel_snapshot() const;
    // Compact JSON array: {"consumer_count","name","producer_pid","schema_hash","status"} per channel.
    std::string list_channels_json_str() const;
    // The METRICS_REQ answer without "shm_blocks"; an empty name gives every
    // channel of the metrics store under "channels".
    std::string query_metrics_json_str(const std::string &channel) const;
    // The SHM_BLOCK_QUERY_REQ answer; an empty name gives every channel.
    std::string query_shm_blocks_json_str(const std::string &channel) const;

private:
    std::unique_ptr<BrokerServiceImpl> pImpl;
};

} // namespace quorvane::broker
