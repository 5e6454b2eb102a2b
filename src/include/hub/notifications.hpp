#pragma once
// The notifications the broker pushes to roles unasked, as a role's messenger
// reads them. Framing is that of broker_protocol.hpp; the broker builds the
// bodies with hub/detail/broker_notices.hpp.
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
