#pragma once
// The client side of the control protocol: bodies of the requests and
// reports a role sends, built exactly as the protocol lays them out (keys
// written only when set stay absent otherwise), and the readers that turn the
// broker's replies into registration records. Builders return the JSON
// object; encode_control makes the three frames. The replies the broker
// builds are in hub/detail/broker_replies.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/broker_protocol.hpp"
#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::hub::protocol {

// REG_REQ as it travels: what a role writes (make_reg_req) and what the broker
// reads back, with the wire's own values (the schema hash as hex text, the
// pattern as its word) so the broker keeps what the role sent, byte for byte.
// Its keys are listed once, beside the writer and the reader, in
// hub/messaging/reg_req.cpp; the validation table takes them from there.
struct ChannelRegistration {
    std::string channel_name;
    std::string shm_name;
    uint64_t producer_pid = 0;
    std::string schema_hash_hex; // format_tools::bytes_to_hex of the raw hash
    uint32_t schema_version = 0;
    bool has_shared_memory = false;
    std::string channel_pattern = "PubSub"; // channel_pattern_to_str
    std::string zmq_ctrl_endpoint;
    std::string zmq_data_endpoint;
    std::string zmq_pubkey;
    std::string actor_name;
    std::string actor_uid;
    std::string schema_id;
    std::string schema_blds;
    std::string data_transport = "shm"; // sent only when it is another
    std::string zmq_node_endpoint;
    std::string inbox_endpoint;
    std::string inbox_schema_json;
    std::string inbox_packing;
    // Read by the broker, never sent by a role.
    std::string producer_hostname;
    json metadata; // null unless an object came
};

// --- requests and reports (role to broker) ---------------------------------

// REG_REQ of create_channel: no "msg_type"; the optional texts only when
// set; "data_transport" only when it is not "shm".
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

// --- reading replies into records (throw ProtocolError) ---------------------

// "status" exactly "success".
QUORVANE_API bool is_success(const json &body);
// True when a DISC_ACK holds its required keys: "shm_name" and "schema_hash"
// as strings and "schema_version" as a non-negative integer.
QUORVANE_API bool disc_ack_complete(const json &disc_ack);
// DISC_ACK into a ConsumerInfo: the required keys above (throws ProtocolError
// without them; "schema_hash" decoded); every other key, when present, must
// hold the type of its field.
QUORVANE_API ConsumerInfo read_consumer_info(const json &disc_ack);
// SCHEMA_ACK: each text empty when missing; the hash text kept as received.
QUORVANE_API ChannelSchemaInfo read_channel_schema_info(const json &schema_ack);
// ROLE_INFO_ACK with "found" true: "inbox_schema" passed through as the
// broker sent it (the registered schema object with its "fields"); null when
// the reply has none.
QUORVANE_API RoleInfoResult read_role_info(const json &role_info_ack);

} // namespace quorvane::hub::protocol
