// Dispatch of one ROUTER message and the framing every broker answer and push
// uses: [identity]["C"][type][compact JSON body].
#include <utility>
#include <vector>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/detail/broker_replies.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;

namespace {

// What a handler is given; each takes the parts it needs.
struct Inbound {
    // References into the caller's message, good only for the one synchronous handler call; a
    // handler that needs the identity or the body later has to copy it.
    zmq::socket_t &router;
    const zmq::message_t &identity;
    const json &body;
};

// Returns the reply body (null for the types that get no reply).
using Handler = json (*)(BrokerServiceImpl &, const Inbound &);

// Ties a message type to a plain function pointer. The lambdas in the table capture nothing, which
// is what lets them convert to Handler, so they reach the broker through their first argument.
struct DispatchRow {
    std::string_view type;
    Handler handle;
};

// The handled types; CHANNEL_LIST_REQ, SHM_BLOCK_QUERY_REQ and METRICS_REQ
// are answered through the sliced replies instead. Which reply a type gets (its acknowledgement by status,
// always, or none) is the protocol's rule, protocol::reply_type_for.
const std::vector<DispatchRow> &dispatch_rows() {
    namespace proto = hub::protocol;
    using Impl = BrokerServiceImpl;
    // Built at the first call and kept for the life of the program, so pointers to rows stay
    // valid. A new type needs a row here and, if it is to be answered, a non-empty result from
    // reply_type_for; otherwise process_message runs the handler and sends nothing.
    static const std::vector<DispatchRow> rows{
        {proto::kRegReq, [](Impl &b, const Inbound &in) { return b.handle_reg_req(in.body, in.identity, in.router); }},
        {proto::kDiscReq, [](Impl &b, const Inbound &in) { return b.handle_disc_req(in.body); }},
        {proto::kDeregReq,
         [](Impl &b, const Inbound &in) { return b.handle_dereg_req(in.body, in.identity, in.router); }},
        {proto::kConsumerRegReq,
         [](Impl &b, const Inbound &in) { return b.handle_consumer_reg_req(in.body, in.identity); }},
        {proto::kConsumerDeregReq,
         [](Impl &b, const Inbound &in) { return b.handle_consumer_dereg_req(in.body, in.identity); }},
        {proto::kHeartbeatReq,
         [](Impl &b, const Inbound &in) {
             b.handle_heartbeat_req(in.body, in.identity, in.router);
             // A default-constructed json is null, not an empty object; that is how a row without
             // a reply reports itself.
             return json();
         }},
        {proto::kSchemaReq, [](Impl &b, const Inbound &in) { return b.handle_schema_req(in.body); }},
        {proto::kRolePresenceReq, [](Impl &b, const Inbound &in) { return b.handle_role_presence_req(in.body); }},
        {proto::kRoleInfoReq, [](Impl &b, const Inbound &in) { return b.handle_role_info_req(in.body); }},
        {proto::kMetricsReportReq,
         [](Impl &b, const Inbound &in) {
             b.handle_metrics_report_req(in.body);
             return json();
         }},
        {proto::kChannelNotifyReq,
         [](Impl &b, const Inbound &in) {
             b.handle_channel_notify_req(in.router, in.body);
             return json();
         }},
        {proto::kChannelBroadcastReq,
         [](Impl &b, const Inbound &in) {
             b.handle_channel_broadcast_req(in.router, in.body);
             return json();
         }},
        {proto::kChecksumErrorReport,
         [](Impl &b, const Inbound &in) {
             b.handle_checksum_error_report(in.router, in.body);
             return json();
         }},
        {proto::kHubPeerHello,
         [](Impl &b, const Inbound &in) {
             b.handle_hub_peer_hello(in.router, in.identity, in.body);
             return json();
         }},
        {proto::kHubPeerBye,
         [](Impl &b, const Inbound &in) {
             b.handle_hub_peer_bye(in.identity, in.body);
             return json();
         }},
        {proto::kHubRelayMsg,
         [](Impl &b, const Inbound &in) {
             b.handle_inbound_relay_msg(in.router, in.identity, in.body);
             return json();
         }},
        {proto::kHubTargetedMsg,
         [](Impl &b, const Inbound &in) {
             b.handle_inbound_targeted_msg(in.identity, in.body);
             return json();
         }},
    };
    return rows;
}

// Linear scan for an exact match; null sends process_message on to its unknown-type answer.
const DispatchRow *find_row(std::string_view type) {
    for (const DispatchRow &row : dispatch_rows())
        if (row.type == type) return &row;
    return nullptr;
}

// The channel a message names, for the trace line only: read when it is a
// string, so the log level never decides whether a message is answered.
std::string_view traced_channel(const json &body) {
    if (!body.is_object()) return {};
    // "channel_name" is tried first, and a value that is not a string is passed over:
    // {"channel_name": 7, "channel": "a"} traces "a". The view points into the body.
    for (const char *key : {"channel_name", "channel"}) {
        const auto it = body.find(key);
        if (it != body.end() && it->is_string()) return it->get_ref<const std::string &>();
    }
    return {};
}

// Serves the trace line in send_reply: a body without a string "status" gives an empty view, and
// the reply is sent all the same.
std::string_view status_of(const json &body) {
    if (!body.is_object()) return {};
    const auto it = body.find("status");
    if (it == body.end() || !it->is_string()) return {};
    return it->get_ref<const std::string &>();
}

} // namespace

