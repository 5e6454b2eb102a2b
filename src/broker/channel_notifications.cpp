// Notices roles send each other through the broker: a notify to a channel's
// producer, a broadcast to all its members (also queued by the hub program),
// and checksum error reports. None is answered; notify and broadcast are
// handed on to the peer hubs granted the channel.
//
// "sender_uid" is whatever the sending role claims, except the reserved
// "admin_shell", which only broadcasts queued by the hub program carry.
#include <cmath>
#include <deque>
#include <limits>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/broker_protocol.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;
namespace proto = hub::protocol;

namespace {

// The request's "data" when it is a string, else null.
json string_data(const json &req) {
    // A "data" that is a number, an object or an array is treated like a missing one: the notice
    // still goes out, with null in its place.
    const auto it = req.find("data");
    return it != req.end() && it->is_string() ? *it : json(nullptr);
}

// The exact match is made on requests that arrive from roles. Broadcasts queued by the hub program
// don't pass here: handle_broadcast_requests calls broadcast_to_channel directly, or its own
// "admin_shell" would be dropped too.
bool claims_admin_uid(std::string_view type, const json &req) {
    if (proto::get_string(req, "sender_uid") != kAdminShellUid) return false;
    blog<LogLevel::WARN>("Broker: {} from a role claims sender_uid 'admin_shell' — dropped", type);
    return true;
}

// "slot_index": a number (a fraction truncated toward zero) or a boolean;
// values outside 32 bits saturate.
int32_t slot_index_of(const json &req) {
    // An absent index gives -1, which no valid slot number can be mistaken for in the log line.
    const auto it = req.find("slot_index");
    if (it == req.end()) return -1;
    // The JSON library doesn't count booleans as numbers, so without this branch true and false
    // would be rejected by the next test.
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (!it->is_number()) throw proto::ProtocolError("'slot_index' must be a number");
    // Unsigned values are compared as integers, before any narrowing: 3000000000 becomes
    // 2147483647 instead of wrapping to a negative slot.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                             : static_cast<int32_t>(v);
    }
    // Negative integers come through here as well as fractions; a double holds each 32-bit integer
    // exactly. For example -7.9 becomes -7 and 2.8 becomes 2.
    const double v = std::trunc(it->get<double>());
    // NaN compares false with both limits below, so it would otherwise reach the final cast, which
    // is undefined for it.
    if (std::isnan(v)) return -1;
    // Both limits are tested before the cast because converting a double outside the int32_t range
    // is undefined behaviour. Infinities end here too.
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Gives 0 when the pid is absent. The parser stores non-negative integers as unsigned, so 12 is
// accepted, while -5 and 12.0 get the "unsigned integer" error and "12" in quotes gets the
// "number" error. The unsigned test has to come first, since the library's is_number_integer is
// also true for unsigned values.
uint64_t reporter_pid_of(const json &req) {
    const auto it = req.find("reporter_pid");
    if (it == req.end()) return 0;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() || it->is_number_float())
        throw proto::ProtocolError("'reporter_pid' must be an unsigned integer");
    throw proto::ProtocolError("'reporter_pid' must be a number");
}

} // namespace

// Delivers to the local producer first and then relays to the peers. A channel that isn't
// registered here, or whose producer has no identity, ends the request before the relay, so peers
// hear nothing of it either. The sender gets no error back in these cases, just a log line on this
// side.
void BrokerServiceImpl::handle_channel_notify_req(zmq::socket_t &router, const json &req) {
    proto::require_object(req);
    if (claims_admin_uid(proto::kChannelNotifyReq, req)) return;
    const std::string channel = proto::get_string(req, "target_channel");
    const std::string sender_uid = proto::get_string(req, "sender_uid");
    const std::string event = proto::get_string(req, "event");
    if (channel.empty() || event.empty()) {
        blog<LogLevel::WARN>("Broker: CHANNEL_NOTIFY_REQ with empty target_channel or event");
        return;
    }
    const std::optional<ChannelEntry> entry = registry.find_channel(channel);
    if (!entry || entry->producer_zmq_identity.empty()) {
        blog<LogLevel::DEBUG>("Broker: CHANNEL_NOTIFY_REQ for '{}' — channel not found or no producer", channel);
        return;
    }
    // The producer's notice carries null when there is no text, but the relay below takes a plain
    // string, so there the same case becomes an empty one.
    const json data = string_data(req);
    send_to_identity(router, entry->producer_zmq_identity, proto::kChannelEventNotify,
                     proto::make_channel_event_notify(channel, event, sender_uid, data));
    blog<LogLevel::DEBUG>("Broker: relayed CHANNEL_NOTIFY_REQ to producer of '{}' event='{}'", channel, event);
    relay_notify_to_peers(router, channel, event, sender_uid, data.is_string() ? data.get<std::string>() : "");
}

void BrokerServiceImpl::handle_channel_broadcast_req(zmq::socket_t &router, const json &req) {
    proto::require_object(req);
    if (claims_admin_uid(proto::kChannelBroadcastReq, req)) return;
    broadcast_to_channel(router, req);
}

