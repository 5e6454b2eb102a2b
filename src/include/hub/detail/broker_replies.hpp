#pragma once
// The broker side of the control protocol: the reply bodies only the broker
// builds (acknowledgements, "ERROR", query answers) and its choice of reply
// type. Roles never include this; they read replies with broker_messages.hpp.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/broker_protocol.hpp"
#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::hub::protocol {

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
// A producer's inbox; "found" is false for a producer without one (the
// other keys are written all the same).
QUORVANE_API json make_role_info_found(std::string_view channel, std::string_view inbox_endpoint,
                                       std::string_view inbox_packing, json inbox_schema, bool found = true);
// `blocks`: array of {"channel","shm_name","producer","consumers","shm_metrics"}.
QUORVANE_API json make_shm_block_query_ack(json blocks);
QUORVANE_API json make_metrics_ack_channel(std::string_view channel, json metrics);
QUORVANE_API json make_metrics_ack_all(json channels);

// The reply type the broker picks for a registration or discovery request:
// its acknowledgement when "status" is "success", otherwise "ERROR".
// Empty for a type that has no acknowledgement.
QUORVANE_API std::string_view ack_type_of(std::string_view request_type);
QUORVANE_API std::string reply_type_for(std::string_view request_type, const json &reply_body);

} // namespace quorvane::hub::protocol
