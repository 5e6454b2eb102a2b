// Hub federation against an in-process broker, with test peers of their own
// keys: raw DEALERs greeting the broker (accepting side) and raw ROUTERs the
// broker greets (outbound side), on which its relays and targeted messages
// arrive. Greetings and their refusals, relays and their msg ids,
// deduplication, targeted messages, BYE, a lost link, and messages under a
// peer's routing id from another key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq_addon.hpp>

#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test::broker_federation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Keys {
    std::string pub, sec;
    Keys() {
        char p[41] = {}, s[41] = {};
        EXPECT_EQ(zmq_curve_keypair(p, s), 0);
        pub.assign(p, 40);
        sec.assign(s, 40);
    }
};

// A raw socket of a test peer with its own context.
class PeerSocket {
public:
    // DEALER: CURVE client of `server_key` with `keys` when server_key is set.
    static std::unique_ptr<PeerSocket> dealer(const std::string &endpoint, const std::string &routing_id,
                                              const std::string &server_key = {}, const Keys *keys = nullptr) {
        auto p = std::unique_ptr<PeerSocket>(new PeerSocket(zmq::socket_type::dealer));
        p->socket_.set(zmq::sockopt::routing_id, routing_id);
        if (!server_key.empty()) {
            p->socket_.set(zmq::sockopt::curve_serverkey, server_key);
            p->socket_.set(zmq::sockopt::curve_publickey, keys->pub);
            p->socket_.set(zmq::sockopt::curve_secretkey, keys->sec);
        }
        p->socket_.connect(endpoint);
        return p;
    }
    // ROUTER bound at `endpoint`; CURVE server with `keys` when given.
    static std::unique_ptr<PeerSocket> router(const std::string &endpoint, const Keys *keys = nullptr) {
        auto p = std::unique_ptr<PeerSocket>(new PeerSocket(zmq::socket_type::router));
        if (keys != nullptr) {
            p->socket_.set(zmq::sockopt::curve_server, 1);
            p->socket_.set(zmq::sockopt::curve_secretkey, keys->sec);
        }
        p->socket_.bind(endpoint);
        return p;
    }
    void send(const std::vector<std::string> &frames) {
        for (std::size_t i = 0; i < frames.size(); ++i)
            socket_.send(zmq::buffer(frames[i]),
                         i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    std::optional<std::vector<std::string>> recv(std::chrono::milliseconds timeout = scaled(5s)) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, timeout);
        if ((item.revents & ZMQ_POLLIN) == 0) return std::nullopt;
        std::vector<zmq::message_t> parts;
        if (!zmq::recv_multipart(socket_, std::back_inserter(parts))) return std::nullopt;
        std::vector<std::string> out;
        for (const auto &m : parts) out.push_back(m.to_string());
        return out;
    }

private:
    explicit PeerSocket(zmq::socket_type type) : context_(1), socket_(context_, type) {
        socket_.set(zmq::sockopt::linger, 0);
    }
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// The callbacks as "connected:UID", "disconnected:UID", "message:ch|payload|sender".
struct Events {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
    // Takes the events once `n` have been seen (callbacks may run just after
    // the reply or log line a test waits for), or what there is after the bound.
    std::vector<std::string> take(std::size_t n) {
        eventually([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= n;
        }, 5s, 20ms);
        return take();
    }
    void attach(broker::BrokerService::Config &cfg, bool with_message = true) {
        cfg.on_hub_connected = [this](const std::string &uid) { add("connected:" + uid); };
        cfg.on_hub_disconnected = [this](const std::string &uid) { add("disconnected:" + uid); };
        if (with_message)
            cfg.on_hub_message = [this](const std::string &c, const std::string &p, const std::string &s) {
                add("message:" + c + "|" + p + "|" + s);
            };
    }
};

std::string dealer_body(PeerSocket &peer, const std::string &type, std::chrono::milliseconds timeout = scaled(5s)) {
    const auto frames = peer.recv(timeout);
    if (!frames) return "<none>";
    EXPECT_EQ(frames->size(), 3u);
    EXPECT_EQ(frames->at(1), type);
    return frames->size() == 3 ? frames->at(2) : "";
}

std::string hello(const std::string &uid) {
    return json{{"hub_uid", uid}, {"subscribed_channels", json::array()}, {"protocol_version", 1}}.dump();
}

// The answer to a greeting from `peer` as `uid`, greeting again while none
// comes (until `end`): a starved broker's handshake timer can close a new
// connection that its client already counts as open (ZeroMQ runs expired
// timers before it reads), and what the client wrote on it is lost; its next
// connection carries the next greeting, as a peer hub's link greets again.
std::string greeting_answer(PeerSocket &peer, const std::string &uid, std::chrono::steady_clock::time_point end) {
    for (;;) {
        peer.send({"C", "HUB_PEER_HELLO", hello(uid)});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const std::string body = dealer_body(peer, "HUB_PEER_HELLO_ACK", std::clamp(left, 0ms, scaled(5s)));
        if (body != "<none>" || std::chrono::steady_clock::now() >= end) return body;
    }
}

// Over CURVE the broker's link has a routing id of 128 random bits, never
// its uid, so that no stranger can claim it at the peer.
bool random_link_id(const std::string &id) {
    return id.size() == 37 && id.rfind("link-", 0) == 0 &&
           id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

// A message the broker sent on its link to a test peer's ROUTER: its body.
std::string link_body(PeerSocket &peer, const std::string &type, std::chrono::milliseconds timeout = scaled(5s)) {
    const auto frames = peer.recv(timeout);
    if (!frames) return "<none>";
    EXPECT_EQ(frames->size(), 4u);
    EXPECT_TRUE(random_link_id(frames->at(0))) << frames->at(0);
    EXPECT_EQ(frames->at(2), type);
    return frames->size() == 4 ? frames->at(3) : "";
}

// Takes the broker's greeting on a test peer's ROUTER and accepts it.
void accept_greeting(PeerSocket &peer, const ScenarioLog &log, const std::string &peer_uid) {
    const auto greeting = peer.recv();
    ASSERT_TRUE(greeting);
    ASSERT_EQ(greeting->size(), 4u);
    EXPECT_EQ(greeting->at(2), "HUB_PEER_HELLO");
    EXPECT_TRUE(random_link_id(greeting->at(0))) << greeting->at(0);
    peer.send({greeting->at(0), "C", "HUB_PEER_HELLO_ACK",
               json{{"status", "ok"}, {"accepted_channels", json::array()}, {"hub_uid", peer_uid}}.dump()});
    EXPECT_TRUE(log.wait_for("Broker: federation HUB_PEER_HELLO_ACK from '" + peer_uid + "' — connected", 5s));
}

const std::string kOk = R"({"accepted_channels":["lab.f"],"hub_uid":"HUB-H","status":"ok"})";
const std::string kUnverified = R"({"reason":"peer identity not verified","status":"rejected"})";

TEST(BrokerFederation, AcceptingSideChecksWhoGreets) {
    run_logged_scenario([](const ScenarioLog &log) {
        const Keys p1, p2, other;
        TempDir dir;
        const std::string ep1 = "ipc://" + (dir / "p1.sock").string(), ep2 = "ipc://" + (dir / "p2.sock").string();
        auto link1 = PeerSocket::router(ep1, &p1);
        auto link2 = PeerSocket::router(ep2, &p2);
        Events events;
        broker::BrokerService::Config cfg;
        cfg.hub_uid = "HUB-H";
        cfg.peers = {{"HUB-P1", ep1, p1.pub, {"lab.f"}},
                     {"HUB-P2", ep2, p2.pub, {"lab.f"}},
                     {"HUB-NOKEY", "", "", {"lab.f"}}};
        events.attach(cfg);
        LiveBroker hub(std::move(cfg));
        const std::string key = hub.server_key();

        // Refusals: unconfigured uid, a peer's uid under another key (with
        // another routing id or the peer's), a configured peer without a key
        // on a CURVE hub. No callback runs.
        struct Refusal {
            const char *routing_id;
            const char *claimed_uid;
            const Keys *keys;
            std::string reply;
            const char *log_line;
        };
        const Refusal refusals[] = {
            {"HUB-Q", "HUB-Q", &other, R"({"reason":"hub_uid not in configured peers","status":"rejected"})",
             "rejecting HUB_PEER_HELLO from unconfigured hub 'HUB-Q'"},
            {"EVIL", "HUB-P1", &other, kUnverified, "rejecting HUB_PEER_HELLO from 'HUB-P1' — CURVE key differs"},
            {"HUB-P2", "HUB-P2", &other, kUnverified, "rejecting HUB_PEER_HELLO from 'HUB-P2' — CURVE key differs"},
            {"HUB-NOKEY", "HUB-NOKEY", &other, kUnverified,
             "rejecting HUB_PEER_HELLO from 'HUB-NOKEY' — no pubkey_z85 configured"},
        };
        for (const Refusal &r : refusals) {
            SCOPED_TRACE(r.log_line);
            auto peer = PeerSocket::dealer(hub.endpoint(), r.routing_id, key, r.keys);
            peer->send({"C", "HUB_PEER_HELLO", hello(r.claimed_uid)});
            EXPECT_EQ(dealer_body(*peer, "HUB_PEER_HELLO_ACK"), r.reply);
            EXPECT_TRUE(log.has(r.log_line));
        }
        EXPECT_TRUE(events.take().empty());
        {
            std::lock_guard lock(hub.impl().query_mutex);
            EXPECT_TRUE(hub.impl().inbound_peers.empty());
        }

        // The two real peers, then a producer of the granted channel. Over
        // CURVE a peer is its key: its routing id need not be its uid.
        auto peer1 = PeerSocket::dealer(hub.endpoint(), "LINK-7f3a", key, &p1);
        auto peer2 = PeerSocket::dealer(hub.endpoint(), "HUB-P2", key, &p2);
        peer1->send({"C", "HUB_PEER_HELLO", hello("HUB-P1")});
        EXPECT_EQ(dealer_body(*peer1, "HUB_PEER_HELLO_ACK"), kOk);
        peer2->send({"C", "HUB_PEER_HELLO", hello("HUB-P2")});
        EXPECT_EQ(dealer_body(*peer2, "HUB_PEER_HELLO_ACK"), kOk);
        EXPECT_EQ(events.take(2), (std::vector<std::string>{"connected:HUB-P1", "connected:HUB-P2"}));
        EXPECT_TRUE(log.has("Broker: federation peer 'HUB-P1' connected; relay_channels=[lab.f]"));
        // What the broker sends a peer goes on its own link to it, once the
        // peer has taken its greeting there.
        accept_greeting(*link1, log, "HUB-P1");
        accept_greeting(*link2, log, "HUB-P2");

        Client producer(hub.endpoint(), "PROD", key);
        Client role(hub.endpoint(), "ROLE", key);
        const auto [rt, rb] = producer.ask("REG_REQ", {{"channel_name", "lab.f"}, {"producer_pid", ::getpid()}});
        ASSERT_EQ(rt, "REG_ACK") << rb;

        // One broadcast, one msg id for both peers; the producer gets it too.
        role.send("CHANNEL_BROADCAST_REQ",
                  {{"target_channel", "lab.f"}, {"sender_uid", "UID-R"}, {"message", "m"}, {"data", "d"}});
        const std::string relay0 = json{{"relay", true},         {"channel_name", "lab.f"},
                                        {"originator_uid", "HUB-H"}, {"msg_id", "HUB-H:0"},
                                        {"event", "broadcast"},  {"sender_uid", "UID-R"},
                                        {"payload", "m|d"}}
                                       .dump();
        EXPECT_EQ(link_body(*link1, "HUB_RELAY_MSG"), relay0);
        EXPECT_EQ(link_body(*link2, "HUB_RELAY_MSG"), relay0);
        ASSERT_TRUE(producer.next());
        EXPECT_FALSE(peer1->recv(50ms)); // nothing on the ROUTER

        // A forged BYE (another connection) changes nothing: relays still
        // reach the real peer. A notify without data relays no "payload".
        auto forger = PeerSocket::dealer(hub.endpoint(), "EVIL2", key, &other);
        forger->send({"C", "HUB_PEER_BYE", json{{"hub_uid", "HUB-P1"}}.dump()});
        EXPECT_TRUE(log.wait_for("Broker: HUB_PEER_BYE for 'HUB-P1' from an unrecorded connection — ignored", 5s));
        role.send("CHANNEL_NOTIFY_REQ", {{"target_channel", "lab.f"}, {"sender_uid", "UID-R"}, {"event", "go"}});
        const std::string relay1 = json{{"relay", true},         {"channel_name", "lab.f"},
                                        {"originator_uid", "HUB-H"}, {"msg_id", "HUB-H:1"},
                                        {"event", "go"},         {"sender_uid", "UID-R"}}
                                       .dump();
        EXPECT_EQ(link_body(*link1, "HUB_RELAY_MSG"), relay1);
        EXPECT_EQ(link_body(*link2, "HUB_RELAY_MSG"), relay1);
        ASSERT_TRUE(producer.next());

        // Targeted messages: from a role dropped; from a peer with the peer's
        // verified uid whatever the body claims; out to a greeted peer.
        role.send("HUB_TARGETED_MSG", {{"channel_name", "lab.f"}, {"payload", "x"}, {"sender_uid", "HUB-P1"}});
        EXPECT_TRUE(log.wait_for("Broker: HUB_TARGETED_MSG from an unrecorded connection — dropped", 5s));
        peer1->send({"C", "HUB_TARGETED_MSG",
                     json{{"channel_name", "lab.f"}, {"payload", "hi"}, {"sender_uid", "HUB-LIE"}}.dump()});
        hub.impl().send_hub_targeted_msg("HUB-P2", "lab.f", "pl");
        hub.impl().send_hub_targeted_msg("HUB-GONE", "lab.f", "pl");
        EXPECT_EQ(link_body(*link2, "HUB_TARGETED_MSG"),
                  R"({"channel_name":"lab.f","payload":"pl","sender_uid":"HUB-H","target_hub_uid":"HUB-P2"})");
        EXPECT_TRUE(log.wait_for("Broker: send_hub_targeted_msg: peer 'HUB-GONE' not connected", 5s));
        EXPECT_TRUE(role.quiet_then_answers());
        EXPECT_EQ(events.take(1), std::vector<std::string>{"message:lab.f|hi|HUB-P1"});

        // A peer's relay comes in on its own link to the ROUTER; a role's is dropped.
        const json relay_in{{"relay", true},       {"channel_name", "lab.f"}, {"originator_uid", "HUB-P1"},
                            {"msg_id", "HUB-P1:0"}, {"event", "ev"},          {"sender_uid", "UID-S"}};
        role.send("HUB_RELAY_MSG", relay_in);
        EXPECT_TRUE(log.wait_for("Broker: HUB_RELAY_MSG from an unrecorded connection — dropped", 5s));
        peer1->send({"C", "HUB_RELAY_MSG", relay_in.dump()});
        const auto relayed_in = producer.next();
        ASSERT_TRUE(relayed_in);
        EXPECT_EQ(relayed_in->first, "CHANNEL_EVENT_NOTIFY");
        EXPECT_NE(relayed_in->second.find(R"("originator_uid":"HUB-P1")"), std::string::npos);
        // The acknowledgement is unknown on the ROUTER.
        const auto [t, b] = role.ask("HUB_PEER_HELLO_ACK", {{"correlation_id", "k"}});
        EXPECT_EQ(t, "ERROR");
        EXPECT_NE(b.find("UNKNOWN_MSG_TYPE"), std::string::npos);

        // A second greeting: disconnected, then connected; one record.
        peer1->send({"C", "HUB_PEER_HELLO", hello("HUB-P1")});
        EXPECT_EQ(dealer_body(*peer1, "HUB_PEER_HELLO_ACK"), kOk);
        EXPECT_EQ(events.take(2), (std::vector<std::string>{"disconnected:HUB-P1", "connected:HUB-P1"}));
        EXPECT_TRUE(log.has("Broker: federation peer 'HUB-P1' re-connected — treating as reconnect"));
        {
            std::lock_guard lock(hub.impl().query_mutex);
            EXPECT_EQ(hub.impl().inbound_peers.size(), 2u);
        }

        // The real BYE: removed; BYE of a uid that never greeted: no line.
        peer1->send({"C", "HUB_PEER_BYE", json{{"hub_uid", "HUB-P1"}}.dump()});
        peer1->send({"C", "HUB_PEER_BYE", json{{"hub_uid", "HUB-NEVER"}}.dump()});
        EXPECT_TRUE(log.wait_for("Broker: federation peer 'HUB-P1' sent BYE — removed", 5s));
        EXPECT_TRUE(role.quiet_then_answers(50ms));
        EXPECT_EQ(events.take(1), std::vector<std::string>{"disconnected:HUB-P1"});
        EXPECT_FALSE(log.has("HUB-NEVER"));
    });
}

// A stranger with a key of its own takes over a greeted peer's routing id at
// the broker. Each of its messages is refused (the peer's record stays, no
// callback runs), and the broker's relays keep reaching the peer on the
// broker's own link, never the stranger.
TEST(BrokerFederation, MessagesUnderAPeersRoutingIdNeedItsKey) {
    run_logged_scenario([](const ScenarioLog &log) {
        const Keys p1, other;
        TempDir dir;
        const std::string ep1 = "ipc://" + (dir / "p1.sock").string();
        auto link1 = PeerSocket::router(ep1, &p1);
        Events events;
        broker::BrokerService::Config cfg;
        cfg.hub_uid = "HUB-H";
        cfg.peers = {{"HUB-P1", ep1, p1.pub, {"lab.f"}}};
        events.attach(cfg);
        LiveBroker hub(std::move(cfg));
        const std::string key = hub.server_key();
        auto peer1 = PeerSocket::dealer(hub.endpoint(), "HUB-P1", key, &p1);
        peer1->send({"C", "HUB_PEER_HELLO", hello("HUB-P1")});
        EXPECT_EQ(dealer_body(*peer1, "HUB_PEER_HELLO_ACK"), kOk);
        accept_greeting(*link1, log, "HUB-P1");
        EXPECT_EQ(events.take(1), std::vector<std::string>{"connected:HUB-P1"});
        Client producer(hub.endpoint(), "PROD", key);
        Client role(hub.endpoint(), "ROLE", key);
        ASSERT_EQ(producer.ask("REG_REQ", {{"channel_name", "lab.f"}, {"producer_pid", ::getpid()}}).first,
                  "REG_ACK");

        auto stranger = PeerSocket::dealer(hub.endpoint(), "HUB-P1", key, &other);
        stranger->send({"C", "HUB_PEER_HELLO", hello("HUB-P1")}); // answered: it holds the routing id now
        EXPECT_EQ(dealer_body(*stranger, "HUB_PEER_HELLO_ACK"), kUnverified);
        struct Claim {
            const char *type;
            json body;
        };
        const Claim claims[] = {
            {"HUB_PEER_BYE", {{"hub_uid", "HUB-P1"}}},
            {"HUB_TARGETED_MSG", {{"channel_name", "lab.f"}, {"payload", "x"}}},
            {"HUB_RELAY_MSG", {{"channel_name", "lab.f"}, {"msg_id", "S:1"}, {"event", "e"}}},
            {"CHANNEL_LIST_REQ", json::object()},
        };
        std::size_t refused = 0;
        for (const Claim &c : claims) {
            SCOPED_TRACE(c.type);
            stranger->send({"C", c.type, c.body.dump()});
            const std::string line =
                std::string("Broker: ") + c.type + " refused: routing id of peer hub 'HUB-P1' under another CURVE key";
            EXPECT_TRUE(log.wait_for(line, 5s));
            EXPECT_EQ(log.count("refused: routing id of peer hub"), ++refused);
            role.send("CHANNEL_BROADCAST_REQ", {{"target_channel", "lab.f"}, {"sender_uid", "U"}, {"message", c.type}});
            EXPECT_NE(link_body(*link1, "HUB_RELAY_MSG").find(c.type), std::string::npos);
            ASSERT_TRUE(producer.next());
        }
        EXPECT_FALSE(stranger->recv(300ms));
        EXPECT_TRUE(producer.quiet_then_answers(50ms)); // the forged relay reached nobody
        EXPECT_TRUE(events.take().empty());
        std::lock_guard lock(hub.impl().query_mutex);
        ASSERT_EQ(hub.impl().inbound_peers.count("HUB-P1"), 1u);
        EXPECT_EQ(hub.impl().inbound_peers.at("HUB-P1").curve_key, p1.pub);
    });
}

// The broker greets a test ROUTER: acknowledgement, relays in with their
// dedup window, targeted messages in, unexpected types, the BYE at the end,
// and a greeting again after the link was lost.
TEST(BrokerFederation, OutboundLinkToATestPeer) {
    run_logged_scenario([](const ScenarioLog &log) {
        TempDir dir;
        const std::string peer_endpoint = "ipc://" + (dir / "peer.sock").string();
        const Keys peer_keys;
        auto peer = PeerSocket::router(peer_endpoint, &peer_keys);
        Events events;
        broker::BrokerService::Config cfg;
        cfg.hub_uid = "HUB-H";
        cfg.peers = {{"HUB-R", peer_endpoint, peer_keys.pub, {}}};
        events.attach(cfg);
        auto hub = std::make_unique<LiveBroker>(std::move(cfg));

        auto greeting = peer->recv();
        ASSERT_TRUE(greeting);
        const std::string link_id = greeting->at(0);
        EXPECT_TRUE(random_link_id(link_id)) << link_id;
        EXPECT_EQ(*greeting, (std::vector<std::string>{link_id, "C", "HUB_PEER_HELLO",
                                                        R"({"hub_uid":"HUB-H","protocol_version":1,)"
                                                        R"("subscribed_channels":[]})"}));
        auto to_hub = [&](const std::string &type, const json &body) {
            peer->send({link_id, "C", type, body.dump()});
        };
        to_hub("HUB_PEER_HELLO_ACK", {{"status", "ok"}, {"accepted_channels", json::array()}, {"hub_uid", "HUB-R"}});
        EXPECT_TRUE(log.wait_for("Broker: federation HUB_PEER_HELLO_ACK from 'HUB-R' — connected", 5s));

        Client producer(hub->endpoint(), "PROD", hub->server_key());
        const auto [rt, rb] = producer.ask("REG_REQ", {{"channel_name", "lab.f"}, {"producer_pid", ::getpid()}});
        ASSERT_EQ(rt, "REG_ACK") << rb;

        const json relay{{"relay", true},          {"channel_name", "lab.f"}, {"originator_uid", "HUB-R"},
                         {"msg_id", "HUB-R:0"},    {"event", "broadcast"},    {"sender_uid", "UID-S"},
                         {"payload", "m|d"}};
        const auto relayed_at = std::chrono::steady_clock::now();
        to_hub("HUB_RELAY_MSG", relay);
        to_hub("HUB_RELAY_MSG", relay); // within the window: dropped
        const json notice{{"channel_name", "lab.f"},
                          {"event", "broadcast"},
                          {"sender_uid", "UID-S"},
                          {"originator_uid", "HUB-R"},
                          {"data", "m|d"}};
        auto got = producer.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, "CHANNEL_EVENT_NOTIFY");
        EXPECT_EQ(got->second, notice.dump());
        EXPECT_TRUE(log.wait_for("Broker: HUB_RELAY_MSG dedup drop msg_id='HUB-R:0'", 5s));
        EXPECT_TRUE(producer.quiet_then_answers(50ms));
        {
            // Remembered for 5 s; aged here rather than waited for.
            std::lock_guard lock(hub->impl().query_mutex);
            auto &queue = hub->impl().relay_dedup_queue;
            ASSERT_EQ(queue.size(), 1u);
            EXPECT_GE(queue.front().expiry, relayed_at + 5s);
            queue.front().expiry = std::chrono::steady_clock::now();
        }
        to_hub("HUB_RELAY_MSG", relay);
        got = producer.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->second, notice.dump());
        json no_id = relay;
        no_id.erase("msg_id");
        to_hub("HUB_RELAY_MSG", no_id);
        to_hub("HUB_RELAY_MSG", no_id);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(producer.next()) << "delivery " << i;

        // Targeted in: the link's uid is the sender. Unexpected types logged.
        to_hub("HUB_TARGETED_MSG", {{"channel_name", "c"}, {"payload", "p"}, {"sender_uid", "HUB-LIE"}});
        to_hub("HUB_PEER_BYE", {{"hub_uid", "HUB-R"}});
        peer->send({link_id, "C", "HUB_PEER_HELLO_ACK", "[1]"});
        EXPECT_TRUE(log.wait_for("Broker: unexpected msg_type 'HUB_PEER_BYE' from peer DEALER", 5s));
        EXPECT_TRUE(log.wait_for("Broker: malformed JSON from peer DEALER", 5s));
        EXPECT_EQ(events.take(2), (std::vector<std::string>{"connected:HUB-R", "message:c|p|HUB-R"}));

        // The peer goes away and comes back at the same endpoint: greeted again.
        peer.reset();
        EXPECT_TRUE(log.wait_for("Broker: federation link to 'HUB-R' lost", 10s));
        peer = PeerSocket::router(peer_endpoint, &peer_keys);
        EXPECT_TRUE(log.wait_for("Broker: federation link to 'HUB-R' back — greeting again", 10s));
        greeting = peer->recv(scaled(10s));
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->at(2), "HUB_PEER_HELLO");
        EXPECT_EQ(greeting->at(0), link_id);

        // Stopped: the BYE reaches the peer.
        hub.reset();
        const auto bye = peer->recv();
        ASSERT_TRUE(bye);
        EXPECT_EQ(*bye, (std::vector<std::string>{link_id, "C", "HUB_PEER_BYE", R"({"hub_uid":"HUB-H"})"}));
    });
}

