#pragma once
// The state of one broker and the members the loop and its handlers share.
// Everything is touched by the broker thread only, except: the request queues
// (each under its own mutex), stop_requested (atomic) and what the public
// queries read under query_mutex. cfg and the key texts never change after
// construction.
//
// Lock order: query_mutex before a queue mutex; the broker thread takes a
// queue mutex only inside a pass and only to move the queue's content out;
// no caller ever holds two queue mutexes.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "broker/body_parser.hpp"
#include "broker/broker_limits.hpp"
#include "broker/broker_service.hpp"
#include "broker/channel_registry.hpp"
#include "broker/connection_limit.hpp"
#include "broker/deadline_index.hpp"
#include "broker/metrics_store.hpp"
#include "broker/parse_aside.hpp"
#include "broker/sliced_reply.hpp"
#include "broker/peer_departures.hpp"
#include "broker/router_connections.hpp"
#include "broker/peer_send_queue.hpp"
#include "broker/reply_text_memo.hpp"
#include "schema/schema_library.hpp"
#include "utils/logging/log_throttle.hpp"

namespace quorvane::broker {

// 64 hexadecimal digits (either case) spell 32 bytes, high nibble first; any
// other text, the empty one included, gives 32 zero bytes.
std::array<uint8_t, 32> hex_to_hash_array(const std::string &hex);
// A channel-policy pattern: '*' matches any run of characters, none
// included; every other character matches itself, case-sensitively.
bool channel_pattern_matches(const std::string &pattern, const std::string &name);

// What every channel request starts with: its correlation id (echoed in the
// reply) and channel name. Throws as the strict readers do.
struct ChannelRequestHead {
    std::string correlation_id;
    std::string channel;
};
ChannelRequestHead read_channel_request_head(const nlohmann::json &req);

namespace internal {
class PassPoll;    // what one pass of the loop listens on (broker_loop.cpp)
struct PassPacing; // whether the next pass polls first
} // namespace internal

class BrokerServiceImpl {
public:
    struct BroadcastRequest {
        std::string channel;
        std::string message;
        std::string data; // empty: none
    };
    struct HubTargetedRequest {
        std::string target_hub_uid;
        std::string channel;
        std::string payload;
    };
    struct InboundPeer {
        std::string hub_uid;
        std::string zmq_identity; // routing id of the peer's greeting connection (random over CURVE)
        std::string curve_key;    // client key that proved it (empty without CURVE)
        std::vector<std::string> relay_channels;
    };
    struct RelayDedupEntry {
        std::string msg_id;
        std::chrono::steady_clock::time_point expiry;
    };
    // One outbound federation link, alive for one run(): the DEALER and the
    // PAIR on which its connection events arrive.
    struct OutboundPeer {
        const HubPeerConfig *config = nullptr;
        zmq::socket_t socket;
        zmq::socket_t monitor;
        bool up = false;       // the peer sent something since the last connection
        bool lost = false;     // disconnected since the last greeting
        bool lost_told = false; // the loss was logged ("back" is logged in turn)
        bool accepted = false; // the peer took this hub's greeting on the current connection
    };

    explicit BrokerServiceImpl(BrokerService::Config config);
    ~BrokerServiceImpl();
    BrokerServiceImpl(const BrokerServiceImpl &) = delete;
    BrokerServiceImpl &operator=(const BrokerServiceImpl &) = delete;

    // --- public operations of BrokerService --------------------------------
    void run();
    void request_close_channel(const std::string &channel);
    void request_broadcast_channel(const std::string &channel, const std::string &message, const std::string &data);
    void send_hub_targeted_msg(const std::string &target_hub_uid, const std::string &channel,
                               const std::string &payload);
    std::vector<ChannelSnapshotEntry> query_channel_snapshot();
    std::string list_channels_json_str();
    std::string query_metrics_json_str(const std::string &channel);
    std::string query_shm_blocks_json_str(const std::string &channel);

