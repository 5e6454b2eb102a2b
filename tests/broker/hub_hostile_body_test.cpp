// Hostile bodies against a quorvane-hub process from raw ZeroMQ sockets:
// nesting far past any real message on every route that stores, copies or
// dumps a client's document; peer-chosen text that would forge log lines;
// numbers written with a fraction. After each row the hub is alive and
// answers a probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <zmq_addon.hpp>

#include "support/hub_process.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test runs its own hub process on a fresh temporary directory and judges it by two things:
// the replies on one shared dealer socket and the text of the hub's log. SetUp() registers the
// channel that most rows aim at, then a test sends its bodies through request(), often without
// waiting for an answer. Replies left unread stay queued on that socket, so request() and probe()
// skip whatever does not match. A probe() answered after a hostile message shows that the hub
// survived it, and the log then tells how the message was treated.
constexpr const char *kPeerUid = "HUB-PEER-JSONTEST";
constexpr const char *kProducerUid = "PROD-JSON-00000001";

// `value` spliced into `body` under `key` as raw text (the JSON library
// itself could not hold it).
std::string with_raw(json body, const std::string &key, const std::string &value) {
    // The placeholder is dumped as a JSON string, so the 9 characters replaced are the seven of
    // the marker and its two quotes. Only the first occurrence is replaced: no other value in the
    // body may contain the marker. The body is a copy, so the caller's document keeps its own
    // value.
    body[key] = "@@RAW@@";
    std::string text = body.dump();
    text.replace(text.find("\"@@RAW@@\""), 9, value);
    return text;
}

