/*
 * Builds the JSON bodies of the requests sent to the broker and reads the bodies of its replies. A
 * builder copies its text arguments into the result, so the body stays valid after the caller's
 * views are gone. It neither sends nor serialises; that happens later, when the body is handed to
 * the socket layer. On the way back, is_success looks at the status, and the read functions turn
 * an acknowledgement into a plain struct after requiring it to be an object. No state is kept
 * between calls.
 */
#include "hub/broker_messages.hpp"

#include "hub/messaging/body_fields.hpp"
#include "hub/messaging/reg_req.hpp"

namespace quorvane::hub::protocol {

using detail::put_if_set;
using detail::str;

// Goes through ChannelRegistration so that both overloads share one layout. The channel name is
// set separately because it arrives outside `info`.
json make_reg_req(std::string_view channel_name, const ProducerInfo &info) {
    ChannelRegistration reg = registration_from(info);
    reg.channel_name = str(channel_name);
    json body = make_reg_req(reg); // the optional texts are empty: the required keys only
    // Added after the shared builder has run. Of the requests built here only this one and the
    // discovery request repeat their type inside the body.
    body["msg_type"] = str(kRegReq);
    return body;
}

json make_dereg_req(std::string_view channel_name, uint64_t producer_pid) {
    return json{{"channel_name", str(channel_name)}, {"producer_pid", producer_pid}};
}

// The last four texts are optional: an empty one leaves its key out, so the receiver cannot tell
// "empty" from "not given".
json make_consumer_reg_req(std::string_view channel_name, uint64_t consumer_pid, std::string_view consumer_uid,
                           std::string_view consumer_name, std::string_view expected_schema_id,
                           std::string_view consumer_queue_type) {
    json body = json::object();
    body["channel_name"] = str(channel_name);
    body["consumer_pid"] = consumer_pid;
    body["consumer_hostname"] = "";
    put_if_set(body, "consumer_uid", consumer_uid);
    put_if_set(body, "consumer_name", consumer_name);
    put_if_set(body, "expected_schema_id", expected_schema_id);
    put_if_set(body, "consumer_queue_type", consumer_queue_type);
    return body;
}

json make_consumer_dereg_req(std::string_view channel_name, uint64_t consumer_pid) {
    return json{{"channel_name", str(channel_name)}, {"consumer_pid", consumer_pid}};
}

json make_disc_req(std::string_view channel_name) {
    return json{{"msg_type", str(kDiscReq)}, {"channel_name", str(channel_name)}};
}

// Both pairs of braces matter: a list holding one key/value pair becomes an object, while a single
// pair of braces would give a two-element array.
json make_schema_req(std::string_view channel_name) { return json{{"channel_name", str(channel_name)}}; }

// An explicit object, since a default-constructed json would serialise as null.
json make_channel_list_req() { return json::object(); }

json make_role_presence_req(std::string_view uid) { return json{{"uid", str(uid)}}; }

json make_role_info_req(std::string_view uid) { return json{{"uid", str(uid)}}; }

json make_shm_block_query_req(std::string_view channel) { return json{{"channel", str(channel)}}; }

json make_metrics_req(std::string_view channel_name) { return json{{"channel_name", str(channel_name)}}; }

// Null, {} and [] count as empty. A scalar does not, so 0 or false is still sent as metrics.
bool metrics_empty(const json &metrics) {
    return metrics.is_null() || ((metrics.is_object() || metrics.is_array()) && metrics.empty());
}

json make_heartbeat_req(std::string_view channel_name, uint64_t producer_pid, const json &metrics) {
    json body = json::object();
    body["channel_name"] = str(channel_name);
    body["producer_pid"] = producer_pid;
    if (!metrics_empty(metrics)) {
        body["metrics"] = metrics;
    }
    return body;
}

// Unlike the heartbeat, the "metrics" key is written even when the value is null or empty. Taking
// it by value lets a caller move a large tree in without a deep copy.
json make_metrics_report_req(std::string_view channel_name, std::string_view uid, json metrics) {
    json body = json::object();
    body["channel_name"] = str(channel_name);
    body["uid"] = str(uid);
    body["metrics"] = std::move(metrics);
    return body;
}

json make_checksum_error_report(std::string_view channel_name, int32_t slot_index, std::string_view error,
                                uint64_t reporter_pid) {
    return json{{"channel_name", str(channel_name)},
                {"slot_index", slot_index},
                {"error", str(error)},
                {"reporter_pid", reporter_pid}};
}

// The channel travels under "target_channel" here, not "channel_name" as in most requests above.
json make_channel_notify_req(std::string_view target_channel, std::string_view sender_uid, std::string_view event,
                             std::string_view data) {
    json body = json::object();
    body["target_channel"] = str(target_channel);
    body["sender_uid"] = str(sender_uid);
    body["event"] = str(event);
    put_if_set(body, "data", data);
    return body;
}

json make_channel_broadcast_req(std::string_view target_channel, std::string_view sender_uid,
                                std::string_view message, std::string_view data) {
    json body = json::object();
    body["target_channel"] = str(target_channel);
    body["sender_uid"] = str(sender_uid);
    body["message"] = str(message);
    put_if_set(body, "data", data);
    return body;
}

// Only the exact text "success" counts; a status of "ok", as the hub peer greeting uses, gives
// false.
bool is_success(const json &body) {
    require_object(body);
    return get_string(body, "status") == "success";
}

// Answers false for a body that is not an object instead of throwing, so it can be called on any
// reply. A key holding the wrong kind of value counts as missing.
bool disc_ack_complete(const json &disc_ack) {
    if (!disc_ack.is_object()) {
        return false;
    }
    const auto has = [&](const char *key, FieldKind kind) {
        // Uses find because operator[] on a const json is undefined behaviour for an absent key.
        const auto it = disc_ack.find(key);
        return it != disc_ack.end() && matches_kind(*it, kind);
    };
    return has("shm_name", FieldKind::String) && has("schema_hash", FieldKind::String) &&
           has("schema_version", FieldKind::Unsigned);
}

// Only the three keys checked first are mandatory; throws ProtocolError without them. With just
// those three present, the fallbacks give no shared memory, a consumer count of 0, the "PubSub"
// pattern and the "shm" transport.
ConsumerInfo read_consumer_info(const json &disc_ack) {
    require_object(disc_ack);
    if (!disc_ack_complete(disc_ack)) {
        throw ProtocolError("DISC_ACK lacks \"shm_name\", \"schema_hash\" or \"schema_version\"");
    }
    ConsumerInfo info;
    info.shm_name = get_string(disc_ack, "shm_name");
    // The hash travels as hex text and is decoded here, so the struct does not hold the wire form.
    info.schema_hash = internal::hex_decode_schema_hash(get_string(disc_ack, "schema_hash"));
    info.schema_version = get_unsigned32(disc_ack, "schema_version");
    info.has_shared_memory = get_bool(disc_ack, "has_shared_memory", false);
    info.channel_pattern = channel_pattern_from_str(get_string(disc_ack, "channel_pattern", "PubSub"));
    info.zmq_ctrl_endpoint = get_string(disc_ack, "zmq_ctrl_endpoint");
    info.zmq_data_endpoint = get_string(disc_ack, "zmq_data_endpoint");
    info.zmq_pubkey = get_string(disc_ack, "zmq_pubkey");
    info.consumer_count = get_unsigned32(disc_ack, "consumer_count", 0);
    info.data_transport = get_string(disc_ack, "data_transport", "shm");
    info.zmq_node_endpoint = get_string(disc_ack, "zmq_node_endpoint");
    return info;
}

ChannelSchemaInfo read_channel_schema_info(const json &schema_ack) {
    require_object(schema_ack);
    // The values are matched by position, so their order must follow that of ChannelSchemaInfo.
    return ChannelSchemaInfo{get_string(schema_ack, "schema_id"), get_string(schema_ack, "blds"),
                             get_string(schema_ack, "schema_hash")};
}

RoleInfoResult read_role_info(const json &role_info_ack) {
    require_object(role_info_ack);
    RoleInfoResult result;
    result.inbox_endpoint = get_string(role_info_ack, "inbox_endpoint");
    if (const auto it = role_info_ack.find("inbox_schema"); it != role_info_ack.end()) {
        // Copied as raw JSON of whatever kind arrived; without the key the member keeps its
        // default.
        result.inbox_schema = *it;
    }
    result.inbox_packing = get_string(role_info_ack, "inbox_packing");
    return result;
}

} // namespace quorvane::hub::protocol