    // --- framing and dispatch (broker thread) -------------------------------
    // One ROUTER message: the handler of its type, then the reply its type
    // calls for; an unknown type gets "ERROR" UNKNOWN_MSG_TYPE. JSON-library
    // errors and ProtocolError pass to the caller.
    void process_message(zmq::socket_t &router, const zmq::message_t &identity, const std::string &msg_type,
                         const nlohmann::json &body);
    // Answer to the sender of a request: identity copied byte for byte.
    void send_reply(zmq::socket_t &router, const zmq::message_t &identity, std::string_view msg_type,
                    const nlohmann::json &body);
    // Push to a routing identity stored earlier (a role or an inbound peer).
    void send_to_identity(zmq::socket_t &router, const std::string &identity, std::string_view msg_type,
                          const nlohmann::json &body);
    // The same with a body serialised once for many recipients (prepare_body).
    void send_to_identity(zmq::socket_t &router, const std::string &identity, std::string_view msg_type,
                          const internal::SharedText &body);
    // A body's compact text; throws as dump() does.
    static internal::SharedText prepare_body(const nlohmann::json &body);
    static nlohmann::json make_error(std::string_view correlation_id, std::string_view error_code,
                                     std::string_view message);
    // INVALID_REQUEST "Missing or empty 'channel_name'".
    static nlohmann::json missing_channel_error(std::string_view correlation_id);

    // --- admission (broker thread) -----------------------------------------
    nlohmann::json handle_reg_req(const nlohmann::json &req, const zmq::message_t &identity, zmq::socket_t &router);
    nlohmann::json handle_consumer_reg_req(const nlohmann::json &req, const zmq::message_t &identity);
    // An error body when the channel's policy refuses the actor, else none.
    std::optional<nlohmann::json> check_connection_policy(const std::string &channel, const std::string &actor_name,
                                                          const std::string &actor_uid,
                                                          const std::string &correlation_id,
                                                          bool is_consumer) const;
    // First matching channel pattern, else the hub-wide policy.
    ConnectionPolicy effective_policy(const std::string &channel) const;
    // Built and loaded on the first call, never reloaded.
    schema::SchemaLibrary &get_schema_library();

    // --- discovery and queries (broker thread; read only) ---------------------
    nlohmann::json handle_disc_req(const nlohmann::json &req);
    nlohmann::json handle_schema_req(const nlohmann::json &req);
    nlohmann::json handle_role_presence_req(const nlohmann::json &req);
    nlohmann::json handle_role_info_req(const nlohmann::json &req);
    nlohmann::json handle_channel_list_req();

    // --- liveness and closing (broker thread) ---------------------------------
    // `identity` is the sender's routing identity: only the channel's own
    // producer connection (or any, for an entry stored without one) may beat
    // or deregister it; any other sender of a heartbeat is told FORCE_SHUTDOWN.
    void handle_heartbeat_req(const nlohmann::json &req, const zmq::message_t &identity, zmq::socket_t &router);
    nlohmann::json handle_dereg_req(const nlohmann::json &req, const zmq::message_t &identity, zmq::socket_t &router);
    nlohmann::json handle_consumer_dereg_req(const nlohmann::json &req, const zmq::message_t &identity);
    void check_heartbeat_timeouts(zmq::socket_t &router);
    void check_dead_consumers(zmq::socket_t &router);
    void check_closing_deadlines(zmq::socket_t &router);

    // CHANNEL_CLOSING_NOTIFY to every consumer with an identity, then the
    // producer; a send error is logged per recipient and the walk goes on.
    // The entry is only read: the caller changes the status.
    void send_closing_notify(zmq::socket_t &router, const std::string &channel_name, const ChannelEntry &entry,
                             const std::string &reason);
    // FORCE_SHUTDOWN "grace_period_expired" to the same recipients, same rules.
    void send_force_shutdown(zmq::socket_t &router, const std::string &channel_name, const ChannelEntry &entry);

    // --- metrics and block queries (broker thread, or under query_mutex) -----
    // A heartbeat's "metrics" object, one per channel; an oversized one is
    // dropped with one WARN per channel.
    void update_producer_metrics(const std::string &channel, const nlohmann::json &metrics, uint64_t producer_pid);
    // Stored within the bounds above, else logged and dropped.
    void update_consumer_metrics(const std::string &channel, const std::string &uid, const nlohmann::json &metrics);
    // When the channel goes, however it ends: its producer and consumer documents.
    void erase_channel_metrics(const std::string &channel);
    // When another producer takes the channel over: the old producer's document.
    void erase_producer_metrics(const std::string &channel);
    void handle_metrics_report_req(const nlohmann::json &req);
    // Empty channel: all. Neither locks query_mutex; the caller holds it.
    nlohmann::json query_metrics(const std::string &channel) const;
    nlohmann::json query_shm_blocks(const std::string &channel) const;
    nlohmann::json handle_metrics_req(const nlohmann::json &req);
    nlohmann::json handle_shm_block_query(const nlohmann::json &req) const;
    // The reply a query of this kind gets, built whole (for callers outside
    // the loop; the loop builds the same text in slices).
    std::string build_reply_text(SlicedReply::Kind kind, const std::string &channel) const;