// The common path for role requests and hub-queued ones; it doesn't check who sends, so the
// reserved uid must be filtered before a role's request gets here. An empty message is accepted,
// an empty channel is not.
void BrokerServiceImpl::broadcast_to_channel(zmq::socket_t &router, const json &req) {
    proto::require_object(req);
    const std::string channel = proto::get_string(req, "target_channel");
    const std::string sender_uid = proto::get_string(req, "sender_uid");
    const std::string message = proto::get_string(req, "message");
    if (channel.empty()) {
        blog<LogLevel::WARN>("Broker: CHANNEL_BROADCAST_REQ with empty target_channel");
        return;
    }
    // This is a copy of the entry, so the list of recipients stays fixed while the sends run.
    const std::optional<ChannelEntry> entry = registry.find_channel(channel);
    if (!entry) {
        blog<LogLevel::DEBUG>("Broker: CHANNEL_BROADCAST_REQ for '{}' — channel not found", channel);
        return;
    }
    const json data = string_data(req);
    // One text for every recipient: a large broadcast costs its size once.
    const internal::SharedText body = prepare_body(proto::make_channel_broadcast_notify(channel, sender_uid, message, data));
    for (const ConsumerEntry &consumer : entry->consumers) {
        // A consumer registered without an identity can't be addressed through the router, so it
        // is passed over.
        if (consumer.zmq_identity.empty()) continue;
        // Failures are caught per recipient: one unreachable consumer must not keep the rest, the
        // producer or the peers from getting the broadcast.
        try {
            send_to_identity(router, consumer.zmq_identity, proto::kChannelBroadcastNotify, body);
        } catch (const zmq::error_t &e) {
            blog<LogLevel::WARN>("Broker: broadcast to consumer pid={} for '{}' failed: {}", consumer.consumer_pid,
                                 channel, e.what());
        }
    }
    if (!entry->producer_zmq_identity.empty()) {
        try {
            send_to_identity(router, entry->producer_zmq_identity, proto::kChannelBroadcastNotify, body);
        } catch (const zmq::error_t &e) {
            blog<LogLevel::WARN>("Broker: broadcast to producer for '{}' failed: {}", channel, e.what());
        }
    }
    // The number logged is that of registered consumers, including those skipped or failed above.
    blog<LogLevel::DEBUG>("Broker: CHANNEL_BROADCAST_REQ '{}' msg='{}' → {} consumers + producer", channel, message,
                          entry->consumers.size());
    // Peers receive one string, so message and data are joined with a bar: "stop" with data "now"
    // is relayed as "stop|now", and without data as "stop".
    const std::string data_text = data.is_string() ? data.get<std::string>() : "";
    relay_notify_to_peers(router, channel, "broadcast", sender_uid,
                          data_text.empty() ? message : message + "|" + data_text);
}

void BrokerServiceImpl::handle_broadcast_requests(zmq::socket_t &router) {
    std::deque<BroadcastRequest> requests;
    {
        // The lock covers just the swap, which leaves the shared queue empty. Sending happens
        // outside it, so a thread queueing a broadcast never waits for the sends; what it adds
        // meanwhile is handled by the next call.
        std::lock_guard lock(broadcast_queue_mutex);
        requests.swap(broadcast_queue);
    }
    for (const BroadcastRequest &r : requests) {
        json req{{"target_channel", r.channel}, {"sender_uid", kAdminShellUid}, {"message", r.message}};
        // Leaving the key out makes string_data yield null, the same as for a role that sent no
        // data.
        if (!r.data.empty()) req["data"] = r.data;
        broadcast_to_channel(router, req);
    }
}

// The fields are parsed before anything is logged, so a malformed slot or pid throws and leaves
// neither a log line nor a notice. A well-formed report is logged whatever the policy is;
// forwarding depends on it.
void BrokerServiceImpl::handle_checksum_error_report(zmq::socket_t &router, const json &req) {
    proto::require_object(req);
    const std::string channel = proto::get_string(req, "channel_name");
    const int32_t slot_index = slot_index_of(req);
    const uint64_t reporter_pid = reporter_pid_of(req);
    const std::string error = proto::get_string(req, "error");
    blog<LogLevel::WARN>("Broker: Cat2 checksum error on '{}' slot={} pid={} err='{}'", channel, slot_index,
                         reporter_pid, error);
    if (cfg.checksum_error_policy != ChecksumErrorPolicy::NotifyOnly) return;
    const std::optional<ChannelEntry> entry = registry.find_channel(channel);
    if (!entry) return;
    // The keys that would make the copy look like a notify, a broadcast or a
    // relayed notice are not the reporter's to set.
    json report = req;
    // The report is a copy because the request is const. Erasing an absent key does nothing, and
    // the other fields are passed on as the reporter sent them.
    for (const char *key : {"event", "sender_uid", "originator_uid"}) report.erase(key);
    const json body = proto::make_checksum_event_notify(report);
    // The reporter isn't left out: if it is a member of the channel, it gets the notice as well.
    for (const ConsumerEntry &consumer : entry->consumers)
        if (!consumer.zmq_identity.empty())
            send_to_identity(router, consumer.zmq_identity, proto::kChannelEventNotify, body);
    if (!entry->producer_zmq_identity.empty())
        send_to_identity(router, entry->producer_zmq_identity, proto::kChannelEventNotify, body);
}

} // namespace quorvane::broker
