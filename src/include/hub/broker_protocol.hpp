#pragma once
// Framing and strict reading of the broker control protocol.
//
// Every control message is three frames: the kind "C", the message type as
// ASCII text, and one JSON object written compactly with its keys in
// ascending byte order (nlohmann's default object order). The broker's ROUTER
// sees a routing identity before them.
//
// Bodies are read strictly: a key declared string, boolean, unsigned or
// integer must hold exactly that JSON type (nlohmann's get<uint64_t> would
// silently accept -1 or 1.5), and a key held in 32 bits is out of range above
// 4294967295. Readers throw ProtocolError; builders never throw, but a body
// holding invalid UTF-8 cannot be serialised and encode_control says so.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::hub {

namespace internal {
// Kind frame of a control message.
inline constexpr std::string_view kFrameTypeControl = "C";
// Kind frame of a data message on a channel's peer sockets.
inline constexpr std::string_view kFrameTypeData = "A";
} // namespace internal

namespace protocol {

using json = nlohmann::json;

// Message types of requests, replies and reports.
inline constexpr std::string_view kRegReq = "REG_REQ";
inline constexpr std::string_view kRegAck = "REG_ACK";
inline constexpr std::string_view kDeregReq = "DEREG_REQ";
inline constexpr std::string_view kDeregAck = "DEREG_ACK";
inline constexpr std::string_view kConsumerRegReq = "CONSUMER_REG_REQ";
inline constexpr std::string_view kConsumerRegAck = "CONSUMER_REG_ACK";
inline constexpr std::string_view kConsumerDeregReq = "CONSUMER_DEREG_REQ";
inline constexpr std::string_view kConsumerDeregAck = "CONSUMER_DEREG_ACK";
inline constexpr std::string_view kDiscReq = "DISC_REQ";
inline constexpr std::string_view kDiscAck = "DISC_ACK";
inline constexpr std::string_view kSchemaReq = "SCHEMA_REQ";
inline constexpr std::string_view kSchemaAck = "SCHEMA_ACK";
inline constexpr std::string_view kChannelListReq = "CHANNEL_LIST_REQ";
inline constexpr std::string_view kChannelListAck = "CHANNEL_LIST_ACK";
inline constexpr std::string_view kRolePresenceReq = "ROLE_PRESENCE_REQ";
inline constexpr std::string_view kRolePresenceAck = "ROLE_PRESENCE_ACK";
inline constexpr std::string_view kRoleInfoReq = "ROLE_INFO_REQ";
inline constexpr std::string_view kRoleInfoAck = "ROLE_INFO_ACK";
inline constexpr std::string_view kShmBlockQueryReq = "SHM_BLOCK_QUERY_REQ";
inline constexpr std::string_view kShmBlockQueryAck = "SHM_BLOCK_QUERY_ACK";
inline constexpr std::string_view kMetricsReq = "METRICS_REQ";
inline constexpr std::string_view kMetricsAck = "METRICS_ACK";
inline constexpr std::string_view kHeartbeatReq = "HEARTBEAT_REQ";
inline constexpr std::string_view kMetricsReportReq = "METRICS_REPORT_REQ";
inline constexpr std::string_view kChecksumErrorReport = "CHECKSUM_ERROR_REPORT";
inline constexpr std::string_view kChannelNotifyReq = "CHANNEL_NOTIFY_REQ";
inline constexpr std::string_view kChannelBroadcastReq = "CHANNEL_BROADCAST_REQ";
inline constexpr std::string_view kError = "ERROR";

// Pushed notifications.
inline constexpr std::string_view kChannelClosingNotify = "CHANNEL_CLOSING_NOTIFY";
inline constexpr std::string_view kForceShutdown = "FORCE_SHUTDOWN";
inline constexpr std::string_view kConsumerDiedNotify = "CONSUMER_DIED_NOTIFY";
inline constexpr std::string_view kChannelErrorNotify = "CHANNEL_ERROR_NOTIFY";
inline constexpr std::string_view kChannelEventNotify = "CHANNEL_EVENT_NOTIFY";
inline constexpr std::string_view kChannelBroadcastNotify = "CHANNEL_BROADCAST_NOTIFY";

// Hub-to-hub federation.
inline constexpr std::string_view kHubPeerHello = "HUB_PEER_HELLO";
inline constexpr std::string_view kHubPeerHelloAck = "HUB_PEER_HELLO_ACK";
inline constexpr std::string_view kHubPeerBye = "HUB_PEER_BYE";
inline constexpr std::string_view kHubRelayMsg = "HUB_RELAY_MSG";
inline constexpr std::string_view kHubTargetedMsg = "HUB_TARGETED_MSG";

// Error codes of "ERROR" replies.
inline constexpr std::string_view kErrInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kErrChannelNotFound = "CHANNEL_NOT_FOUND";
inline constexpr std::string_view kErrChannelNotReady = "CHANNEL_NOT_READY";
inline constexpr std::string_view kErrSchemaMismatch = "SCHEMA_MISMATCH";
inline constexpr std::string_view kErrSchemaIdMismatch = "SCHEMA_ID_MISMATCH";
inline constexpr std::string_view kErrSchemaIdUnknown = "SCHEMA_ID_UNKNOWN";
inline constexpr std::string_view kErrTransportMismatch = "TRANSPORT_MISMATCH";
inline constexpr std::string_view kErrNotRegistered = "NOT_REGISTERED";
inline constexpr std::string_view kErrIdentityRequired = "IDENTITY_REQUIRED";
inline constexpr std::string_view kErrNotInKnownActors = "NOT_IN_KNOWN_ACTORS";
inline constexpr std::string_view kErrUnknownMsgType = "UNKNOWN_MSG_TYPE";

// A body that breaks the protocol: not JSON, not an object, a key of the
// wrong type, a required key missing, too few frames.
class QUORVANE_API ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest body the hub reads: it drops a longer one, and past this and
// 4 KiB more for the frames around it ZeroMQ drops the sender's connection.
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;

// The three frames of a control message: kind, type, body text.
using ControlFrames = std::array<std::string, 3>;

// A decoded control message.
struct ControlMessage {
    std::string type;
    json body;
};

// Compact text of a body; nullopt (with the reason in *error) when it cannot
// be serialised, for instance a string that is not valid UTF-8.
QUORVANE_API std::optional<std::string> serialize_body(const json &body, std::string *error = nullptr);

// "C", type, compact body; nullopt when the body cannot be serialised.
QUORVANE_API std::optional<ControlFrames> encode_control(std::string_view type, const json &body,
                                                         std::string *error = nullptr);

// Parses a body text; throws ProtocolError unless it is one JSON object.
QUORVANE_API json parse_body(std::string_view text);

// Reads a client-side message (kind, type, body, frames after the third
// ignored). Throws ProtocolError for fewer than three frames or a bad body.
QUORVANE_API ControlMessage decode_control(const std::vector<std::string> &frames);

// Strict readers. A missing key gives the fallback; a key of the wrong JSON
// type throws ProtocolError naming the key. `body` must be an object.
QUORVANE_API std::string get_string(const json &body, std::string_view key, std::string_view fallback = {});
QUORVANE_API uint64_t get_unsigned(const json &body, std::string_view key, uint64_t fallback = 0);
QUORVANE_API uint32_t get_unsigned32(const json &body, std::string_view key, uint32_t fallback = 0);
QUORVANE_API int64_t get_integer(const json &body, std::string_view key, int64_t fallback = 0);
QUORVANE_API bool get_bool(const json &body, std::string_view key, bool fallback = false);
// Throws ProtocolError when `body` is not a JSON object.
QUORVANE_API void require_object(const json &body);

// JSON type a protocol key must hold.
enum class FieldKind { String, Integer, Unsigned, Unsigned32, Boolean, Object, Array, ObjectOrNull, Any };

struct FieldSpec {
    std::string_view key;
    FieldKind kind;
    bool required; // the sender always writes it
};

// The key table of one message type.
struct MessageSpec {
    std::string_view type;
    std::vector<FieldSpec> fields;
};

// True when `value` has the JSON type `kind` asks for.
QUORVANE_API bool matches_kind(const json &value, FieldKind kind);

// The key table of a message type; nullptr for a type outside the protocol.
// Replies whose shape depends on their status ("ERROR", refusals) are checked
// by check_body on their own keys.
QUORVANE_API const MessageSpec *find_message_spec(std::string_view type);

// Throws ProtocolError when `body` is not an object, lacks a required key of
// `type` or holds a known key of the wrong JSON type. Unknown types throw.
QUORVANE_API void check_body(std::string_view type, const json &body);

} // namespace protocol
} // namespace quorvane::hub
