// Hub federation: outbound links that greet the configured peers, inbound
// peers that greeted this hub, one-hop relay of channel notices with msg-id
// deduplication, and targeted hub messages.
//
// A peer is known by its uid, but a message is taken as coming from it only
// when the connection proves it. On a CURVE hub that is the client key the
// message carries, which must be the one configured for the uid; the routing
// id plays no part. Without CURVE the routing id (the uid) is the only check,
// so plain federation is unauthenticated.
//
// The ROUTER hands a routing id over to the newest connection that claims it
// (so that a stranger claiming a peer's uid first cannot keep the peer out),
// and any client key may connect to it: what is routed there by a peer's
// uid may reach a stranger, and a takeover stops the ROUTER reading the
// connection it took from. So nothing for a peer goes out on the ROUTER but
// the answer to its greeting; relays and targeted messages go on this hub's
// own link to the peer, a DEALER that is CURVE client of the peer's
// configured key. Over CURVE that link's routing id is random, never the
// uid, and travels only inside the encrypted session: no stranger can name
// it to take the link over.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>

#include <zmq_addon.hpp>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/broker_protocol.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;
namespace proto = hub::protocol;

namespace {

// A BYE still queued when the loop closes its links gets this long to leave.
constexpr int kByeLingerMs = 200;
// ZMTP heartbeats of a link. A connection the peer stops reading without
// closing it (its routing id taken over there, on a plain hub) misses the
// answers, ends within the time-out and the link connects again.
constexpr int kLinkHeartbeatIvlMs = 1000;
constexpr int kLinkHeartbeatTimeoutMs = 5000;

// A routing id for a CURVE link that nobody else can guess: 128 random bits.
std::string random_link_routing_id() {
    std::random_device source;
    std::string id = "link-";
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", source());
    return id;
}

const HubPeerConfig *find_peer(const std::vector<HubPeerConfig> &peers, const std::string &uid) {
    for (const HubPeerConfig &p : peers)
        if (p.hub_uid == uid) return &p;
    return nullptr;
}

std::string join(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

// "C", type, body on a DEALER; false when it would block.
bool send_on_link(zmq::socket_t &socket, std::string_view type, const json &body) {
    const std::string text = body.dump();
    if (!socket.send(zmq::buffer(kFrameTypeControl), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
        return false;
    socket.send(zmq::buffer(type), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(text), zmq::send_flags::none);
    return true;
}

void greet(BrokerServiceImpl::OutboundPeer &link, const std::string &own_uid) {
    if (!send_on_link(link.socket, proto::kHubPeerHello, proto::make_hub_peer_hello(own_uid)))
        blog<LogLevel::WARN>("Broker: HUB_PEER_HELLO to '{}' could not be queued", link.config->hub_uid);
}

} // namespace

// --- accepting side (ROUTER) --------------------------------------------------

void BrokerServiceImpl::handle_hub_peer_hello(zmq::socket_t &router, const zmq::message_t &identity,
                                              const json &body) {
    proto::require_object(body);
    const std::string uid = proto::get_string(body, "hub_uid");
    if (uid.empty()) {
        blog<LogLevel::WARN>("Broker: HUB_PEER_HELLO missing hub_uid — ignored");
        return;
    }
    const HubPeerConfig *peer = find_peer(cfg.peers, uid);
    if (peer == nullptr) {
        blog<LogLevel::WARN>("Broker: rejecting HUB_PEER_HELLO from unconfigured hub '{}' — only configured peers "
                             "are accepted (static topology).",
                             uid);
        send_reply(router, identity, proto::kHubPeerHelloAck, proto::make_hub_peer_hello_reject());
        return;
    }
    const char *refusal = nullptr;
    if (!cfg.use_curve && identity.to_string_view() != uid) {
        refusal = "routing id differs";
    } else if (cfg.use_curve && peer->pubkey_z85.empty()) {
        refusal = "no pubkey_z85 configured";
    } else if (cfg.use_curve && peer->pubkey_z85 != current_user_id) {
        refusal = "CURVE key differs";
    }
    if (refusal != nullptr) {
        blog<LogLevel::WARN>("Broker: rejecting HUB_PEER_HELLO from '{}' — {}", uid, refusal);
        json reject = proto::make_hub_peer_hello_reject();
        reject["reason"] = "peer identity not verified";
        send_reply(router, identity, proto::kHubPeerHelloAck, reject);
        return;
    }
    if (inbound_peers.count(uid) != 0) {
        blog<LogLevel::INFO>("Broker: federation peer '{}' re-connected — treating as reconnect", uid);
        drop_inbound_peer_(uid);
    }
    InboundPeer record{uid, identity.to_string(), current_user_id, peer->channels};
    inbound_peers[uid] = record;
    blog<LogLevel::INFO>("Broker: federation peer '{}' connected; relay_channels=[{}]", uid,
                         join(record.relay_channels));
    send_reply(router, identity, proto::kHubPeerHelloAck, proto::make_hub_peer_hello_ack(peer->channels, cfg.hub_uid));
    if (cfg.on_hub_connected && connected_peers.insert(uid).second) cfg.on_hub_connected(uid);
}

void BrokerServiceImpl::drop_inbound_peer_(const std::string &uid) {
    const auto it = inbound_peers.find(uid);
    if (it == inbound_peers.end()) return;
    inbound_peers.erase(it);
    connected_peers.erase(uid);
    if (cfg.on_hub_disconnected) cfg.on_hub_disconnected(uid);
}

bool BrokerServiceImpl::refuse_peer_claim(const zmq::message_t &identity, const std::string &msg_type) {
    if (!cfg.use_curve || msg_type == proto::kHubPeerHello) return false;
    const HubPeerConfig *peer = find_peer(cfg.peers, identity.to_string());
    if (peer == nullptr || (!peer->pubkey_z85.empty() && peer->pubkey_z85 == current_user_id)) return false;
    blog<LogLevel::WARN>("Broker: {} refused: routing id of peer hub '{}' under another CURVE key", msg_type,
                         peer->hub_uid);
    return true;
}

void BrokerServiceImpl::handle_hub_peer_bye(const zmq::message_t &identity, const json &body) {
    proto::require_object(body);
    const std::string uid = proto::get_string(body, "hub_uid");
    const auto it = uid.empty() ? inbound_peers.end() : inbound_peers.find(uid);
    if (it == inbound_peers.end()) return;
    if (recorded_peer_(identity) != &it->second) {
        blog<LogLevel::WARN>("Broker: HUB_PEER_BYE for '{}' from an unrecorded connection — ignored", uid);
        return;
    }
    blog<LogLevel::INFO>("Broker: federation peer '{}' sent BYE — removed", uid);
    drop_inbound_peer_(uid);
}

const BrokerServiceImpl::InboundPeer *BrokerServiceImpl::recorded_peer_(const zmq::message_t &identity) const {
    for (const auto &[uid, peer] : inbound_peers) {
        const bool same = cfg.use_curve ? peer.curve_key == current_user_id
                                        : peer.zmq_identity == identity.to_string_view();
        if (same) return &peer;
    }
    return nullptr;
}

void BrokerServiceImpl::handle_inbound_targeted_msg(const zmq::message_t &identity, const json &body) {
    if (const InboundPeer *peer = recorded_peer_(identity)) {
        handle_hub_targeted_msg(peer->hub_uid, body);
        return;
    }
    blog<LogLevel::WARN>("Broker: HUB_TARGETED_MSG from an unrecorded connection — dropped");
}

void BrokerServiceImpl::handle_inbound_relay_msg(zmq::socket_t &router, const zmq::message_t &identity,
                                                 const json &body) {
    if (recorded_peer_(identity) != nullptr) {
        handle_hub_relay_msg(router, body);
        return;
    }
    blog<LogLevel::WARN>("Broker: HUB_RELAY_MSG from an unrecorded connection — dropped");
}

void BrokerServiceImpl::handle_hub_targeted_msg(const std::string &sender_uid, const json &body) {
    proto::require_object(body);
    if (!cfg.on_hub_message) {
        const std::string channel = proto::get_string(body, "channel_name", "?");
        blog<LogLevel::WARN>("Broker: HUB_TARGETED_MSG for channel '{}' dropped — on_hub_message not configured",
                             channel);
        return;
    }
    const std::string channel = proto::get_string(body, "channel_name");
    const std::string payload = proto::get_string(body, "payload");
    cfg.on_hub_message(channel, payload, sender_uid);
}

BrokerServiceImpl::OutboundPeer *BrokerServiceImpl::accepted_link_(const std::string &uid) {
    if (outbound_links == nullptr) return nullptr;
    for (OutboundPeer &link : *outbound_links)
        if (link.accepted && link.config->hub_uid == uid) return &link;
    return nullptr;
}

void BrokerServiceImpl::relay_notify_to_peers(zmq::socket_t &, const std::string &channel, const std::string &event,
                                              const std::string &sender_uid, const std::string &payload) {
    if (cfg.hub_uid.empty() || outbound_links == nullptr) return;
    std::vector<OutboundPeer *> targets;
    for (OutboundPeer &link : *outbound_links) {
        const std::vector<std::string> &granted = link.config->channels;
        if (link.accepted && std::find(granted.begin(), granted.end(), channel) != granted.end())
            targets.push_back(&link);
    }
    if (targets.empty()) return;
    const std::string msg_id = proto::make_relay_msg_id(cfg.hub_uid, relay_counter++);
    json body = proto::make_hub_relay_msg(channel, cfg.hub_uid, msg_id, event, sender_uid, payload);
    if (payload.empty()) body.erase("payload");
    for (OutboundPeer *link : targets) {
        const std::string &uid = link->config->hub_uid;
        try {
            if (!send_on_link(link->socket, proto::kHubRelayMsg, body)) throw zmq::error_t(EAGAIN);
            blog<LogLevel::DEBUG>("Broker: relayed '{}' event='{}' to peer '{}'", channel, event, uid);
        } catch (const zmq::error_t &e) {
            blog<LogLevel::WARN>("Broker: relay to peer '{}' for channel '{}' failed: {}", uid, channel, e.what());
        }
    }
}

void BrokerServiceImpl::handle_targeted_requests(zmq::socket_t &) {
    std::deque<HubTargetedRequest> requests;
    {
        std::lock_guard lock(targeted_queue_mutex);
        requests.swap(targeted_queue);
    }
    for (const HubTargetedRequest &r : requests) {
        OutboundPeer *link = accepted_link_(r.target_hub_uid);
        if (link == nullptr) {
            blog<LogLevel::WARN>("Broker: send_hub_targeted_msg: peer '{}' not connected", r.target_hub_uid);
            continue;
        }
        if (!send_on_link(link->socket, proto::kHubTargetedMsg,
                          proto::make_hub_targeted_msg(r.target_hub_uid, r.channel, cfg.hub_uid, r.payload))) {
            blog<LogLevel::WARN>("Broker: HUB_TARGETED_MSG to peer '{}' could not be queued — dropped",
                                 r.target_hub_uid);
            continue;
        }
        blog<LogLevel::DEBUG>("Broker: sent HUB_TARGETED_MSG to peer '{}'", r.target_hub_uid);
    }
}

void BrokerServiceImpl::prune_relay_dedup() {
    const auto now = std::chrono::steady_clock::now();
    while (!relay_dedup_queue.empty() && relay_dedup_queue.front().expiry <= now) {
        relay_dedup_ids.erase(relay_dedup_queue.front().msg_id);
        relay_dedup_queue.pop_front();
    }
}

// --- greeting side (outbound DEALERs) ---------------------------------------

void BrokerServiceImpl::handle_hub_peer_hello_ack(OutboundPeer &link, const json &body) {
    proto::require_object(body);
    const std::string &peer_uid = link.config->hub_uid;
    const std::string status = proto::get_string(body, "status", "error");
    if (status != "ok") {
        blog<LogLevel::WARN>("Broker: federation HUB_PEER_HELLO_ACK from '{}': status={}", peer_uid, status);
        return;
    }
    link.accepted = true;
    blog<LogLevel::INFO>("Broker: federation HUB_PEER_HELLO_ACK from '{}' — connected", peer_uid);
    if (cfg.on_hub_connected && connected_peers.insert(peer_uid).second) cfg.on_hub_connected(peer_uid);
}

void BrokerServiceImpl::handle_hub_relay_msg(zmq::socket_t &router, const json &body) {
    proto::require_object(body);
    const std::string msg_id = proto::get_string(body, "msg_id");
    if (!msg_id.empty()) {
        if (!relay_dedup_ids.insert(msg_id).second) {
            blog<LogLevel::DEBUG>("Broker: HUB_RELAY_MSG dedup drop msg_id='{}'", msg_id);
            return;
        }
        relay_dedup_queue.push_back({msg_id, std::chrono::steady_clock::now() + kRelayDedupLifetime});
    }
    const std::string channel = proto::get_string(body, "channel_name");
    const std::string event = proto::get_string(body, "event");
    const std::string sender_uid = proto::get_string(body, "sender_uid");
    const std::string originator_uid = proto::get_string(body, "originator_uid");
    if (channel.empty()) {
        blog<LogLevel::WARN>("Broker: HUB_RELAY_MSG missing channel_name");
        return;
    }
    const std::optional<ChannelEntry> entry = registry.find_channel(channel);
    if (!entry || entry->producer_zmq_identity.empty()) {
        blog<LogLevel::DEBUG>("Broker: HUB_RELAY_MSG for '{}' — no local channel or producer", channel);
        return;
    }
    const auto payload = body.find("payload");
    send_to_identity(router, entry->producer_zmq_identity, proto::kChannelEventNotify,
                     proto::make_relayed_channel_event_notify(channel, event, sender_uid, originator_uid,
                                                              payload == body.end() ? json(nullptr) : *payload));
    blog<LogLevel::DEBUG>("Broker: HUB_RELAY_MSG '{}' event='{}' from hub '{}' → local producer", channel, event,
                          originator_uid);
}

std::vector<BrokerServiceImpl::OutboundPeer> BrokerServiceImpl::open_outbound_links(zmq::context_t &context) {
    std::vector<OutboundPeer> links;
    if (cfg.hub_uid.empty()) return links;
    for (const HubPeerConfig &peer : cfg.peers) {
        if (peer.broker_endpoint.empty()) continue;
        OutboundPeer link{&peer, zmq::socket_t(context, zmq::socket_type::dealer),
                          zmq::socket_t(context, zmq::socket_type::pair)};
        link.socket.set(zmq::sockopt::linger, 0);
        link.monitor.set(zmq::sockopt::linger, 0);
        if (cfg.use_curve && !peer.pubkey_z85.empty()) {
            link.socket.set(zmq::sockopt::curve_serverkey, peer.pubkey_z85);
            link.socket.set(zmq::sockopt::curve_publickey, server_public_z85);
            link.socket.set(zmq::sockopt::curve_secretkey, server_secret_z85);
        }
        link.socket.set(zmq::sockopt::routing_id, cfg.use_curve ? random_link_routing_id() : cfg.hub_uid);
        link.socket.set(zmq::sockopt::heartbeat_ivl, kLinkHeartbeatIvlMs);
        link.socket.set(zmq::sockopt::heartbeat_timeout, kLinkHeartbeatTimeoutMs);
        link.socket.set(zmq::sockopt::heartbeat_ttl, kLinkHeartbeatTimeoutMs);
        // Connection events tell a restarted peer from a live one (it must be
        // greeted again); the monitor is read in the loop's poll.
        const std::string monitor_endpoint = "inproc://broker-peer-link-" + std::to_string(links.size());
        if (zmq_socket_monitor(link.socket.handle(), monitor_endpoint.c_str(),
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
            throw zmq::error_t();
        link.monitor.connect(monitor_endpoint);
        link.socket.connect(peer.broker_endpoint);
        blog<LogLevel::INFO>("Broker: federation DEALER connected to peer '{}' at {}", peer.hub_uid,
                             peer.broker_endpoint);
        greet(link, cfg.hub_uid);
        links.push_back(std::move(link));
    }
    return links;
}

void BrokerServiceImpl::handle_outbound_message(zmq::socket_t &router, OutboundPeer &link) {
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(link.socket, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
    link.up = true; // the peer speaks on this connection
    if (frames.size() < 3) return;
    const std::string msg_type = frames[1].to_string();
    const std::string_view text = frames[2].to_string_view();
    try {
        const json body = utils::parse_json_bounded(text);
        if (msg_type == proto::kHubPeerHelloAck) {
            handle_hub_peer_hello_ack(link, body);
        } else if (msg_type == proto::kHubRelayMsg) {
            handle_hub_relay_msg(router, body);
        } else if (msg_type == proto::kHubTargetedMsg) {
            handle_hub_targeted_msg(link.config->hub_uid, body);
        } else {
            blog<LogLevel::WARN>("Broker: unexpected msg_type '{}' from peer DEALER", msg_type);
        }
    } catch (const json::exception &e) {
        blog<LogLevel::WARN>("Broker: malformed JSON from peer DEALER: {}", e.what());
    } catch (const proto::ProtocolError &e) {
        blog<LogLevel::WARN>("Broker: malformed JSON from peer DEALER: {}", e.what());
    }
}

void BrokerServiceImpl::handle_link_event(OutboundPeer &link) {
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(link.monitor, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
    if (frames.empty() || frames[0].size() < sizeof(uint16_t)) return;
    uint16_t event = 0;
    std::memcpy(&event, frames[0].data(), sizeof event);
    // Nothing goes to the peer until it takes the greeting on the new
    // connection. Only a link on which the peer has spoken is logged as lost:
    // one that never gets through (a peer refusing the key) makes no line per
    // reconnect attempt. Any connection after a loss is greeted again, as the
    // greeting may have been lost with the old one.
    if (event == ZMQ_EVENT_DISCONNECTED) {
        link.accepted = false;
        link.lost = true;
        if (std::exchange(link.up, false)) {
            link.lost_told = true;
            blog<LogLevel::INFO>("Broker: federation link to '{}' lost", link.config->hub_uid);
        }
    } else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && link.lost) {
        link.lost = false;
        if (std::exchange(link.lost_told, false))
            blog<LogLevel::INFO>("Broker: federation link to '{}' back — greeting again", link.config->hub_uid);
        greet(link, cfg.hub_uid);
    }
}

void BrokerServiceImpl::close_outbound_links(std::vector<OutboundPeer> &links) {
    const json bye = proto::make_hub_peer_bye(cfg.hub_uid);
    for (OutboundPeer &link : links) {
        zmq_socket_monitor(link.socket.handle(), nullptr, 0);
        if (!cfg.hub_uid.empty()) {
            try {
                // Long enough for a connected peer to get the BYE; the context
                // end waits at most this long for an unreachable one.
                link.socket.set(zmq::sockopt::linger, kByeLingerMs);
                send_on_link(link.socket, proto::kHubPeerBye, bye);
            } catch (const zmq::error_t &) {
                // The peer learns of the end when this hub greets it again.
            }
        }
        link.socket.close();
        link.monitor.close();
    }
    links.clear();
}

} // namespace quorvane::broker
