// Three quorvane-hub processes federated over CURVE on ipc:// endpoints:
// A <-> B <-> C. A broadcast on A reaches B's producer only, never a second
// hop; the peers recover from a SIGKILL and restart of either side; a SIGTERM
// says goodbye.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::hub_federation_program {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::map<std::string, std::string> kEnv{{"QUORVANE_HUB_PASSWORD", "federation pw"}};
constexpr const char *kChannel = "lab.fed";

// One hub directory: uid, ipc endpoint, vault and published key.
struct HubDir {
    std::string uid;
    fs::path dir;
    std::string endpoint;
    std::string pubkey;
    fs::path log() const { return dir / "hub.log"; }
};

HubDir make_hub(const TempDir &root, const std::string &name, const std::string &uid) {
    HubDir h{uid, root / name, "ipc://" + (root / (name + ".sock")).string(), {}};
    fs::create_directories(h.dir);
    write_hub_json(h.dir, h.endpoint, uid);
    HubProcess keygen({"--keygen", h.dir.string()}, kEnv);
    EXPECT_EQ(keygen.wait_exit(), 0) << keygen.err();
    h.pubkey = read_file(h.dir / "hub.pubkey");
    EXPECT_EQ(h.pubkey.size(), 40u);
    return h;
}

// The producers here never beat: their channels must outlast the row's
// restarts on a loaded machine.
void peer_with(const HubDir &h, const std::vector<const HubDir *> &peers) {
    json doc{{"hub", {{"broker_endpoint", h.endpoint}, {"uid", h.uid}}},
             {"broker", {{"channel_timeout_s", kQuietChannelTimeoutS}}},
             {"peers", json::array()}};
    for (const HubDir *p : peers)
        doc["peers"].push_back({{"hub_uid", p->uid},
                                {"broker_endpoint", p->endpoint},
                                {"pubkey_z85", p->pubkey},
                                {"channels", {kChannel}}});
    write_file(h.dir / "hub.json", doc.dump(2));
}

std::unique_ptr<HubProcess> start(const HubDir &h) {
    auto p = std::make_unique<HubProcess>(
        std::vector<std::string>{h.dir.string(), "--log-file", h.log().string(), "--log-level", "debug"}, kEnv);
    EXPECT_TRUE(p->wait_ready()) << p->err();
    return p;
}

