#pragma once
// The broker side of the pushed messages: bodies of the notifications the
// broker sends to roles unasked and of the messages federated brokers
// exchange. Only the broker builds them; roles read notifications with
// notifications.hpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/broker_protocol.hpp"
#include "hub/notifications.hpp"
#include "utils/export.hpp"

namespace quorvane::hub::protocol {

// --- notifications (broker to role) ------------------------------------------

QUORVANE_API json make_channel_closing_notify(std::string_view channel_name, std::string_view reason);
QUORVANE_API json make_force_shutdown(std::string_view channel_name);
QUORVANE_API json make_consumer_died_notify(std::string_view channel_name, uint64_t consumer_pid,
                                            std::string_view consumer_hostname,
                                            std::string_view reason = kReasonProcessDead);
// Event "schema_mismatch_attempt".
QUORVANE_API json make_channel_error_notify(std::string_view channel_name, std::string_view existing_schema_hash,
                                            std::string_view attempted_schema_hash, uint64_t attempted_pid);
// Form a (from CHANNEL_NOTIFY_REQ): "originator_uid" empty, "data" only when
// `data` is non-null (the request's "data" when it was a string).
QUORVANE_API json make_channel_event_notify(std::string_view channel_name, std::string_view event,
                                            std::string_view sender_uid, const json &data = nullptr);
// Form b (from HUB_RELAY_MSG): with the originating hub's uid; "data" only
// when `payload` is non-null.
QUORVANE_API json make_relayed_channel_event_notify(std::string_view channel_name, std::string_view event,
                                                    std::string_view sender_uid, std::string_view originator_uid,
                                                    const json &payload = nullptr);
// Form c: a CHECKSUM_ERROR_REPORT body with "broker_action" "notify_only";
// no "event" key.
QUORVANE_API json make_checksum_event_notify(const json &checksum_report);
// Event "broadcast"; "data" only when non-null.
QUORVANE_API json make_channel_broadcast_notify(std::string_view channel_name, std::string_view sender_uid,
                                                std::string_view message, const json &data = nullptr);

// --- federation (broker to broker) -------------------------------------------

// Protocol version 1 and an empty "subscribed_channels".
QUORVANE_API json make_hub_peer_hello(std::string_view hub_uid);
QUORVANE_API json make_hub_peer_hello_ack(const std::vector<std::string> &accepted_channels,
                                          std::string_view hub_uid);
// Refusal: "status" "rejected", "reason" "hub_uid not in configured peers".
QUORVANE_API json make_hub_peer_hello_reject();
QUORVANE_API json make_hub_peer_bye(std::string_view hub_uid);
QUORVANE_API json make_hub_relay_msg(std::string_view channel_name, std::string_view originator_uid,
                                     std::string_view msg_id, std::string_view event, std::string_view sender_uid,
                                     std::string_view payload);
// "{hub uid}:{counter}".
QUORVANE_API std::string make_relay_msg_id(std::string_view hub_uid, uint64_t counter);
QUORVANE_API json make_hub_targeted_msg(std::string_view target_hub_uid, std::string_view channel_name,
                                        std::string_view sender_uid, std::string_view payload);

} // namespace quorvane::hub::protocol
