#pragma once
// Bodies of the broker's requests, replies and reports, built exactly as the
// control protocol lays them out (keys written only when set stay absent
// otherwise), and the readers that turn replies into registration records.
// Builders return the JSON object; encode_control makes the three frames.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/broker_protocol.hpp"
#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::hub::protocol {

// Everything a REG_REQ of create_channel carries.
struct ChannelRegistration {
    std::string channel_name;
    std::string shm_name;
    ChannelPattern pattern = ChannelPattern::PubSub;
    bool has_shared_memory = false;
    std::string schema_hash; // raw bytes; sent as hex
    uint32_t schema_version = 0;
    uint64_t producer_pid = 0;
    std::string zmq_ctrl_endpoint;
    std::string zmq_data_endpoint;
    std::string zmq_pubkey;
    std::string actor_name;
    std::string actor_uid;
    std::string schema_id;
    std::string schema_blds;
    std::string data_transport; // empty counts as "shm"
    std::string zmq_node_endpoint;
    std::string inbox_endpoint;
    std::string inbox_schema_json;
    std::string inbox_packing;
};

// --- requests and reports (role to broker) ---------------------------------

// REG_REQ of create_channel: no "msg_type"; optional keys only when set;
// "data_transport" only when it is not "shm".
QUORVANE_API json make_reg_req(const ChannelRegistration &reg);
// REG_REQ of register_producer: the always-keys and "msg_type".
QUORVANE_API json make_reg_req(std::string_view channel_name, const ProducerInfo &info);
QUORVANE_API json make_dereg_req(std::string_view channel_name, uint64_t producer_pid);
// CONSUMER_REG_REQ; the four texts are written only when set.
QUORVANE_API json make_consumer_reg_req(std::string_view channel_name, uint64_t consumer_pid,
                                        std::string_view consumer_uid = {}, std::string_view consumer_name = {},
                                        std::string_view expected_schema_id = {},
                                        std::string_view consumer_queue_type = {});
QUORVANE_API json make_consumer_dereg_req(std::string_view channel_name, uint64_t consumer_pid);
QUORVANE_API json make_disc_req(std::string_view channel_name);
QUORVANE_API json make_schema_req(std::string_view channel_name);
QUORVANE_API json make_channel_list_req();
QUORVANE_API json make_role_presence_req(std::string_view uid);
QUORVANE_API json make_role_info_req(std::string_view uid);
QUORVANE_API json make_shm_block_query_req(std::string_view channel);
QUORVANE_API json make_metrics_req(std::string_view channel_name);

// null, {} and [] count as no metrics; anything else is sent unchanged.
QUORVANE_API bool metrics_empty(const json &metrics);
QUORVANE_API json make_heartbeat_req(std::string_view channel_name, uint64_t producer_pid,
                                     const json &metrics = nullptr);
QUORVANE_API json make_metrics_report_req(std::string_view channel_name, std::string_view uid, json metrics);
QUORVANE_API json make_checksum_error_report(std::string_view channel_name, int32_t slot_index,
                                             std::string_view error, uint64_t reporter_pid);
// "data" only when not empty.
QUORVANE_API json make_channel_notify_req(std::string_view target_channel, std::string_view sender_uid,
                                          std::string_view event, std::string_view data = {});
QUORVANE_API json make_channel_broadcast_req(std::string_view target_channel, std::string_view sender_uid,
                                             std::string_view message, std::string_view data = {});

// --- replies (broker to role) ----------------------------------------------

// "ERROR" body; "correlation_id" only when not empty.
QUORVANE_API json make_error_reply(std::string_view error_code, std::string_view message,
                                   std::string_view correlation_id = {});
QUORVANE_API json make_reg_ack(std::string_view channel_name, std::string_view correlation_id = {});
QUORVANE_API json make_dereg_ack(std::string_view correlation_id = {});
QUORVANE_API json make_consumer_reg_ack(std::string_view channel_name, std::string_view correlation_id = {});
QUORVANE_API json make_consumer_dereg_ack(std::string_view correlation_id = {});

// What DISC_ACK hands out (schema hash as the registered text).
struct DiscoveryReply {
    std::string shm_name;
    std::string schema_hash;
    uint32_t schema_version = 0;
    json metadata; // null when none was registered
    uint32_t consumer_count = 0;
    bool has_shared_memory = false;
    ChannelPattern channel_pattern = ChannelPattern::PubSub;
    std::string zmq_ctrl_endpoint;
    std::string zmq_data_endpoint;
    std::string zmq_pubkey;
    std::string data_transport = "shm";
    std::string zmq_node_endpoint;
};
QUORVANE_API json make_disc_ack(const DiscoveryReply &reply, std::string_view correlation_id = {});
QUORVANE_API json make_schema_ack(std::string_view channel_name, std::string_view schema_id, std::string_view blds,
                                  std::string_view schema_hash, std::string_view correlation_id = {});
// `channels`: array of {"name","producer_uid","schema_id","consumer_count","status"}.
QUORVANE_API json make_channel_list_ack(json channels);
// "present" false, optionally with "error" (e.g. "missing uid").
QUORVANE_API json make_role_presence_absent(std::string_view error = {});
QUORVANE_API json make_role_presence_found(std::string_view channel, std::string_view role);
QUORVANE_API json make_role_info_not_found(std::string_view error = {});
QUORVANE_API json make_role_info_found(std::string_view channel, std::string_view inbox_endpoint,
                                       std::string_view inbox_packing, json inbox_schema);
// `blocks`: array of {"channel","shm_name","producer","consumers","shm_metrics"}.
QUORVANE_API json make_shm_block_query_ack(json blocks);
QUORVANE_API json make_metrics_ack_channel(std::string_view channel, json metrics);
QUORVANE_API json make_metrics_ack_all(json channels);

// The reply type the broker picks for a registration or discovery request:
// its acknowledgement when "status" is "success", otherwise "ERROR".
// Empty for a type that has no acknowledgement.
QUORVANE_API std::string_view ack_type_of(std::string_view request_type);
QUORVANE_API std::string reply_type_for(std::string_view request_type, const json &reply_body);

// --- reading replies into records (throw ProtocolError) ---------------------

// "status" exactly "success".
QUORVANE_API bool is_success(const json &body);
// DISC_ACK into a ConsumerInfo: "shm_name", "schema_hash" (decoded) and
// "schema_version" are required; every other key, when present, must hold
// the type of its field.
QUORVANE_API ConsumerInfo read_consumer_info(const json &disc_ack);
// SCHEMA_ACK: each text empty when missing; the hash text kept as received.
QUORVANE_API ChannelSchemaInfo read_channel_schema_info(const json &schema_ack);
// ROLE_INFO_ACK with "found" true: "inbox_schema" kept only when an array.
QUORVANE_API RoleInfoResult read_role_info(const json &role_info_ack);

} // namespace quorvane::hub::protocol