// Waits until `needle` occurs at least `n` times in the hub's log.
bool logged(const HubDir &h, const std::string &needle, std::size_t n = 1,
            std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (count_of(read_file(h.log()), needle) < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The hub's line when `peer` has taken its greeting on the hub's link.
std::string acked_by(const HubDir &peer) {
    return "Broker: federation HUB_PEER_HELLO_ACK from '" + peer.uid + "' — connected";
}

std::unique_ptr<Client> producer_on(const HubDir &h, const std::string &id) {
    auto c = std::make_unique<Client>(h.endpoint, id, h.pubkey);
    const auto [t, b] = c->ask("REG_REQ", {{"channel_name", kChannel}, {"producer_pid", ::getpid()}});
    EXPECT_EQ(t, "REG_ACK") << b;
    return c;
}

void broadcast_on(const HubDir &h, const std::string &message) {
    Client role(h.endpoint, "ROLE-" + message, h.pubkey);
    role.send("CHANNEL_BROADCAST_REQ",
              {{"target_channel", kChannel}, {"sender_uid", "UID-R"}, {"message", message}, {"data", "d"}});
    EXPECT_TRUE(role.quiet_then_answers(50ms)); // the request was taken before the role leaves
}

// The next message other than this producer's own broadcast copy.
std::optional<std::pair<std::string, std::string>> next_notice(Client &producer) {
    for (;;) {
        auto got = producer.next(scaled(5s));
        if (!got || got->first != "CHANNEL_BROADCAST_NOTIFY") return got;
    }
}

std::string relayed(const std::string &message, const std::string &originator) {
    return json{{"channel_name", kChannel},
                {"event", "broadcast"},
                {"sender_uid", "UID-R"},
                {"originator_uid", originator},
                {"data", message + "|d"}}
        .dump();
}

TEST(HubFederationProgram, ThreeHubsOverCurve) {
    TempDir root;
    const HubDir a = make_hub(root, "a", "HUB-FEDA-0001");
    const HubDir b = make_hub(root, "b", "HUB-FEDB-0002");
    const HubDir c = make_hub(root, "c", "HUB-FEDC-0003");
    peer_with(a, {&b});
    peer_with(b, {&a, &c});
    peer_with(c, {&b});
    auto hub_a = start(a);
    auto hub_b = start(b);
    auto hub_c = start(c);
    const std::string connected_a = "quorvane-hub: peer hub '" + a.uid + "' connected";
    const std::string connected_b = "quorvane-hub: peer hub '" + b.uid + "' connected";
    ASSERT_TRUE(logged(a, connected_b)) << read_file(a.log());
    ASSERT_TRUE(logged(b, connected_a)) << read_file(b.log());
    ASSERT_TRUE(logged(b, "quorvane-hub: peer hub '" + c.uid + "' connected"));
    ASSERT_TRUE(logged(c, connected_b));
    // A hub relays to a peer on its own link, once the peer has taken its
    // greeting there.
    ASSERT_TRUE(logged(a, acked_by(b)));
    ASSERT_TRUE(logged(b, acked_by(a)));

    // A broadcast on A: B's producer gets the relayed notice; B's consumer and
    // C's producer (a second hop) get nothing.
    auto producer_a = producer_on(a, "PROD-A");
    auto producer_b = producer_on(b, "PROD-B");
    auto producer_c = producer_on(c, "PROD-C");
    Client consumer_b(b.endpoint, "CONS-B", b.pubkey);
    const auto [ct, cb] = consumer_b.ask("CONSUMER_REG_REQ", {{"channel_name", kChannel}, {"consumer_pid", 7}});
    ASSERT_EQ(ct, "CONSUMER_REG_ACK") << cb;
    broadcast_on(a, "m");
    auto got = next_notice(*producer_b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "CHANNEL_EVENT_NOTIFY");
    EXPECT_EQ(got->second, relayed("m", a.uid));
    EXPECT_TRUE(consumer_b.quiet_then_answers(300ms));
    EXPECT_TRUE(producer_c->quiet_then_answers(300ms));

    // B killed and restarted: A greets it again, and B's relays reach A.
    hub_b->signal(SIGKILL);
    hub_b->wait_exit();
    ASSERT_TRUE(logged(a, "Broker: federation link to '" + b.uid + "' lost"));
    hub_b = start(b);
    ASSERT_TRUE(logged(a, "Broker: federation link to '" + b.uid + "' back — greeting again"));
    ASSERT_TRUE(logged(b, connected_a));
    ASSERT_TRUE(logged(a, "Broker: federation peer '" + b.uid + "' re-connected — treating as reconnect"));
    ASSERT_TRUE(logged(b, acked_by(a), 2)); // the log goes on from B's first run
    producer_b = producer_on(b, "PROD-B2");
    broadcast_on(b, "n");
    got = next_notice(*producer_a);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, relayed("n", b.uid));

    // A killed and restarted: B takes the new greeting as a reconnect.
    hub_a->signal(SIGKILL);
    hub_a->wait_exit();
    hub_a = start(a);
    ASSERT_TRUE(logged(b, "Broker: federation peer '" + a.uid + "' re-connected — treating as reconnect"));
    ASSERT_TRUE(logged(b, "quorvane-hub: peer hub '" + a.uid + "' disconnected"));
    ASSERT_TRUE(logged(b, connected_a, 2));

    // A stopped: B hears the BYE at once (1 s, doubled for loaded machines
    // and stretched under the sanitizers).
    hub_a->signal(SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(logged(b, "Broker: federation peer '" + a.uid + "' sent BYE — removed", 1, 10s));
    ASSERT_TRUE(logged(b, "quorvane-hub: peer hub '" + a.uid + "' disconnected", 2, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, scaled(2s));
    EXPECT_EQ(hub_a->wait_exit(), 0);
}

// A stranger holding only A's public key connects to A under B's uid before
// B starts, claims to be B, and stays connected. The real B still gets in,
// its greeting is accepted and relays flow both ways; the stranger's later
// messages under B's uid drop nothing of B's but its own.
TEST(HubFederationProgram, StrangerWithAPeersRoutingIdCannotKeepThePeerOut) {
    TempDir root;
    const HubDir a = make_hub(root, "a", "HUB-SQTA-0001");
    const HubDir b = make_hub(root, "b", "HUB-SQTB-0002");
    const HubDir c = make_hub(root, "c", "HUB-SQTC-0003");
    peer_with(a, {&b});
    peer_with(b, {&a, &c});
    peer_with(c, {&b});
    auto hub_a = start(a);
    Client stranger(a.endpoint, b.uid, a.pubkey);
    stranger.send("HUB_PEER_HELLO", {{"hub_uid", b.uid}});
    const auto refused = stranger.next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->first, "HUB_PEER_HELLO_ACK");
    EXPECT_NE(refused->second.find("peer identity not verified"), std::string::npos) << refused->second;
    ASSERT_TRUE(logged(a, "Broker: rejecting HUB_PEER_HELLO from '" + b.uid + "' — CURVE key differs"));

    auto hub_b = start(b);
    auto hub_c = start(c);
    ASSERT_TRUE(logged(a, "Broker: federation peer '" + b.uid + "' connected")) << read_file(a.log());
    ASSERT_TRUE(logged(b, "Broker: federation peer '" + a.uid + "' connected")) << read_file(b.log());
    ASSERT_TRUE(logged(a, acked_by(b)));
    ASSERT_TRUE(logged(b, acked_by(a)));
    auto producer_a = producer_on(a, "PROD-A");
    auto producer_b = producer_on(b, "PROD-B");
    broadcast_on(a, "m");
    auto got = next_notice(*producer_b);
    ASSERT_TRUE(got) << read_file(a.log());
    EXPECT_EQ(got->second, relayed("m", a.uid));
    broadcast_on(b, "n");
    got = next_notice(*producer_a);
    ASSERT_TRUE(got) << read_file(b.log());
    EXPECT_EQ(got->second, relayed("n", b.uid));
}

// A stranger with a key pair of its own claims B's routing id at A: before B
// starts (and again once B is in, as a client whose connection drops does),
// or only after B is in. It gets none of A's relays for B, which keep
// reaching B; its messages under B's routing id are refused without touching
// B's record; and claiming the id again and again while B relays to A takes
// nothing of B's link: A gets each of B's relays, in order.
TEST(HubFederationProgram, StrangerUnderAPeersRoutingIdGetsNothingAndDisplacesNothing) {
    for (const bool stranger_first : {true, false}) {
        SCOPED_TRACE(stranger_first ? "stranger before the peer" : "stranger after the peer");
        TempDir root;
        const HubDir a = make_hub(root, "a", "HUB-STRA-0001");
        const HubDir b = make_hub(root, "b", "HUB-STRB-0002");
        peer_with(a, {&b});
        peer_with(b, {&a});
        auto hub_a = start(a);
        // Connected and refused once, so the stranger holds the routing id.
        auto claim = [&] {
            auto s = std::make_unique<Client>(a.endpoint, b.uid, a.pubkey);
            s->send("HUB_PEER_HELLO", {{"hub_uid", b.uid}});
            const auto refused = s->next();
            EXPECT_TRUE(refused && refused->second.find("peer identity not verified") != std::string::npos);
            return s;
        };
        std::unique_ptr<Client> stranger;
        if (stranger_first) stranger = claim();
        auto hub_b = start(b);
        ASSERT_TRUE(logged(a, "Broker: federation peer '" + b.uid + "' connected")) << read_file(a.log());
        ASSERT_TRUE(logged(b, "Broker: federation peer '" + a.uid + "' connected")) << read_file(b.log());
        ASSERT_TRUE(logged(a, acked_by(b)));
        auto producer_a = producer_on(a, "PROD-A");
        auto producer_b = producer_on(b, "PROD-B");
        stranger = claim();

        for (const std::string m : {"m0", "m1", "m2"}) broadcast_on(a, m);
        for (const std::string m : {"m0", "m1", "m2"}) {
            const auto got = next_notice(*producer_b);
            ASSERT_TRUE(got) << m << "\n" << read_file(a.log());
            EXPECT_EQ(got->second, relayed(m, a.uid));
        }
        const auto leaked = stranger->next(300ms);
        EXPECT_FALSE(leaked) << leaked->first << " " << leaked->second;

        // Its messages under B's routing id are refused; B stays recorded.
        stranger->send("HUB_PEER_BYE", {{"hub_uid", b.uid}});
        stranger->send("HUB_TARGETED_MSG", {{"channel_name", kChannel}, {"payload", "x"}});
        ASSERT_TRUE(logged(a, "refused: routing id of peer hub '" + b.uid + "' under another CURVE key", 2));
        broadcast_on(a, "m3");
        const auto got = next_notice(*producer_b);
        ASSERT_TRUE(got) << read_file(a.log());
        EXPECT_EQ(got->second, relayed("m3", a.uid));
        EXPECT_FALSE(stranger->next(300ms));
        const std::string log_a = read_file(a.log());
        EXPECT_EQ(count_of(log_a, "sent BYE — removed"), 0u) << log_a;
        EXPECT_EQ(count_of(log_a, "peer hub '" + b.uid + "' disconnected"), 0u) << log_a;

        constexpr int kRelays = 8;
        for (int i = 0; i < kRelays; ++i) {
            stranger = claim(); // a new connection takes the id from the last
            broadcast_on(b, "n" + std::to_string(i));
        }
        for (int i = 0; i < kRelays; ++i) {
            const auto got = next_notice(*producer_a);
            ASSERT_TRUE(got) << "n" << i << "\n" << read_file(a.log());
            EXPECT_EQ(got->second, relayed("n" + std::to_string(i), b.uid));
        }
    }
}

} // namespace
} // namespace quorvane::test::hub_federation_program
