#pragma once
// broker::ChannelRegistry: the broker's in-memory table of channels and their
// consumers. A plain container with four rules of its own:
//   - a re-registration under the same schema hash replaces the channel but
//     keeps its consumers; under another hash it is refused;
//   - a heartbeat turns PendingReady into Ready;
//   - consumers are keyed by their ROUTER routing identity (a non-empty one);
//   - a channel is removed only by the pid that registered it.
// It checks no policy, schema or process liveness; its callers do. It keeps
// count of what each producer connection's channels store (see Usage), for
// the bounds its callers apply.
//
// Channel states as the registry and its callers drive them:
//
//   register ──> PendingReady ──heartbeat──> Ready
//                    │   ^                     │
//                    │   └── same-hash REG ────┤ (from any state)
//                    └──── close/time-out ─────┴──> Closing ──deadline──> removed
//
// Threads: no lock of its own. The broker thread uses it inside a pass and the
// public queries under the broker's query mutex; pointers and references it
// hands out are used only while that mutex is held.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::broker {

enum class ChannelStatus : int32_t {
    PendingReady = 0, // registered, no heartbeat since the (re-)registration
    Ready = 1,        // at least one heartbeat since the (re-)registration
    Closing = 2,      // closing announced; force-shut at closing_deadline
};

// "PendingReady", "Ready", "Closing"; "Unknown" for any other value.
QUORVANE_API const char *channel_status_text(ChannelStatus status);

struct ConsumerEntry {
    uint64_t consumer_pid = 0;
    std::string consumer_hostname;
    std::string zmq_identity; // routing identity bytes; empty: gets no pushes
    std::string consumer_name;
    std::string consumer_uid;
    std::chrono::system_clock::time_point registered_at = std::chrono::system_clock::now();
};

struct ChannelEntry {
    std::string shm_name;
    std::string schema_hash; // as the producer sent it; compared byte for byte
    uint32_t schema_version = 0;
    uint64_t producer_pid = 0;
    std::string producer_hostname;
    std::string producer_actor_name;
    std::string producer_actor_uid;
    nlohmann::json metadata; // null when the request had none
    std::vector<ConsumerEntry> consumers;
    ChannelStatus status = ChannelStatus::PendingReady;
    std::chrono::steady_clock::time_point last_heartbeat = std::chrono::steady_clock::now();
    bool has_shared_memory = false;
    hub::ChannelPattern channel_pattern = hub::ChannelPattern::PubSub;
    std::string zmq_ctrl_endpoint;
    std::string zmq_data_endpoint;
    std::string zmq_pubkey;
    std::string data_transport = "shm";
    std::string zmq_node_endpoint;
    std::string inbox_endpoint;
    std::string inbox_schema_json;
    std::string inbox_packing;
    std::string schema_id;
    std::string schema_blds;
    std::string producer_zmq_identity; // routing identity bytes; empty: gets no pushes
    std::chrono::steady_clock::time_point closing_deadline{};
};

class QUORVANE_API ChannelRegistry {
public:
    using Map = std::unordered_map<std::string, ChannelEntry>;
    // Channels and the bytes their registrations store (stored_bytes), of one
    // producer connection or of all.
    struct Usage {
        std::size_t channels = 0;
        std::size_t bytes = 0;
    };
    // What registering `name` for the connection `identity` with `bytes`
    // stored would leave: that connection's usage and the total, the
    // channel's present registration (if any) counted out.
    struct UsageAfter {
        Usage connection;
        Usage total;
    };

    // The texts a registration keeps for the channel's life (its metadata as
    // compact text, its schemas, names and endpoints); consumers not included.
    static std::size_t stored_bytes(const ChannelEntry &entry);

    // Inserts, or replaces a channel of the same schema hash keeping its
    // consumers; false (nothing changed) when the name is held under another hash.
    bool register_channel(const std::string &name, ChannelEntry entry);
    std::optional<ChannelEntry> find_channel(const std::string &name) const;
    // Valid until that channel is removed.
    ChannelEntry *find_channel_mutable(const std::string &name);
    // Stamps last_heartbeat; PendingReady becomes Ready. False when absent.
    bool update_heartbeat(const std::string &name);
    // The same for an entry already looked up.
    static void update_heartbeat(ChannelEntry &entry);
    // Replaces every consumer of the same non-empty identity, then appends.
    // False when the channel is absent; the status is not looked at.
    bool register_consumer(const std::string &name, ConsumerEntry consumer);
    // Removes the first consumer with that pid.
    bool deregister_consumer(const std::string &name, uint64_t consumer_pid);
    // Removes the channel only when producer_pid matches.
    bool deregister_channel(const std::string &name, uint64_t producer_pid);
    std::vector<ConsumerEntry> find_consumers(const std::string &name) const;
    // Every channel, whatever its status, whose last heartbeat is at least
    // `timeout` old (inclusive).
    std::vector<std::string> find_timed_out_channels(std::chrono::nanoseconds timeout) const;
    std::vector<std::string> list_channels() const;
    Map &all_channels() { return channels_; }
    const Map &all_channels() const { return channels_; }
    std::size_t size() const { return channels_.size(); }
    Usage usage() const { return total_; }
    Usage usage_of(const std::string &producer_zmq_identity) const;
    UsageAfter usage_after(const std::string &name, const std::string &producer_zmq_identity,
                           std::size_t bytes) const;

private:
    // Whose a channel is and what it stores, as registered.
    struct Footprint {
        std::string identity;
        std::size_t bytes = 0;
    };
    void count_in_(const std::string &name, const ChannelEntry &entry);
    void count_out_(const std::string &name);

    Map channels_;
    std::unordered_map<std::string, Footprint> footprints_;
    std::unordered_map<std::string, Usage> by_connection_;
    Usage total_;
};

} // namespace quorvane::broker