    // --- notifications (broker thread) ----------------------------------------
    // From the ROUTER: a body claiming the reserved admin uid is dropped.
    void handle_channel_notify_req(zmq::socket_t &router, const nlohmann::json &req);
    void handle_channel_broadcast_req(zmq::socket_t &router, const nlohmann::json &req);
    void handle_checksum_error_report(zmq::socket_t &router, const nlohmann::json &req);
    // The broadcast itself, for a role's request and a queued one alike.
    void broadcast_to_channel(zmq::socket_t &router, const nlohmann::json &req);
    void handle_broadcast_requests(zmq::socket_t &router);

    // --- federation (broker thread) -------------------------------------------
    // `identity` is the greeting connection; its CURVE User-Id (the client's
    // Z85 public key) is current_user_id.
    void handle_hub_peer_hello(zmq::socket_t &router, const zmq::message_t &identity, const nlohmann::json &body);
    void handle_hub_peer_bye(const zmq::message_t &identity, const nlohmann::json &body);
    void handle_hub_peer_hello_ack(OutboundPeer &link, const nlohmann::json &body);
    void handle_hub_relay_msg(zmq::socket_t &router, const nlohmann::json &body);
    // `sender_uid` is the hub the connection was verified as, never the body's claim.
    void handle_hub_targeted_msg(const std::string &sender_uid, const nlohmann::json &body);
    // A HUB_TARGETED_MSG or HUB_RELAY_MSG read from the ROUTER: only from a
    // recorded peer connection.
    void handle_inbound_targeted_msg(const zmq::message_t &identity, const nlohmann::json &body);
    void handle_inbound_relay_msg(zmq::socket_t &router, const zmq::message_t &identity, const nlohmann::json &body);
    void relay_notify_to_peers(zmq::socket_t &router, const std::string &channel, const std::string &event,
                               const std::string &sender_uid, const std::string &payload);
    void prune_relay_dedup();
    void handle_targeted_requests(zmq::socket_t &router);
    // Over CURVE a configured peer hub's routing id belongs to that hub's key:
    // any other message under it (a greeting aside, which gets its refusal)
    // is refused with a WARN line, and the peer's record stays. True when
    // refused.
    bool refuse_peer_claim(const zmq::message_t &identity, const std::string &msg_type);
    // The peer record the current ROUTER message comes from: over CURVE the
    // peer whose key the message carries (current_user_id), else the peer
    // whose recorded routing id it has.
    const InboundPeer *recorded_peer_(const zmq::message_t &identity) const;
    // The link to a peer that took this hub's greeting on its connection.
    OutboundPeer *accepted_link_(const std::string &uid);
    // Removes a peer's record and routes; on_hub_disconnected when set.
    void drop_inbound_peer_(const std::string &uid);
    // One greeted DEALER per configured peer with an endpoint (none without
    // an own hub uid); ZeroMQ errors pass to the caller.
    std::vector<OutboundPeer> open_outbound_links(zmq::context_t &context);
    // One message from a readable link.
    void handle_outbound_message(zmq::socket_t &router, OutboundPeer &link);
    // One connection event from a link's monitor: a loss, or the connection
    // after one, which is greeted again.
    void handle_link_event(OutboundPeer &link);
    // HUB_PEER_BYE on each link, then closed.
    void close_outbound_links(std::vector<OutboundPeer> &links);

    // --- state, in declared order -------------------------------------------
    // Who writes what. "Broker thread": the thread in run(), which holds
    // query_mutex for the whole of each pass (run_pass_ and the federation
    // links' messages). "Callers": any thread calling BrokerService.