// Tries the sliced replies, then the handler table, then answers with an error. Nothing is caught
// here, so an exception from a handler or from reading the body reaches the caller, and no reply
// has been sent by this function at that point.
void BrokerServiceImpl::process_message(zmq::socket_t &router, const zmq::message_t &identity,
                                        const std::string &msg_type, const json &body) {
    blog<LogLevel::TRACE>("Broker: dispatch {} channel='{}'", msg_type, traced_channel(body));
    // Has to come before the table lookup: its three types have no row and would be answered as
    // unknown.
    if (queue_sliced_reply_(router, identity, msg_type, body)) return;
    if (const DispatchRow *row = find_row(msg_type)) {
        const json reply = row->handle(*this, Inbound{router, identity, body});
        // Needs the finished reply as well as the request type, since an acknowledgement can
        // depend on the status in the body.
        const std::string reply_type = hub::protocol::reply_type_for(msg_type, reply);
        if (reply_type.empty()) return;
        send_reply(router, identity, reply_type, reply);
        return;
    }
    blog<LogLevel::WARN>("Broker: unknown msg_type '{}'", msg_type);
    // No handler has looked at this body, so its shape is checked before a member is read from it.
    hub::protocol::require_object(body);
    const std::string correlation_id = hub::protocol::get_string(body, "correlation_id");
    send_reply(router, identity, hub::protocol::kError,
               make_error(correlation_id, hub::protocol::kErrUnknownMsgType, "Unknown message type: " + msg_type));
}

// Returns true when the message has been dealt with, whether its query was queued or refused, and
// false when the type belongs to the table. Nothing has been built or sent in the false case.
bool BrokerServiceImpl::queue_sliced_reply_(zmq::socket_t &router, const zmq::message_t &identity,
                                            const std::string &msg_type, const json &body) {
    namespace proto = hub::protocol;
    using Kind = SlicedReply::Kind;
    std::string_view reply_type;
    Kind kind{};
    std::string channel;
    // The list covers the whole registry and reads no channel, so unlike the two queries below it
    // does not insist on an object as body.
    if (msg_type == proto::kChannelListReq) {
        reply_type = proto::kChannelListAck;
        kind = Kind::ChannelList;
    } else if (msg_type == proto::kShmBlockQueryReq) {
        proto::require_object(body);
        reply_type = proto::kShmBlockQueryAck;
        kind = Kind::ShmBlocks;
        // This query names its channel in "channel", the metrics query in "channel_name"; the two
        // keys are not interchangeable.
        channel = proto::get_string(body, "channel");
    } else if (msg_type == proto::kMetricsReq) {
        proto::require_object(body);
        reply_type = proto::kMetricsAck;
        kind = Kind::MetricsWithBlocks;
        channel = proto::get_string(body, "channel_name");
    } else {
        return false;
    }
    // Only a list request can arrive here with a body that is not an object, such as null or an
    // array; it gets an empty id instead of a failure.
    const std::string correlation_id = body.is_object() ? proto::get_string(body, "correlation_id") : std::string();
    // Its answer when its turn comes at the hub's reply bound, and now when
    // the peer already waits for one there.
    const internal::SharedText busy = prepare_body(make_error(
        correlation_id, proto::kErrInvalidRequest,
        "Hub busy: one whole-registry query at a time until the pending one is answered"));
    // Its answer when its reply cannot be built (a stored document that does not serialise).
    const internal::SharedText failed = prepare_body(
        make_error(correlation_id, proto::kErrInvalidRequest, "The reply could not be built; request not handled"));
    // Both error texts are handed over ready made, because the query may be answered or fail in a
    // later pass, when the request and its correlation id are no longer at hand.
    if (peer_queues.push_query(identity.to_string_view(), std::string(reply_type), SlicedReply(kind, std::move(channel)),
                               std::string(proto::kError), busy, failed))
        return true;
    blog<LogLevel::DEBUG>("Broker: {} refused: a query of the peer waits and the hub is at its reply bound", msg_type);
    // The refusal uses the same text the queue would have sent later. The function still returns
    // true, or process_message would report a known type as unknown.
    send_framed_(router, identity.to_string_view(), proto::kError, busy);
    return true;
}

// The correlation id is empty because the notice stands for many requests, not one: with dropped =
// 12 the client reads that 12 request(s) were dropped unanswered.
internal::SharedText BrokerServiceImpl::dropped_requests_notice(uint64_t dropped) {
    return prepare_body(make_error(
        "", hub::protocol::kErrInvalidRequest,
        fmt::format("This client asked faster than it read its answers: {} request(s) were dropped unanswered",
                    dropped)));
}