// A peer whose key is not the configured one refuses every handshake: the
// link retries quietly, with no lost/back lines per attempt.
TEST(BrokerFederation, PeerWithAnotherKeyMakesNoLinkLines) {
    run_logged_scenario([](const ScenarioLog &log) {
        TempDir dir;
        const std::string peer_endpoint = "ipc://" + (dir / "peer.sock").string();
        const Keys real, configured;
        auto peer = PeerSocket::router(peer_endpoint, &real);
        broker::BrokerService::Config cfg;
        cfg.hub_uid = "HUB-H";
        cfg.peers = {{"HUB-R", peer_endpoint, configured.pub, {}}};
        LiveBroker hub(std::move(cfg));
        EXPECT_FALSE(peer->recv(1500ms)); // nothing gets through
        EXPECT_FALSE(log.has("federation link to 'HUB-R'")) << log.text();
    });
}

// Without on_hub_message a targeted message is logged with its channel or
// "?"; without an own uid no link is opened, and greetings are still answered.
TEST(BrokerFederation, WithoutCallbackOrOwnUid) {
    run_logged_scenario([](const ScenarioLog &log) {
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        cfg.peers = {{"HUB-P", "ipc:///nonexistent/never", "", {"lab.f"}}};
        LiveBroker hub(std::move(cfg));
        const RowBudget budget;
        auto peer = PeerSocket::dealer(hub.endpoint(), "HUB-P");
        EXPECT_EQ(greeting_answer(*peer, "HUB-P", budget.until(10s)),
                  R"({"accepted_channels":["lab.f"],"hub_uid":"","status":"ok"})");
        peer->send({"C", "HUB_TARGETED_MSG", json{{"payload", "x"}}.dump()});
        peer->send({"C", "HUB_TARGETED_MSG", json{{"channel_name", "c9"}}.dump()});
        EXPECT_TRUE(log.wait_for("Broker: HUB_TARGETED_MSG for channel '?' dropped — on_hub_message not configured",
                                 budget.until(5s)));
        EXPECT_TRUE(log.wait_for("Broker: HUB_TARGETED_MSG for channel 'c9' dropped", budget.until(5s)));
        EXPECT_FALSE(log.has("federation DEALER connected"));
        // Without CURVE only the routing id is checked.
        auto impostor = PeerSocket::dealer(hub.endpoint(), "NOT-P");
        EXPECT_EQ(greeting_answer(*impostor, "HUB-P", budget.until(10s)), kUnverified);
    });
}

} // namespace
} // namespace quorvane::test::broker_federation