    // Set by the constructor; read-only afterwards, by any thread.
    BrokerService::Config cfg;
    std::string server_public_z85;
    std::string server_secret_z85;
    // Written by the broker thread inside a pass; read by callers (snapshot,
    // lists, metrics and block queries) under query_mutex.
    ChannelRegistry registry;
    // Set by a caller (stop), read by the broker thread each pass.
    std::atomic<bool> stop_requested{false};
    std::mutex query_mutex;
    // Pushed by callers, moved out by the broker thread; each under its mutex.
    std::mutex close_queue_mutex;
    std::deque<std::string> close_queue;
    std::mutex broadcast_queue_mutex;
    std::deque<BroadcastRequest> broadcast_queue;
    // Broker thread only: the federation state.
    std::unordered_map<std::string, InboundPeer> inbound_peers;
    // The outbound links of the running loop (null outside run()): what this
    // hub sends a peer goes on its own link, whose CURVE handshake proved the
    // peer's key, never to a ROUTER routing id, which any client can claim.
    std::vector<OutboundPeer> *outbound_links = nullptr;
    std::unordered_set<std::string> connected_peers;
    std::deque<RelayDedupEntry> relay_dedup_queue;
    std::unordered_set<std::string> relay_dedup_ids;
    uint64_t relay_counter = 0;
    // Pushed by callers, moved out by the broker thread; targeted_queue_mutex.
    std::mutex targeted_queue_mutex;
    std::deque<HubTargetedRequest> targeted_queue;
    // Written by the broker thread inside a pass; read by callers' metrics
    // and block queries under query_mutex.
    MetricsStore channel_metrics;
    // Broker thread only from here on.
    std::string document_buf; // a document's text before it is stored
    std::size_t consumer_document_count = 0; // consumer documents over all channel_metrics entries
    // CURVE User-Id of the ROUTER message being handled (empty without CURVE).
    std::string current_user_id;
    // Built on the first admission or schema request that needs it.
    std::optional<schema::SchemaLibrary> schema_library;
    std::chrono::steady_clock::time_point last_consumer_check{};
    // The heartbeat check's previous pass, and the first pass after the
    // broker's last stall (kBrokerStallGap).
    std::chrono::steady_clock::time_point last_timeout_pass{};
    std::chrono::steady_clock::time_point awake_since{};
    // Due times of the liveness timers, so a pass walks no channel before one
    // of them is due: heartbeat deadlines (last_heartbeat + channel_timeout,
    // pushed at registration and re-armed when taken early) and closing
    // deadlines. Entries are re-checked against the registry when taken.
    DeadlineIndex heartbeat_due;
    DeadlineIndex closing_due;
    // The loop's WARN and ERROR lines, limited per text.
    utils::LogThrottle line_throttle{kLineThrottleInterval, kLineThrottleBurst};
    // The texts of the replies send_reply() writes.
    internal::ReplyTextMemo reply_texts;
    // Each ROUTER peer's ordered messages and queries (see the header); the
    // replies of the expensive queries are built there a slice per pass, so
    // the poll does not wait while one can be built.
    internal::PeerSendQueues peer_queues{{.window_bytes = kPeerSendWindowBytes,
                                          .total_bytes = kTotalReplyBytes,
                                          .peer_owed_bytes = kPeerOwedBytes,
                                          .hub_owed_bytes = kHubOwedBytes,
                                          .stall_bytes = kPeerStallBytes,
                                          .pause_time = kPeerReadPause,
                                          .read_rate = kPeerReadRate,
                                          .rate_window = kPeerReadRateWindow,
                                          .idle_time = kPeerIdleAtHubBound,
                                          .large_bytes = kLargeSendBytes,
                                          .large_per_slice = kLargeSendsPerSlice,
                                          .slice = kLargeSendSlice},
                                         std::string(hub::protocol::kError),
                                         &cut_off_notice,
                                         &dropped_requests_notice};
    // The ERROR a cut-off peer gets before anything else once it reads again.
    static internal::SharedText cut_off_notice(internal::PeerSendQueues::CutOff why, uint64_t dropped);
    // The ERROR that counts a peer's requests dropped at its owed bound.
    static internal::SharedText dropped_requests_notice(uint64_t dropped);
    // Set in run(): the ROUTER's connections, from its monitor; and the rules
    // acting on them: the peers that left, the connections past max_connections.
    std::optional<internal::RouterConnections> router_connections;
    std::optional<internal::PeerDepartures> departures;
    std::optional<internal::ConnectionLimit> connection_limit;
    // ROUTER messages read in and not handled yet: a large body being parsed
    // aside, or behind an earlier one of their sender; with the parser and
    // the reclaimer of those bodies' documents.
    internal::ParseAside held{{kMaxHeldMessagesPerSender, kMaxHeldBytesPerSender, kMaxHeldMessages, kMaxHeldBytes,
                               kMaxHeldRefusalBytesPerSender, kMaxHeldRefusalBytes},
                              kMaxReclaimedDocuments};

private:
    // What a pass knows of the ROUTER: nothing to read, readable by the
    // poll, or not polled (a message may be waiting).
    enum class RouterInput { None, Readable, Maybe };
    // peer_queues.sends() when this pass's receive found the ROUTER empty.
    // While no send has come since, ZeroMQ holds no unread command for the
    // socket, and its file descriptor alone tells when a message arrives.
    std::optional<uint64_t> router_empty_at_send_;
    bool router_untouched_since_empty_() const {
        return router_empty_at_send_ && *router_empty_at_send_ == peer_queues.sends();
    }
    // The steps of run(): the ROUTER's options before its bind; on_ready and
    // the listening lines; passes until stop_requested; the links, monitor
    // and ROUTER closed after the parse threads end.
    void configure_router_(zmq::socket_t &router);
    void announce_(const std::string &bound);
    void run_passes_(zmq::socket_t &router, std::vector<OutboundPeer> &links);
    void close_sockets_(zmq::socket_t &router, std::vector<OutboundPeer> &links);
    // The wait before a pass (poll, or none after a pass that took a
    // message) and what it found on the ROUTER.
    RouterInput await_input_(internal::PassPoll &poll, internal::PassPacing &pacing);
    // One message per readable link, then each link's connection events.
    void serve_links_(zmq::socket_t &router, std::vector<OutboundPeer> &links, const internal::PassPoll &poll);
    // Work of one pass after the poll, with query_mutex held; true when it
    // took a ROUTER message.
    bool run_pass_(zmq::socket_t &router, RouterInput input);
    void handle_close_requests_(zmq::socket_t &router);
    // Queues a CHANNEL_LIST_REQ, SHM_BLOCK_QUERY_REQ or METRICS_REQ (false
    // for other types), or refuses it at once at the hub's reply bound.
    bool queue_sliced_reply_(zmq::socket_t &router, const zmq::message_t &identity, const std::string &msg_type,
                             const nlohmann::json &body);
    // Builds queued replies for at most kReplySliceBudget, one peer's at a
    // time in turns, queueing each one that is complete.
    void advance_replies_(zmq::socket_t &router);
    // Drops the queues of peers the ROUTER's monitor saw leave, then hands
    // ZeroMQ what the peers' windows admit.
    void pump_sends_(zmq::socket_t &router);
    void drop_departed_();
    // Removes a channel from the registry, its timers and its documents.
    void forget_channel_(const std::string &name, uint64_t producer_pid);
    // Notice to the members, then Closing with its grace deadline (indexed).
    void enter_closing_(zmq::socket_t &router, const std::string &name, ChannelEntry &entry,
                        const std::string &reason);
    // Up to kReceivesPerPass messages within kReceiveSliceBudget; false when
    // none was waiting.
    bool receive_some_(zmq::socket_t &router, RouterInput input);
    // Receives one multipart message and hands it to process_message, holds
    // it or refuses it; false when none was waiting (logged only when the poll
    // said there was one).
    bool receive_one_(zmq::socket_t &router, RouterInput input);
    // A message beyond the held bounds: a report is dropped, a request gets
    // an ERROR reply in its place among the sender's replies; one WARN per
    // run of its sender's refusals.
    void refuse_(zmq::socket_t &router, const std::vector<zmq::message_t> &frames, bool large);
    // The ERROR that says what of a sender's was refused at its held bound:
    // "request", or the count of its reports refused in a row.
    void send_refusal_(zmq::socket_t &router, const zmq::message_t &identity, const std::string &correlation_id,
                       std::string_view refused = "request");
    // Records that the message's sender was heard from; its descriptor
    // (negative: unknown).
    int note_sender_(const std::vector<zmq::message_t> &frames);
    // A message of a connection past max_connections, judged as it is
    // received: the first one is answered with the ERROR naming the limit,
    // none is handled or held. True when the message is not to be handled.
    bool refuse_connection_(zmq::socket_t &router, const std::vector<zmq::message_t> &frames, int fd);
    // Handles held messages whose bodies are read, senders in turn, for at
    // most kHeldSliceBudget.
    void handle_held_messages_(zmq::socket_t &router);
    // One message whose sender was noted: process_message with the body
    // `parsed` aside, or read here when null.
    void dispatch_(zmq::socket_t &router, const std::vector<zmq::message_t> &frames, const std::string &user_id,
                   internal::BodyParser::Result *parsed);
    void send_framed_(zmq::socket_t &router, std::string_view identity, std::string_view msg_type,
                      const internal::SharedText &body,
                      internal::PeerSendQueues::Owed owed = internal::PeerSendQueues::Owed::Answer);
};

} // namespace quorvane::broker