// Words the notice by what the peer lost. Behind costs it deliveries only, so with dropped = 40 it
// is told of 40 deliveries and that its answers are kept; the other texts speak of messages and
// promise nothing about answers.
internal::SharedText BrokerServiceImpl::cut_off_notice(internal::PeerSendQueues::CutOff why, uint64_t dropped) {
    using CutOff = internal::PeerSendQueues::CutOff;
    if (why == CutOff::Behind)
        return prepare_body(make_error(
            "", hub::protocol::kErrInvalidRequest,
            fmt::format("This client fell behind by {} deliveries: they were dropped; its answers are kept", dropped)));
    if (why == CutOff::Slow)
        return prepare_body(make_error("", hub::protocol::kErrInvalidRequest,
                                       fmt::format("This client fell behind by {} message(s): they were dropped",
                                                   dropped)));
    // Reached for every reason but Behind and Slow, so a new CutOff value gets this wording until
    // it has a branch of its own.
    return prepare_body(make_error(
        "", hub::protocol::kErrInvalidRequest,
        fmt::format("This client did not read its messages: {} message(s) for it were dropped", dropped)));
}

// Reads the two members without judging them: an empty channel is returned as it is, and
// missing_channel_error builds the refusal for it, echoing the correlation id read here.
ChannelRequestHead read_channel_request_head(const json &req) {
    hub::protocol::require_object(req);
    ChannelRequestHead head;
    head.correlation_id = hub::protocol::get_string(req, "correlation_id");
    head.channel = hub::protocol::get_string(req, "channel_name");
    return head;
}

json BrokerServiceImpl::missing_channel_error(std::string_view correlation_id) {
    return make_error(correlation_id, hub::protocol::kErrInvalidRequest, "Missing or empty 'channel_name'");
}

// The id comes first here but last in make_error_reply. All three parameters are string views, so
// the compiler does not notice swapped arguments.
json BrokerServiceImpl::make_error(std::string_view correlation_id, std::string_view error_code,
                                   std::string_view message) {
    return hub::protocol::make_error_reply(error_code, message, correlation_id);
}

void BrokerServiceImpl::send_reply(zmq::socket_t &router, const zmq::message_t &identity, std::string_view msg_type,
                                   const json &body) {
    blog<LogLevel::TRACE>("Broker: send {} status='{}'", msg_type, status_of(body));
    // Passes no Owed, so the default of send_framed_ applies, unlike send_to_identity, which picks
    // the kind itself.
    send_framed_(router, identity.to_string_view(), msg_type, reply_texts.text_of(body));
}

// Serialises for a single receiver. To send one body to many, call prepare_body once and use the
// overload below, so that the text is written once and shared.
void BrokerServiceImpl::send_to_identity(zmq::socket_t &router, const std::string &identity,
                                         std::string_view msg_type, const json &body) {
    send_to_identity(router, identity, msg_type, prepare_body(body));
}

void BrokerServiceImpl::send_to_identity(zmq::socket_t &router, const std::string &identity,
                                         std::string_view msg_type, const internal::SharedText &body) {
    // Sent on behalf of others, so bounded as deliveries; the notice that a
    // channel closes is always kept (one per channel).
    using Owed = internal::PeerSendQueues::Owed;
    // A forced shutdown counts as a closing notice too. Owed::Closing keeps both outside
    // kPeerOwedBytes (8 << 20 = 8,388,608 bytes), past which a slow peer's ordinary deliveries are
    // dropped.
    const bool closing = msg_type == hub::protocol::kChannelClosingNotify || msg_type == hub::protocol::kForceShutdown;
    send_framed_(router, identity, msg_type, body, closing ? Owed::Closing : Owed::Delivery);
}

// The string is const and reference counted: several peers' queues can hold the same text without
// copying it, and it lives until the last of them lets go. dump() throws on a string that is not
// valid UTF-8.
internal::SharedText BrokerServiceImpl::prepare_body(const json &body) {
    // Serialised before anything is sent: a body that cannot be written sends nothing.
    return std::make_shared<const std::string>(body.dump());
}

// Common exit of replies, refusals and deliveries sent from here. A peer that has left is logged
// and not reported to the caller, so a loop over many receivers carries on past it.
void BrokerServiceImpl::send_framed_(zmq::socket_t &router, std::string_view identity, std::string_view msg_type,
                                     const internal::SharedText &body, internal::PeerSendQueues::Owed owed) {
    // Queued in the peer's order; send errors other than EINTR, a full and an
    // unknown peer throw zmq::error_t.
    if (peer_queues.push(router, identity, kFrameTypeControl, msg_type, body, owed) ==
        internal::PeerSendQueues::Result::Gone)
        blog<LogLevel::DEBUG>("Broker: {} to a peer that has left — dropped", msg_type);
}

} // namespace quorvane::broker
