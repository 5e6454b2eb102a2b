/*
 * Defines which keys the broker's messages carry and turns message bodies into text frames and
 * back. On the sending side encode_control makes the three strings of a control message from a
 * type and a JSON body. On the receiving side decode_control splits the frames into type and body,
 * check_body compares the body with the key table of its type, and the get_ functions read single
 * values. Malformed input is reported by throwing ProtocolError, while a body that cannot be
 * serialised comes back as an empty optional. The shared state is one constant table, built on
 * first use.
 */
#include "hub/broker_protocol.hpp"
#include "hub/messaging/reg_req.hpp"

#include "utils/bounded_json.hpp"

#include <limits>
#include <optional>
#include <string>

namespace quorvane::hub::protocol {

namespace {

// Null means that the key is absent; a key holding JSON null gives a real pointer, so callers
// treat the two differently. The pointer refers into `body` and is good until `body` is changed or
// destroyed. On a value that is not an object, find yields end(), so the result is null and not an
// exception.
const json *find_key(const json &body, std::string_view key) {
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// Gives check_body and the getters one form of message, for example "key 'uid' is not a string".
// Because it does not return, a getter may dereference its pointer or optional right after the
// check.
[[noreturn]] void wrong_type(std::string_view key, std::string_view expected) {
    throw ProtocolError("key '" + std::string(key) + "' is not " + std::string(expected));
}

// A count or pid: an unsigned integer up to `max`, or a number with a
// fraction that is cut off. Negative values and values above `max` are not
// read as anything.
std::optional<uint64_t> unsigned_value(const json &v, uint64_t max) {
    // nlohmann's parser stores a non-negative integer as unsigned, so a 7 read from text passes
    // here. A json made from a signed C++ integer is stored as signed and falls through to nullopt
    // even when it is positive, so build such fields from unsigned types.
    if (v.is_number_unsigned()) {
        const auto n = v.get<uint64_t>();
        return n <= max ? std::optional<uint64_t>(n) : std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // max + 1 is a power of two for both widths used, so exact as a double.
        const double limit = static_cast<double>(max) + 1.0;
        // The comparisons are negated so that NaN, for which both are false, is refused too. With
        // max 4294967295 the limit is 4294967296.0: 4294967295.9 passes and is cut to 4294967295,
        // while 4294967296.0 is refused. The range has to be settled before the cast, since
        // converting an out-of-range double to an integer is undefined behaviour.
        if (!(d >= 0.0) || !(d < limit)) return std::nullopt;
        return static_cast<uint64_t>(d);
    }
    return std::nullopt;
}

using F = FieldKind;
// The third value of a key row. A missing kReq key makes check_body throw. A kOpt key may be left
// out, but when it is present it must have the listed kind, so null does not count as leaving out
// an optional string.
constexpr bool kReq = true;
constexpr bool kOpt = false;

// The key tables of the protocol. "correlation_id" may travel in any message
// and is checked separately.
std::vector<MessageSpec> build_catalogue() {
    // A row is a message type and its keys, each as name, kind and required flag. check_body
    // ignores keys that are not listed, so a key forgotten here goes unchecked and raises no
    // error. kReq together with F::Any asks for presence alone: "metadata": null passes.
    return {
        {kRegReq, reg_req_field_specs()},
        {kRegAck, {{"status", F::String, kReq}, {"channel_id", F::String, kReq}, {"message", F::String, kReq}}},
        {kDeregReq, {{"channel_name", F::String, kReq}, {"producer_pid", F::Unsigned, kReq}}},
        {kDeregAck, {{"status", F::String, kReq}, {"message", F::String, kReq}}},
        {kConsumerRegReq,
         {{"channel_name", F::String, kReq},
          {"consumer_pid", F::Unsigned, kReq},
          {"consumer_hostname", F::String, kReq},
          {"consumer_uid", F::String, kOpt},
          {"consumer_name", F::String, kOpt},
          {"expected_schema_id", F::String, kOpt},
          {"consumer_queue_type", F::String, kOpt}}},
        {kConsumerRegAck,
         {{"status", F::String, kReq}, {"channel_name", F::String, kReq}, {"message", F::String, kReq}}},
        {kConsumerDeregReq, {{"channel_name", F::String, kReq}, {"consumer_pid", F::Unsigned, kReq}}},
        {kConsumerDeregAck, {{"status", F::String, kReq}, {"message", F::String, kReq}}},
        {kDiscReq, {{"msg_type", F::String, kReq}, {"channel_name", F::String, kReq}}},
        {kDiscAck,
         {{"status", F::String, kReq},           {"shm_name", F::String, kReq},
          {"schema_hash", F::String, kReq},      {"schema_version", F::Unsigned32, kReq},
          {"metadata", F::Any, kReq},            {"consumer_count", F::Unsigned32, kReq},
          {"has_shared_memory", F::Boolean, kReq}, {"channel_pattern", F::String, kReq},
          {"zmq_ctrl_endpoint", F::String, kReq}, {"zmq_data_endpoint", F::String, kReq},
          {"zmq_pubkey", F::String, kReq},       {"data_transport", F::String, kReq},
          {"zmq_node_endpoint", F::String, kReq}}},
        {kSchemaReq, {{"channel_name", F::String, kReq}}},
        {kSchemaAck,
         {{"status", F::String, kReq},
          {"channel_name", F::String, kReq},
          {"schema_id", F::String, kReq},
          {"blds", F::String, kReq},
          {"schema_hash", F::String, kReq}}},
        {kChannelListReq, {}},
        {kChannelListAck, {{"status", F::String, kReq}, {"channels", F::Array, kReq}}},
        {kRolePresenceReq, {{"uid", F::String, kReq}}},
        {kRolePresenceAck,
         {{"present", F::Boolean, kReq},
          {"channel", F::String, kOpt},
          {"role", F::String, kOpt},
          {"error", F::String, kOpt}}},
        {kRoleInfoReq, {{"uid", F::String, kReq}}},
        {kRoleInfoAck,
         {{"found", F::Boolean, kReq},
          {"channel", F::String, kOpt},
          {"inbox_endpoint", F::String, kOpt},
          {"inbox_packing", F::String, kOpt},
          {"inbox_schema", F::Any, kOpt},
          {"error", F::String, kOpt}}},
        {kShmBlockQueryReq, {{"channel", F::String, kReq}}},
        {kShmBlockQueryAck, {{"status", F::String, kReq}, {"blocks", F::Array, kReq}}},
        {kMetricsReq, {{"channel_name", F::String, kOpt}}},
        {kMetricsAck,
         {{"status", F::String, kReq},
          {"channel", F::String, kOpt},
          {"metrics", F::Object, kOpt},
          {"channels", F::Object, kOpt}}},
        {kHeartbeatReq,
         {{"channel_name", F::String, kReq}, {"producer_pid", F::Unsigned, kReq}, {"metrics", F::Any, kOpt}}},
        {kMetricsReportReq,
         {{"channel_name", F::String, kReq}, {"uid", F::String, kReq}, {"metrics", F::Any, kReq}}},
        {kChecksumErrorReport,
         {{"channel_name", F::String, kReq},
          {"slot_index", F::Integer, kReq},
          {"error", F::String, kReq},
          {"reporter_pid", F::Unsigned, kReq}}},
        {kChannelNotifyReq,
         {{"target_channel", F::String, kReq},
          {"sender_uid", F::String, kReq},
          {"event", F::String, kReq},
          {"data", F::String, kOpt}}},
        {kChannelBroadcastReq,
         {{"target_channel", F::String, kReq},
          {"sender_uid", F::String, kReq},
          {"message", F::String, kReq},
          {"data", F::String, kOpt}}},
        {kError, {{"status", F::String, kReq}, {"error_code", F::String, kReq}, {"message", F::String, kReq}}},
        {kChannelClosingNotify, {{"channel_name", F::String, kReq}, {"reason", F::String, kReq}}},
        {kForceShutdown, {{"channel_name", F::String, kReq}, {"reason", F::String, kReq}}},
        {kConsumerDiedNotify,
         {{"channel_name", F::String, kReq},
          {"consumer_pid", F::Unsigned, kReq},
          {"consumer_hostname", F::String, kReq},
          {"reason", F::String, kReq}}},
        {kChannelErrorNotify,
         {{"channel_name", F::String, kReq},
          {"event", F::String, kReq},
          {"existing_schema_hash", F::String, kReq},
          {"attempted_schema_hash", F::String, kReq},
          {"attempted_pid", F::Unsigned, kReq}}},
        // Three forms: a/b carry "event", c carries the checksum report's keys.
        {kChannelEventNotify,
         {{"channel_name", F::String, kReq},
          {"event", F::String, kOpt},
          {"sender_uid", F::String, kOpt},
          {"originator_uid", F::String, kOpt},
          {"data", F::String, kOpt},
          {"slot_index", F::Integer, kOpt},
          {"error", F::String, kOpt},
          {"reporter_pid", F::Unsigned, kOpt},
          {"broker_action", F::String, kOpt}}},
        {kChannelBroadcastNotify,
         {{"channel_name", F::String, kReq},
          {"event", F::String, kReq},
          {"sender_uid", F::String, kReq},
          {"message", F::String, kReq},
          {"data", F::String, kOpt}}},
        {kHubPeerHello,
         {{"hub_uid", F::String, kReq},
          {"subscribed_channels", F::Array, kReq},
          {"protocol_version", F::Integer, kReq}}},
        {kHubPeerHelloAck,
         {{"status", F::String, kReq},
          {"reason", F::String, kOpt},
          {"accepted_channels", F::Array, kOpt},
          {"hub_uid", F::String, kOpt}}},
        {kHubPeerBye, {{"hub_uid", F::String, kReq}}},
        {kHubRelayMsg,
         {{"relay", F::Boolean, kReq},
          {"channel_name", F::String, kReq},
          {"originator_uid", F::String, kReq},
          {"msg_id", F::String, kReq},
          {"event", F::String, kReq},
          {"sender_uid", F::String, kReq},
          {"payload", F::String, kReq}}},
        {kHubTargetedMsg,
         {{"target_hub_uid", F::String, kReq},
          {"channel_name", F::String, kReq},
          {"sender_uid", F::String, kReq},
          {"payload", F::String, kReq}}},
    };
}

const std::vector<MessageSpec> &catalogue() {
    // Built on the first call; the language makes this initialisation thread-safe. The vector is
    // const, so the MessageSpec pointers handed out by find_message_spec stay valid until static
    // objects are destroyed at exit.
    static const std::vector<MessageSpec> specs = build_catalogue();
    return specs;
}

// Supplies the words that follow "is not" in wrong_type, which is why each text brings its own
// article.
std::string_view kind_name(FieldKind kind) {
    switch (kind) {
    case F::String:
        return "a string";
    case F::Integer:
        return "an integer";
    case F::Unsigned:
        return "an unsigned integer";
    case F::Unsigned32:
        return "an unsigned 32-bit integer";
    case F::Boolean:
        return "a boolean";
    case F::Object:
        return "an object";
    case F::Array:
        return "an array";
    case F::ObjectOrNull:
        return "an object or null";
    case F::Any:
        return "any value";
    }
    // Reached for a value without a case above. A new FieldKind needs a case here and in
    // matches_kind; without them it is named "?" here and matches nothing there.
    return "?";
}

} // namespace

// dump() throws when a string in the body is not valid UTF-8, and this turns that into an empty
// result. `error` may be null, and on success it keeps its old content, so test the returned
// optional and not the text.
std::optional<std::string> serialize_body(const json &body, std::string *error) {
    try {
        return body.dump();
    } catch (const std::exception &e) {
        if (error != nullptr) {
            *error = e.what();
        }
        return std::nullopt;
    }
}

// Orders the strings as kind marker, type and body, the positions 0, 1 and 2 that decode_control
// expects. Nothing is compared with the catalogue here; a sender that wants this has to call
// check_body itself.
std::optional<ControlFrames> encode_control(std::string_view type, const json &body, std::string *error) {
    auto text = serialize_body(body, error);
    if (!text) {
        return std::nullopt;
    }
    return ControlFrames{std::string(internal::kFrameTypeControl), std::string(type), std::move(*text)};
}

// Exceptions of the JSON library are rethrown as ProtocolError, so a receiver can handle bad
// syntax and a bad shape in one place. Well-formed text of another shape, such as [1,2], gets
// through the parser and is then refused by require_object.
json parse_body(std::string_view text) {
    json body;
    try {
        body = utils::parse_json_bounded(text);
    } catch (const json::exception &e) {
        throw ProtocolError(e.what());
    }
    require_object(body);
    return body;
}

ControlMessage decode_control(const std::vector<std::string> &frames) {
    // With fewer than three frames, frames[2] would read past the end of the vector. Frame 0 is
    // not compared here, and frames after the third are ignored. The type is passed on as
    // received; whether it is known is settled in check_body.
    if (frames.size() < 3) {
        throw ProtocolError("expected at least 3 frames, got " + std::to_string(frames.size()));
    }
    return ControlMessage{frames[1], parse_body(frames[2])};
}

void require_object(const json &body) {
    if (!body.is_object()) {
        throw ProtocolError("body is not a JSON object");
    }
}

// For the unsigned kinds this uses the same unsigned_value as the getters, so a value that passes
// here can also be read by get_unsigned or get_unsigned32. Change the accepted range in that
// helper, not in one of its callers.
bool matches_kind(const json &value, FieldKind kind) {
    switch (kind) {
    case F::String:
        return value.is_string();
    case F::Integer:
        // True for signed and unsigned storage alike, and false for 5.0, which is stored as a
        // float. The int64_t range is looked at in get_integer, not here.
        return value.is_number_integer();
    case F::Unsigned:
        return unsigned_value(value, std::numeric_limits<uint64_t>::max()).has_value();
    case F::Unsigned32:
        // The maximum sets the width: 4294967296 fails as Unsigned32 and passes as Unsigned.
        return unsigned_value(value, std::numeric_limits<uint32_t>::max()).has_value();
    case F::Boolean:
        return value.is_boolean();
    case F::Object:
        return value.is_object();
    case F::Array:
        return value.is_array();
    case F::ObjectOrNull:
        return value.is_object() || value.is_null();
    case F::Any:
        return true;
    }
    return false;
}

// `fallback` stands in for an absent key alone. A key that is present with another type, JSON null
// included, throws. The other getters below follow the same rule.
std::string get_string(const json &body, std::string_view key, std::string_view fallback) {
    const json *v = find_key(body, key);
    if (v == nullptr) {
        return std::string(fallback);
    }
    if (!v->is_string()) {
        wrong_type(key, kind_name(F::String));
    }
    return v->get<std::string>();
}

// Takes what unsigned_value takes: 12.7 reads as 12, while -1 throws and does not give `fallback`.
uint64_t get_unsigned(const json &body, std::string_view key, uint64_t fallback) {
    const json *v = find_key(body, key);
    if (v == nullptr) {
        return fallback;
    }
    const auto n = unsigned_value(*v, std::numeric_limits<uint64_t>::max());
    if (!n) {
        wrong_type(key, kind_name(F::Unsigned));
    }
    return *n;
}

uint32_t get_unsigned32(const json &body, std::string_view key, uint32_t fallback) {
    const json *v = find_key(body, key);
    if (v == nullptr) {
        return fallback;
    }
    const auto n = unsigned_value(*v, std::numeric_limits<uint32_t>::max());
    if (!n) {
        wrong_type(key, kind_name(F::Unsigned32));
    }
    // The cast loses no bits, because unsigned_value has already refused anything above
    // 4294967295.
    return static_cast<uint32_t>(*n);
}

int64_t get_integer(const json &body, std::string_view key, int64_t fallback) {
    const json *v = find_key(body, key);
    if (v == nullptr) {
        return fallback;
    }
    // Unlike the unsigned getters, this refuses numbers stored as floats, so 5.0 throws. The
    // second test catches unsigned values above 9223372036854775807; without it
    // 9223372036854775808 would turn negative when read as int64_t.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        wrong_type(key, kind_name(F::Integer));
    }
    return v->get<int64_t>();
}

bool get_bool(const json &body, std::string_view key, bool fallback) {
    const json *v = find_key(body, key);
    if (v == nullptr) {
        return fallback;
    }
    // Numbers do not count as booleans, so 0 and 1 throw.
    if (!v->is_boolean()) {
        wrong_type(key, kind_name(F::Boolean));
    }
    return v->get<bool>();
}

// Compares the whole type, case included, row by row. The result points into the static catalogue
// and must not be freed; null means that the type is unknown.
const MessageSpec *find_message_spec(std::string_view type) {
    for (const auto &spec : catalogue()) {
        if (spec.type == type) {
            return &spec;
        }
    }
    return nullptr;
}

// Checks the type first, then the shape of the body, then the keys in table order, and throws at
// the first problem. A body with several errors therefore reports one of them.
void check_body(std::string_view type, const json &body) {
    const MessageSpec *spec = find_message_spec(type);
    if (spec == nullptr) {
        throw ProtocolError("unknown message type '" + std::string(type) + "'");
    }
    require_object(body);
    for (const auto &field : spec->fields) {
        const json *v = find_key(body, field.key);
        if (v == nullptr) {
            if (field.required) {
                throw ProtocolError("missing key '" + std::string(field.key) + "'");
            }
            // An absent optional key has no value to compare, and going on would dereference null.
            continue;
        }
        if (!matches_kind(*v, field.kind)) {
            wrong_type(field.key, kind_name(field.kind));
        }
    }
    // Checked here once for all types, since the key rows do not list this key. It may be absent,
    // but a number in it throws.
    if (const json *cid = find_key(body, "correlation_id"); cid != nullptr && !cid->is_string()) {
        wrong_type("correlation_id", kind_name(F::String));
    }
}

} // namespace quorvane::hub::protocol
