#pragma once
// Bodies of the notifications the broker pushes to roles unasked and of the
// messages federated brokers exchange, with the readers a role's messenger
// uses for the notifications. Framing is that of broker_protocol.hpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/broker_protocol.hpp"
#include "utils/export.hpp"

namespace quorvane::hub::protocol {

// Reasons of CHANNEL_CLOSING_NOTIFY and FORCE_SHUTDOWN.
inline constexpr std::string_view kReasonHeartbeatTimeout = "heartbeat_timeout";
inline constexpr std::string_view kReasonProducerDeregistered = "producer_deregistered";
inline constexpr std::string_view kReasonScriptRequested = "script_requested";
inline constexpr std::string_view kReasonGracePeriodExpired = "grace_period_expired";
inline constexpr std::string_view kReasonProcessDead = "process_dead";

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

// --- reading notifications (throw ProtocolError) ------------------------------
// "channel_name" is empty when absent; other keys as the messenger reads them.

struct ChannelNotice {
    std::string channel_name;
};
struct ConsumerDiedNotice {
    std::string channel_name;
    uint64_t consumer_pid = 0; // 0 when absent
    std::string reason;        // empty when absent
};
struct ChannelEventNotice {
    std::string channel_name;
    std::string event; // the message type when absent
};

// CHANNEL_CLOSING_NOTIFY and FORCE_SHUTDOWN.
QUORVANE_API ChannelNotice read_channel_notice(const json &body);
QUORVANE_API ConsumerDiedNotice read_consumer_died(const json &body);
// CHANNEL_ERROR_NOTIFY, CHANNEL_EVENT_NOTIFY and CHANNEL_BROADCAST_NOTIFY.
QUORVANE_API ChannelEventNotice read_channel_event(const json &body, std::string_view type);

} // namespace quorvane::hub::protocol
