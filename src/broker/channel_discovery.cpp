// The read-only requests: discovery of a channel (DISC_REQ), its schema
// (SCHEMA_REQ), where a role is (ROLE_PRESENCE_REQ), a producer's inbox
// (ROLE_INFO_REQ) and the channel list (CHANNEL_LIST_REQ). None changes the
// registry. Uid searches walk the registry's map and stop at the first match;
// an empty stored uid never matches.
#include <string>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/detail/broker_replies.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;
namespace proto = hub::protocol;

// Gives two different refusals, so a client can tell a channel that does not exist from one that
// is registered but still waits for its producer's first heartbeat.
json BrokerServiceImpl::handle_disc_req(const json &req) {
    const auto [correlation_id, channel] = read_channel_request_head(req);
    if (channel.empty()) return missing_channel_error(correlation_id);
    // The optional holds its own copy of the entry, so the reply is filled from a snapshot and not
    // from the registry's live record.
    const std::optional<ChannelEntry> entry = registry.find_channel(channel);
    if (!entry) {
        blog<LogLevel::WARN>("Broker: DISC_REQ channel '{}' not found", channel);
        return make_error(correlation_id, proto::kErrChannelNotFound, "Channel '" + channel + "' is not registered");
    }
    if (entry->status == ChannelStatus::PendingReady) {
        blog<LogLevel::INFO>("Broker: DISC_REQ channel '{}' pending first heartbeat", channel);
        return make_error(correlation_id, proto::kErrChannelNotReady,
                          "Producer has not sent first heartbeat yet for channel '" + channel + "'");
    }
    // A Closing channel is still handed out.
    blog<LogLevel::INFO>("Broker: discovered channel '{}'", channel);
    proto::DiscoveryReply reply;
    reply.shm_name = entry->shm_name;
    reply.schema_hash = entry->schema_hash;
    reply.schema_version = entry->schema_version;
    reply.metadata = entry->metadata;
    // Counted through the registry, not from the copy above, and narrowed to the 32 bits of the
    // reply's field.
    reply.consumer_count = static_cast<uint32_t>(registry.find_consumers(channel).size());
    reply.has_shared_memory = entry->has_shared_memory;
    reply.channel_pattern = entry->channel_pattern;
    reply.zmq_ctrl_endpoint = entry->zmq_ctrl_endpoint;
    reply.zmq_data_endpoint = entry->zmq_data_endpoint;
    reply.zmq_pubkey = entry->zmq_pubkey;
    reply.data_transport = entry->data_transport;
    reply.zmq_node_endpoint = entry->zmq_node_endpoint;
    return proto::make_disc_ack(reply, correlation_id);
}

// Does not look at the channel's status, so a schema can be read while discovery still answers
// "not ready". The entry is reached by pointer, without the copy that handle_disc_req makes;
// nullptr means the channel is unknown.
json BrokerServiceImpl::handle_schema_req(const json &req) {
    const auto [correlation_id, channel] = read_channel_request_head(req);
    if (channel.empty()) return make_error(correlation_id, proto::kErrInvalidRequest, "Missing 'channel_name'");
    const ChannelEntry *entry = registry.find_channel_mutable(channel);
    if (entry == nullptr) {
        blog<LogLevel::WARN>("Broker: SCHEMA_REQ channel '{}' not found", channel);
        return make_error(correlation_id, proto::kErrChannelNotFound, "Channel '" + channel + "' is not registered");
    }
    return proto::make_schema_ack(channel, entry->schema_id, entry->schema_blds, entry->schema_hash, correlation_id);
}

// Absence is an ordinary answer here, not an error: a missing uid and an unknown one both get the
// "absent" reply, the first with a reason attached.
json BrokerServiceImpl::handle_role_presence_req(const json &req) {
    proto::require_object(req);
    const std::string uid = proto::get_string(req, "uid");
    // This return is what keeps empty stored uids from matching: past it uid is never empty, so
    // the plain comparisons below need no test of their own.
    if (uid.empty()) return proto::make_role_presence_absent("missing uid");
    // A channel's producer is tested before its consumers, but a consumer met
    // earlier in the walk wins over the producer of a later channel.
    for (const auto &[name, entry] : registry.all_channels()) {
        if (entry.producer_actor_uid == uid) {
            blog<LogLevel::DEBUG>("Broker: ROLE_PRESENCE_REQ uid='{}' found as producer on '{}'", uid, name);
            return proto::make_role_presence_found(name, "producer");
        }
        for (const ConsumerEntry &consumer : entry.consumers) {
            if (consumer.consumer_uid == uid) {
                blog<LogLevel::DEBUG>("Broker: ROLE_PRESENCE_REQ uid='{}' found as consumer on '{}'", uid, name);
                return proto::make_role_presence_found(name, "consumer");
            }
        }
    }
    blog<LogLevel::DEBUG>("Broker: ROLE_PRESENCE_REQ uid='{}' not found", uid);
    return proto::make_role_presence_absent();
}

// Reports the first channel in the walk whose producer has this uid. If the same uid produces
// several channels, the later ones are not looked at, even when the first has no inbox.
json BrokerServiceImpl::handle_role_info_req(const json &req) {
    proto::require_object(req);
    const std::string uid = proto::get_string(req, "uid");
    if (uid.empty()) return proto::make_role_info_not_found("missing uid");
    for (const auto &[name, entry] : registry.all_channels()) {
        if (entry.producer_actor_uid != uid) continue; // consumers are never reported
        // An array from the start, so a producer that stored no schema text is answered with an
        // empty list and not with null.
        json inbox_schema = json::array();
        if (!entry.inbox_schema_json.empty()) {
            try {
                // Stored text that does not parse costs the caller only the schema: the role is
                // still reported as found, with an empty list. The catch covers parse errors
                // alone.
                inbox_schema = utils::parse_json_bounded(entry.inbox_schema_json);
            } catch (const json::parse_error &) {
                inbox_schema = json::array();
            }
        }
        blog<LogLevel::DEBUG>("Broker: ROLE_INFO_REQ uid='{}' found on '{}', inbox='{}'", uid, name,
                              entry.inbox_endpoint);
        // The last argument is true only when an endpoint is stored. A producer without an inbox
        // is thus still "found", with the flag false, which differs from the not-found reply at
        // the end.
        return proto::make_role_info_found(name, entry.inbox_endpoint, entry.inbox_packing, std::move(inbox_schema),
                                           !entry.inbox_endpoint.empty());
    }
    blog<LogLevel::DEBUG>("Broker: ROLE_INFO_REQ uid='{}' not found", uid);
    return proto::make_role_info_not_found();
}

// build_reply_text produces the list as text, and it is parsed back because this handler returns a
// json value. The whole list is therefore written and read once per call, a cost that grows with
// its length.
json BrokerServiceImpl::handle_channel_list_req() {
    return json::parse(build_reply_text(SlicedReply::Kind::ChannelList, {}));
}

} // namespace quorvane::broker
