/*
 * Builds the JSON bodies of channel notices and of the messages that hubs exchange with each
 * other. Each function is a pure mapping from arguments to a body; the message type is not written
 * into it, so the sender must supply that separately. Channel events share one builder, which the
 * plain form calls with an empty originator. Optional JSON data is left out when null, while text
 * payloads between hubs are always written.
 */
#include "hub/detail/broker_notices.hpp"

#include <string>

#include "hub/messaging/body_fields.hpp"

namespace quorvane::hub::protocol {

using detail::str;

json make_channel_closing_notify(std::string_view channel_name, std::string_view reason) {
    return json{{"channel_name", str(channel_name)}, {"reason", str(reason)}};
}

// Same shape as the closing notice but with a fixed reason, so one reader can handle both.
json make_force_shutdown(std::string_view channel_name) {
    return json{{"channel_name", str(channel_name)}, {"reason", str(kReasonGracePeriodExpired)}};
}

json make_consumer_died_notify(std::string_view channel_name, uint64_t consumer_pid,
                               std::string_view consumer_hostname, std::string_view reason) {
    return json{{"channel_name", str(channel_name)},
                {"consumer_pid", consumer_pid},
                {"consumer_hostname", str(consumer_hostname)},
                {"reason", str(reason)}};
}

// Carries both hashes, letting the receiver compare the registered schema with the refused one.
json make_channel_error_notify(std::string_view channel_name, std::string_view existing_schema_hash,
                               std::string_view attempted_schema_hash, uint64_t attempted_pid) {
    return json{{"channel_name", str(channel_name)},
                {"event", "schema_mismatch_attempt"},
                {"existing_schema_hash", str(existing_schema_hash)},
                {"attempted_schema_hash", str(attempted_schema_hash)},
                {"attempted_pid", attempted_pid}};
}

json make_channel_event_notify(std::string_view channel_name, std::string_view event, std::string_view sender_uid,
                               const json &data) {
    // The key "originator_uid" is therefore present in local events too, with an empty text.
    return make_relayed_channel_event_notify(channel_name, event, sender_uid, "", data);
}

json make_relayed_channel_event_notify(std::string_view channel_name, std::string_view event,
                                       std::string_view sender_uid, std::string_view originator_uid,
                                       const json &payload) {
    json body = json::object();
    body["channel_name"] = str(channel_name);
    body["event"] = str(event);
    body["sender_uid"] = str(sender_uid);
    body["originator_uid"] = str(originator_uid);
    // Only null means "no data"; {}, 0 or false is still sent. The payload appears under "data",
    // not under its parameter name.
    if (!payload.is_null()) {
        body["data"] = payload;
    }
    return body;
}

json make_checksum_event_notify(const json &checksum_report) {
    // Works on a copy, leaving the caller's report untouched. Anything but an object is replaced
    // by {}, because writing a key into an array or a scalar would throw.
    json body = checksum_report.is_object() ? checksum_report : json::object();
    // Overwrites a "broker_action" already in the report.
    body["broker_action"] = "notify_only";
    return body;
}

// The event name is fixed to "broadcast" and the text gets its own "message" key; there is no
// originator here.
json make_channel_broadcast_notify(std::string_view channel_name, std::string_view sender_uid,
                                   std::string_view message, const json &data) {
    json body = json::object();
    body["channel_name"] = str(channel_name);
    body["event"] = "broadcast";
    body["sender_uid"] = str(sender_uid);
    body["message"] = str(message);
    if (!data.is_null()) {
        body["data"] = data;
    }
    return body;
}

json make_hub_peer_hello(std::string_view hub_uid) {
    return json{{"hub_uid", str(hub_uid)}, {"subscribed_channels", json::array()}, {"protocol_version", 1}};
}

// An empty vector becomes [], so the key is there even when no channel was accepted.
json make_hub_peer_hello_ack(const std::vector<std::string> &accepted_channels, std::string_view hub_uid) {
    return json{{"status", "ok"}, {"accepted_channels", accepted_channels}, {"hub_uid", str(hub_uid)}};
}

// Uses the same "status" key as the acceptance, so the peer tells them apart by "ok" or
// "rejected".
json make_hub_peer_hello_reject() {
    return json{{"status", "rejected"}, {"reason", "hub_uid not in configured peers"}};
}

json make_hub_peer_bye(std::string_view hub_uid) { return json{{"hub_uid", str(hub_uid)}}; }

// The payload is embedded as a string and not parsed: JSON text inside it arrives escaped and
// needs a second parse.
json make_hub_relay_msg(std::string_view channel_name, std::string_view originator_uid, std::string_view msg_id,
                        std::string_view event, std::string_view sender_uid, std::string_view payload) {
    return json{{"relay", true},
                {"channel_name", str(channel_name)},
                {"originator_uid", str(originator_uid)},
                {"msg_id", str(msg_id)},
                {"event", str(event)},
                {"sender_uid", str(sender_uid)},
                {"payload", str(payload)}};
}

// For example, "hub-a" and 7 give "hub-a:7". No counter is kept here, so ids are unique only while
// the caller never reuses a value for the same hub.
std::string make_relay_msg_id(std::string_view hub_uid, uint64_t counter) {
    return str(hub_uid) + ":" + std::to_string(counter);
}

// Names one destination hub and, unlike a relayed message, carries no message id, event or
// originator.
json make_hub_targeted_msg(std::string_view target_hub_uid, std::string_view channel_name,
                           std::string_view sender_uid, std::string_view payload) {
    return json{{"target_hub_uid", str(target_hub_uid)},
                {"channel_name", str(channel_name)},
                {"sender_uid", str(sender_uid)},
                {"payload", str(payload)}};
}

} // namespace quorvane::hub::protocol
