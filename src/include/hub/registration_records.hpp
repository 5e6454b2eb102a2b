#pragma once
// Plain value records that carry registration input into the broker client
// and broker answers back out of it, plus the channel pattern and the
// decoding of schema hashes. No record holds a lock, a socket or a reference
// to the messenger; all are copyable and movable.
//
// Schema hashes are raw bytes (normally 32) inside the records and 64
// lower-case hex characters on the wire; ChannelSchemaInfo keeps the text.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::hub {

// How a channel's data moves: PubSub (XPUB/SUB), Pipeline (PUSH/PULL),
// Bidir (no data socket; data travels over the control sockets).
enum class ChannelPattern : int32_t { PubSub = 0, Pipeline = 1, Bidir = 2 };

// Exactly "Pipeline" or "Bidir" map to their value; every other text is PubSub.
QUORVANE_API ChannelPattern channel_pattern_from_str(std::string_view text);
// Wire text of a pattern; values outside the enumeration read as "PubSub".
QUORVANE_API std::string channel_pattern_to_str(ChannelPattern pattern);

// Input of Messenger::create_channel.
struct ChannelRegistrationOptions {
    ChannelPattern pattern = ChannelPattern::PubSub;
    bool has_shared_memory = false;
    std::string schema_hash; // raw bytes; empty: no hash
    uint32_t schema_version = 0;
    int32_t timeout_ms = 5000; // worker's wait for REG_ACK; not sent
    std::string actor_name;
    std::string actor_uid;
    std::string schema_id;
    std::string schema_blds;
    std::string data_transport; // "shm" or "zmq"; empty counts as "shm"
    std::string zmq_node_endpoint;
    std::string inbox_endpoint;
    std::string inbox_schema_json;
    std::string inbox_packing;
};

// Input of Messenger::register_producer; each field is sent under its own name.
struct ProducerInfo {
    std::string shm_name;
    uint64_t producer_pid = 0;
    std::string schema_hash; // raw bytes
    uint32_t schema_version = 0;
    bool has_shared_memory = false;
    ChannelPattern channel_pattern = ChannelPattern::PubSub;
    std::string zmq_ctrl_endpoint;
    std::string zmq_data_endpoint;
    std::string zmq_pubkey;
};

// Result of discovery (DISC_ACK).
struct ConsumerInfo {
    std::string shm_name;
    std::string schema_hash; // raw bytes, decoded from the hex text
    uint32_t schema_version = 0;
    bool has_shared_memory = false;
    ChannelPattern channel_pattern = ChannelPattern::PubSub;
    std::string zmq_ctrl_endpoint;
    std::string zmq_data_endpoint;
    std::string zmq_pubkey;
    uint32_t consumer_count = 0;
    std::string data_transport = "shm";
    std::string zmq_node_endpoint;
};

// Result of Messenger::query_channel_schema; the hash text is kept as received.
struct ChannelSchemaInfo {
    std::string schema_id;
    std::string blds;
    std::string schema_hash;
};

// Result of Messenger::query_role_info.
struct RoleInfoResult {
    std::string inbox_endpoint;
    nlohmann::json inbox_schema; // the reply's "inbox_schema" as sent (the registered schema object); null when absent
    std::string inbox_packing;
};

namespace internal {
// 32 raw bytes for a 64-character hex text (either case); empty otherwise.
// Never throws.
QUORVANE_API std::string hex_decode_schema_hash(std::string_view text);
} // namespace internal

} // namespace quorvane::hub