// The 200,000 characters are balanced and valid JSON, so depth is the only ground for refusing
// them. The text is built once and shared by the rows.
const std::string &deep() {
    static const std::string text = std::string(100'000, '[') + std::string(100'000, ']');
    return text;
}

// The pid is the test's own, and `cid` is what the hub echoes in its reply as correlation_id.
// Callers overwrite single fields of the returned document to make their hostile variants.
json reg_req(const std::string &channel, const std::string &uid, const std::string &cid) {
    return json{{"channel_name", channel},   {"producer_pid", static_cast<uint64_t>(::getpid())},
                {"schema_hash", ""},         {"schema_version", 1},
                {"has_shared_memory", false}, {"channel_pattern", "PubSub"},
                {"zmq_ctrl_endpoint", ""},   {"zmq_data_endpoint", ""},
                {"zmq_pubkey", ""},          {"shm_name", ""},
                {"actor_name", "json-test"}, {"actor_uid", uid},
                {"correlation_id", cid}};
}

class HubHostileBodies : public ::testing::Test {
public: // the rows of a table reach the fixture through a reference

    // A failed ASSERT here skips the test body but not TearDown(), which is why TearDown() copes
    // with a hub that was never created.
    void SetUp() override {
        // The federation peer is a raw ROUTER the hub's outbound link connects to.
        peer_.set(zmq::sockopt::linger, 0);
        peer_.bind("ipc://" + (dir_ / "peer.sock").string());
        // Port 0 lets the system choose a free port, so the dealer has to ask the running hub for
        // its endpoint. The peer's ipc path must be the one bound above, or the relay row never
        // gets its greeting.
        json doc{{"hub", {{"broker_endpoint", "tcp://127.0.0.1:0"}, {"uid", "HUB-JSON-0000ABCD"}}},
                 {"peers",
                  {{{"hub_uid", kPeerUid},
                    {"broker_endpoint", "ipc://" + (dir_ / "peer.sock").string()},
                    {"channels", {"lab.hostile"}}}}}};
        write_file(dir_ / "hub.json", doc.dump(2));
        // The checksum row depends on the notify_only policy given here.
        hub_ = std::make_unique<HubProcess>(std::vector<std::string>{
            dir_.path().string(), "--plain", "--log-file", log().string(), "--log-level", "debug",
            "--checksum-error-policy", "notify_only"});
        ASSERT_TRUE(hub_->wait_ready()) << hub_->err();
        dealer_ = std::make_unique<RawDealer>(hub_->endpoint());
        ASSERT_TRUE(probe("warm-up"));
        // The rows' reports, heartbeats and relay name this channel, so it has to be registered
        // before any of them is sent.
        const auto ack = request("REG_REQ", reg_req("lab.hostile", kProducerUid, "reg-1").dump(), "REG_ACK");
        ASSERT_TRUE(ack) << read_file(log());
        request("HEARTBEAT_REQ", json{{"channel_name", "lab.hostile"}, {"producer_pid", ::getpid()}}.dump(), "");
    }
    // Every test also checks the shutdown: after its hostile input the hub must still leave on
    // SIGTERM with status 0.
    void TearDown() override {
        if (!hub_) return;
        hub_->signal(SIGTERM);
        EXPECT_EQ(hub_->wait_exit(), 0) << hub_->err();
    }
    std::filesystem::path log() const { return dir_ / "hub.log"; }

    // Sends and waits for a reply of type `ack` (other messages, such as
    // notifications to this client as producer, are skipped); no wait when
    // `ack` is empty.
    std::optional<json> request(const std::string &type, const std::string &body, const std::string &ack,
                                std::chrono::milliseconds timeout = 20s) {
        dealer_->send({"C", type, body});
        // The result holds a null document and counts as true, so with an empty `ack` it says
        // nothing about what the hub did.
        if (ack.empty()) return json();
        const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each receive gets only the time left, so a stream of unrelated messages cannot
            // stretch the wait past the deadline.
            const auto reply = dealer_->recv(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!reply) break;
            // Only the type is compared, not the correlation id. An ERROR reply is skipped like
            // any other type, so a refused request ends as nullopt once the time is up.
            if (reply->size() == 3 && (*reply)[1] == ack) return json::parse((*reply)[2]);
        }
        return std::nullopt;
    }
    // An unknown type's ERROR reply carrying our correlation id.
    // Replies to earlier requests that were not waited for are skipped.
    bool probe(const std::string &cid) {
        dealer_->send({"C", "PROBE_REQ", json{{"correlation_id", cid}}.dump()});
        const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto reply = dealer_->recv(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!reply) return false;
            if (reply->size() == 3 && (*reply)[1] == "ERROR" &&
                json::parse((*reply)[2]).value("correlation_id", "") == cid)
                return true;
        }
        return false;
    }

    TempDir dir_;
    // The context must be declared before the socket made from it. Members are destroyed in
    // reverse order, so the socket is closed before the context, whose termination would otherwise
    // block on it.
    zmq::context_t context_{1};
    zmq::socket_t peer_{context_, zmq::socket_type::router};
    std::unique_ptr<HubProcess> hub_;
    std::unique_ptr<RawDealer> dealer_;
};

