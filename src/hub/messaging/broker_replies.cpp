/*
 * Builds the JSON bodies that answer broker requests and picks the message type a reply goes out
 * under. The make_ functions return a body by value and keep no state; reply_type_for then takes
 * the request type and the body and gives the acknowledgement type, the error type or an empty
 * string. The keys written here have to agree with the key tables that check_body uses, so a
 * change to one side needs the same change on the other.
 */
#include "hub/detail/broker_replies.hpp"

#include "hub/broker_messages.hpp"
#include "hub/messaging/body_fields.hpp"

namespace quorvane::hub::protocol {

namespace {

using detail::put_if_set;
using detail::str;

// Base of the registration and deregistration replies. It already holds the required keys of a
// deregistration acknowledgement; the two registration builders add their channel key to it.
json status_reply(std::string_view message, std::string_view correlation_id) {
    json body = json::object();
    body["status"] = "success";
    body["message"] = str(message);
    put_if_set(body, "correlation_id", correlation_id);
    return body;
}

} // namespace

// Uses the same "status" key as the success replies, so a receiver can tell the two apart before
// it reads "error_code". Status, code and message are the keys that the table requires for kError.
json make_error_reply(std::string_view error_code, std::string_view message, std::string_view correlation_id) {
    json body = json::object();
    body["status"] = "error";
    body["error_code"] = str(error_code);
    body["message"] = str(message);
    put_if_set(body, "correlation_id", correlation_id);
    return body;
}

json make_reg_ack(std::string_view channel_name, std::string_view correlation_id) {
    json body = status_reply("Producer registered successfully", correlation_id);
    // The channel goes under "channel_id" here but under "channel_name" in the consumer's
    // acknowledgement. The key tables require exactly these spellings.
    body["channel_id"] = str(channel_name);
    return body;
}

json make_dereg_ack(std::string_view correlation_id) {
    return status_reply("Producer deregistered successfully", correlation_id);
}

json make_consumer_reg_ack(std::string_view channel_name, std::string_view correlation_id) {
    json body = status_reply("Consumer registered successfully", correlation_id);
    body["channel_name"] = str(channel_name);
    return body;
}

json make_consumer_dereg_ack(std::string_view correlation_id) {
    return status_reply("Consumer deregistered successfully", correlation_id);
}

json make_disc_ack(const DiscoveryReply &reply, std::string_view correlation_id) {
    // The thirteen keys that the table requires for kDiscAck are written without a condition, so
    // an empty endpoint or name is still sent as an empty string. Leaving one out would make
    // check_body report a missing key.
    json body = json::object();
    body["status"] = "success";
    body["shm_name"] = reply.shm_name;
    body["schema_hash"] = reply.schema_hash;
    body["schema_version"] = reply.schema_version;
    body["metadata"] = reply.metadata;
    body["consumer_count"] = reply.consumer_count;
    body["has_shared_memory"] = reply.has_shared_memory;
    body["channel_pattern"] = channel_pattern_to_str(reply.channel_pattern);
    body["zmq_ctrl_endpoint"] = reply.zmq_ctrl_endpoint;
    body["zmq_data_endpoint"] = reply.zmq_data_endpoint;
    body["zmq_pubkey"] = reply.zmq_pubkey;
    body["data_transport"] = reply.data_transport;
    body["zmq_node_endpoint"] = reply.zmq_node_endpoint;
    put_if_set(body, "correlation_id", correlation_id);
    return body;
}

json make_schema_ack(std::string_view channel_name, std::string_view schema_id, std::string_view blds,
                     std::string_view schema_hash, std::string_view correlation_id) {
    json body = json::object();
    body["status"] = "success";
    body["channel_name"] = str(channel_name);
    body["schema_id"] = str(schema_id);
    body["blds"] = str(blds);
    body["schema_hash"] = str(schema_hash);
    put_if_set(body, "correlation_id", correlation_id);
    return body;
}

json make_channel_list_ack(json channels) {
    json body = json::object();
    body["status"] = "success";
    // Anything but an array, JSON null included, is replaced by an empty array, because the table
    // requires an array here. The test runs before the move, so it sees the value intact.
    body["channels"] = channels.is_array() ? std::move(channels) : json::array();
    return body;
}

// Absence is told by "present" being false; presence replies carry no "status" key.
json make_role_presence_absent(std::string_view error) {
    json body = json::object();
    body["present"] = false;
    put_if_set(body, "error", error);
    return body;
}

json make_role_presence_found(std::string_view channel, std::string_view role) {
    // nlohmann turns a list of pairs that start with a string into an object, so this yields three
    // keys and not nested arrays.
    return json{{"present", true}, {"channel", str(channel)}, {"role", str(role)}};
}

json make_role_info_not_found(std::string_view error) {
    json body = json::object();
    body["found"] = false;
    put_if_set(body, "error", error);
    return body;
}

// `found` is written as passed, and the channel and inbox keys are there whatever its value. The
// schema may be any JSON value, null included, and is not replaced the way the list builders
// replace a wrong kind.
json make_role_info_found(std::string_view channel, std::string_view inbox_endpoint, std::string_view inbox_packing,
                          json inbox_schema, bool found) {
    json body = json::object();
    body["found"] = found;
    body["channel"] = str(channel);
    body["inbox_endpoint"] = str(inbox_endpoint);
    body["inbox_packing"] = str(inbox_packing);
    body["inbox_schema"] = std::move(inbox_schema);
    return body;
}

json make_shm_block_query_ack(json blocks) {
    json body = json::object();
    body["status"] = "success";
    body["blocks"] = blocks.is_array() ? std::move(blocks) : json::array();
    return body;
}

// The form for one channel, with "channel" and "metrics". make_metrics_ack_all writes "channels"
// instead. Both travel as kMetricsAck, whose table lists these keys as optional, so a receiver
// tells the forms apart by the key that is present.
json make_metrics_ack_channel(std::string_view channel, json metrics) {
    json body = json::object();
    body["status"] = "success";
    body["channel"] = str(channel);
    body["metrics"] = metrics.is_object() ? std::move(metrics) : json::object();
    return body;
}

json make_metrics_ack_all(json channels) {
    json body = json::object();
    body["status"] = "success";
    // An object is expected here, unlike in make_channel_list_ack, where the key of the same name
    // holds an array. An array passed in becomes an empty object.
    body["channels"] = channels.is_object() ? std::move(channels) : json::object();
    return body;
}

std::string_view ack_type_of(std::string_view request_type) {
    struct Pair {
        std::string_view req;
        std::string_view ack;
    };
    // A new request type that gets an answer needs a row here. Without one this function returns
    // an empty view and reply_type_for an empty string, as they do for kHeartbeatReq.
    static constexpr Pair kPairs[] = {
        {kRegReq, kRegAck},
        {kDeregReq, kDeregAck},
        {kConsumerRegReq, kConsumerRegAck},
        {kConsumerDeregReq, kConsumerDeregAck},
        {kDiscReq, kDiscAck},
        {kSchemaReq, kSchemaAck},
        {kChannelListReq, kChannelListAck},
        {kRolePresenceReq, kRolePresenceAck},
        {kRoleInfoReq, kRoleInfoAck},
        {kShmBlockQueryReq, kShmBlockQueryAck},
        {kMetricsReq, kMetricsAck},
    };
    for (const auto &p : kPairs) {
        if (p.req == request_type) {
            return p.ack;
        }
    }
    return {};
}

std::string reply_type_for(std::string_view request_type, const json &reply_body) {
    const std::string_view ack = ack_type_of(request_type);
    if (ack.empty()) {
        return {};
    }
    // For these request types a refusal changes the message type: a body that is_success turns
    // down goes out as kError. For the queries the type stays the same, so an error body answering
    // kMetricsReq still travels as kMetricsAck.
    const bool registration = request_type == kRegReq || request_type == kDeregReq ||
                              request_type == kConsumerRegReq || request_type == kConsumerDeregReq ||
                              request_type == kDiscReq || request_type == kSchemaReq;
    if (!registration) {
        return str(ack); // queries are always answered with their acknowledgement
    }
    return is_success(reply_body) ? str(ack) : str(kError);
}

} // namespace quorvane::hub::protocol