TEST_F(HubHostileBodies, DeepDocumentsAreRefusedOnEveryRoute) {
    struct Row {
        const char *name;
        // The lambdas capture nothing and get the fixture as an argument. An ASSERT failing inside
        // one returns from that lambda only, so the loop below still probes the hub for that row.
        std::function<void(HubHostileBodies &)> send;
    };
    const Row rows[] = {
        {"metrics_report",
         [](HubHostileBodies &t) {
             t.request("METRICS_REPORT_REQ",
                       with_raw({{"channel_name", "lab.hostile"}, {"uid", kProducerUid}}, "metrics", deep()), "");
             EXPECT_TRUE(t.request("METRICS_REQ", "{}", "METRICS_ACK"));
         }},
        {"reg_req_metadata",
         [](HubHostileBodies &t) {
             t.request("REG_REQ", with_raw(reg_req("lab.deep.meta", "PROD-JSON-00000002", "m"), "metadata", deep()),
                       "");
             EXPECT_TRUE(t.request("CHANNEL_LIST_REQ", "{}", "CHANNEL_LIST_ACK"));
         }},
        {"heartbeat_metrics",
         [](HubHostileBodies &t) {
             t.request("HEARTBEAT_REQ",
                       with_raw({{"channel_name", "lab.hostile"}, {"producer_pid", ::getpid()}}, "metrics", deep()),
                       "");
             EXPECT_TRUE(t.request("METRICS_REQ", "{}", "METRICS_ACK"));
         }},
        {"checksum_report_notify_only",
         [](HubHostileBodies &t) {
             t.request("CHECKSUM_ERROR_REPORT",
                       with_raw({{"channel_name", "lab.hostile"},
                                 {"slot_index", 0},
                                 {"error", "checksum"},
                                 {"reporter_pid", ::getpid()}},
                                "extra", deep()),
                       "");
         }},
        {"inbox_schema_json_then_role_info",
         [](HubHostileBodies &t) {
             // Here the brackets sit inside a string value, so the body itself is shallow and must
             // be accepted with REG_ACK. ROLE_INFO_REQ then makes the hub look up the role that
             // was registered with this text, and it must still be found.
             auto body = reg_req("lab.deep.inbox", "PROD-JSON-00000003", "i");
             // Within the stored-document cap, far past the nesting bound.
             body["inbox_schema_json"] = std::string(8'000, '[') + std::string(8'000, ']');
             body["inbox_endpoint"] = "tcp://127.0.0.1:1";
             ASSERT_TRUE(t.request("REG_REQ", body.dump(), "REG_ACK"));
             const auto info = t.request("ROLE_INFO_REQ", json{{"uid", "PROD-JSON-00000003"}}.dump(), "ROLE_INFO_ACK");
             ASSERT_TRUE(info);
             EXPECT_EQ(info->value("found", false), true) << info->dump();
         }},
        {"peer_relay_payload",
         [](HubHostileBodies &t) {
             // The hub's outbound link greets the peer first; its identity is the hub's uid.
             std::vector<zmq::message_t> hello;
             // A ROUTER can send only to a peer whose identity it knows, so the hub's greeting has
             // to be read first. The poll bounds the wait, as the receive after it would block
             // without limit.
             zmq::pollitem_t item{t.peer_.handle(), 0, ZMQ_POLLIN, 0};
             ASSERT_GT(zmq::poll(&item, 1, scaled(20s)), 0) << "no greeting from the hub";
             ASSERT_TRUE(zmq::recv_multipart(t.peer_, std::back_inserter(hello)));
             ASSERT_GE(hello.size(), 3u);
             const std::string body = with_raw({{"relay", true},
                                                {"channel_name", "lab.hostile"},
                                                {"originator_uid", kPeerUid},
                                                {"msg_id", "deep-1"},
                                                {"event", "e"},
                                                {"sender_uid", "someone"}},
                                               "payload", deep());
             // The first frame is the greeting's identity, which the ROUTER uses to pick the
             // connection. These buffers are views, so `hello` and `body` must live until the send
             // is done.
             std::array<zmq::const_buffer, 4> out{zmq::buffer(hello[0].to_string_view()), zmq::str_buffer("C"),
                                                  zmq::str_buffer("HUB_RELAY_MSG"), zmq::buffer(body)};
             ASSERT_TRUE(zmq::send_multipart(t.peer_, out));
             EXPECT_TRUE(wait_for_text(t.log(), "Broker: malformed JSON from peer DEALER: ", 20s));
         }},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.send(*this);
        ASSERT_TRUE(probe(std::string("after-") + row.name)) << "hub gone; stderr: " << hub_->err();
        ++n;
    }
    // Four of the rows are refused as malformed bodies, the relay as a malformed peer message.
    EXPECT_TRUE(wait_for_text(log(), "nesting deeper than 64 levels", 20s, 5)) << read_file(log());
}

TEST_F(HubHostileBodies, PeerTextCannotForgeLogLines) {
    const std::string forged = "Broker: FORGED LINE: admin shell opened by 'root'";
    // The second text needs its explicit length, because a plain C string would end at the NUL.
    // Bytes that are not UTF-8 appear only in these types, which travel as raw frames: in a
    // channel name they would make the JSON library's dump() throw.
    const std::string types[] = {"X\n" + forged, std::string("X\0", 2) + "\f" + forged, "X\xff\xfe\r\n" + forged};
    for (const std::string &type : types) request(type, R"({"correlation_id":"t"})", "");
    const std::string names[] = {"lab.n\n" + forged, std::string("lab.z\0", 6) + "\f" + forged};
    int i = 0;
    for (const std::string &name : names) {
        const std::string cid = "forge-" + std::to_string(i++);
        EXPECT_TRUE(request("REG_REQ", reg_req(name, "PROD-JSON-0000F0F0", cid).dump(), "REG_ACK"));
        request("DEREG_REQ", json{{"channel_name", name + ".none"}, {"producer_pid", 1}}.dump(), "");
    }
    ASSERT_TRUE(probe("after-forgery"));
    ASSERT_TRUE(wait_for_text(log(), "FORGED LINE", 20s, 4)) << read_file(log());
    const std::string text = read_file(log());
    if (const char *keep = std::getenv("QUORVANE_TEST_KEEP_LOG")) write_file(keep, text);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('\f'), std::string::npos);
    EXPECT_EQ(text.find('\xff'), std::string::npos);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A last line without a newline is checked too.
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Every line that shows the forged text shows it escaped, inside the hub's own line.
        if (line.find("FORGED LINE") != std::string::npos) {
            // If the newline in "X\nBroker: FORGED LINE" reached the log raw, the second half
            // would stand on a line of its own with no \x in it and fail here.
            EXPECT_NE(line.find("\\x"), std::string::npos) << line;
        }
        EXPECT_EQ(line.find("] Broker: FORGED"), std::string::npos) << line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

TEST_F(HubHostileBodies, NumbersWithAFractionAreReadCut) {
    auto body = reg_req("lab.lenient", "PROD-JSON-0000AAAA", "lenient");
    body["schema_version"] = 3.9;
    body["producer_pid"] = static_cast<double>(::getpid());
    // Guards the premise: a whole double must be dumped as, say, 1234.0, or the pid would not test
    // a number with a fraction.
    ASSERT_NE(body.dump().find(".0"), std::string::npos) << body.dump();
    const auto ack = request("REG_REQ", body.dump(), "REG_ACK");
    ASSERT_TRUE(ack) << read_file(log());
    EXPECT_EQ(ack->value("correlation_id", ""), "lenient");
    // The heartbeat carries the pid as an integer, while the registration gave it as a double. It
    // goes out before DISC_REQ because a channel without a heartbeat may be found but not yet
    // ready.
    request("HEARTBEAT_REQ", json{{"channel_name", "lab.lenient"}, {"producer_pid", ::getpid()}}.dump(), "");
    const auto disc = request("DISC_REQ", json{{"msg_type", "DISC_REQ"}, {"channel_name", "lab.lenient"}}.dump(),
                              "DISC_ACK", 5s);
    ASSERT_TRUE(disc);
    // 3.9 must be read as 3, cut and not rounded to 4. The default of 0 makes a missing field fail
    // as well.
    EXPECT_EQ(disc->value("schema_version", 0u), 3u) << disc->dump();

    // Where a count or pid is meant, negative and out-of-range values stay malformed.
    const std::pair<const char *, json> refused[] = {
        {"producer_pid", -1}, {"producer_pid", -2.5}, {"schema_version", 5e9}, {"producer_pid", 1e30}};
    for (const auto &[key, value] : refused) {
        SCOPED_TRACE(std::string(key) + "=" + value.dump());
        auto bad = reg_req("lab.lenient.bad", "PROD-JSON-0000BBBB", "bad");
        bad[key] = value;
        request("REG_REQ", bad.dump(), "");
        // The next reply is the probe's, not a REG_ACK.
        dealer_->send({"C", "PROBE_REQ", R"({"correlation_id":"after-bad"})"});
        // This reads exactly one reply instead of calling probe(), which would skip a REG_ACK and
        // hide that the bad registration had been accepted.
        const auto reply = dealer_->recv(scaled(20s));
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)[1], "ERROR");
    }
}

} // namespace
} // namespace quorvane::test
