// Framing against a quorvane-hub process, plain and CURVE, with raw DEALERs.
// A message that must stay unanswered is followed by a probe whose answer
// must be the next reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/hub_process.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Runs each test against its own hub process, once plain and once with CURVE (parameter true).
// SetUp() starts the hub and connects one raw DEALER, the test body sends frames through it, and
// TearDown() stops the hub and checks that it exits with 0. Tests that expect silence go through
// expect_unanswered(), which reads the hub's log as well as the socket.
class HubWire : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        write_hub_json(dir_.path());
        std::vector<std::string> args{dir_.path().string(), "--log-file", log_path().string()};
        if (!GetParam()) args.push_back("--plain");
        hub_ = std::make_unique<HubProcess>(args);
        ASSERT_TRUE(hub_->wait_ready()) << hub_->err();
        dealer_ = std::make_unique<RawDealer>(hub_->endpoint(), hub_->pubkey());
        // The connection, and under CURVE its handshake, is finished here, so the tests do not
        // spend their own receive time on it.
        ASSERT_TRUE(probe_answers(*dealer_, "warm-up"));
    }
    void TearDown() override {
        // GoogleTest calls TearDown() even after a fatal failure in SetUp(), so the hub may not
        // have been created.
        if (!hub_) return;
        hub_->signal(SIGTERM);
        EXPECT_EQ(hub_->wait_exit(), 0) << hub_->err();
    }
    std::filesystem::path log_path() const { return dir_.path() / "hub.log"; }
    // Waiting for the log line first shows that the hub has handled the message before the probe
    // goes out. The log grows through the whole test, so `log_line` must not have been logged
    // earlier in the same test, or the wait proves nothing.
    void expect_unanswered(const Frames &frames, const std::string &log_line) {
        dealer_->send(frames);
        EXPECT_TRUE(wait_for_text(log_path(), log_line)) << read_file(log_path());
        EXPECT_TRUE(probe_answers(*dealer_, "after"));
    }

    // Members are destroyed in reverse order: the dealer, then the hub process, and the directory
    // with its log last.
    TempDir dir_;
    std::unique_ptr<HubProcess> hub_;
    std::unique_ptr<RawDealer> dealer_;
};

TEST_P(HubWire, ThreeFramesAreDropped) {
    // The broker counts the identity frame that its ROUTER socket puts in front: 2 frames sent are
    // 3 received. The least it accepts is the identity plus kind, type and body, which makes 4.
    expect_unanswered({"C", "NO_SUCH_REQ"}, "Broker: malformed message (expected ≥4 frames, got 3)");
}

// {"correlation_id":"big","pad":"xxx…"} padded to exactly `size` bytes.
std::string body_of_size(std::size_t size) {
    const std::string head = R"({"correlation_id":"big","pad":")";
    const std::string tail = R"("})";
    // `head` has 31 characters and `tail` 2, so 1'048'576 takes 1'048'543 times 'x'. A `size`
    // below 33 would wrap the unsigned subtraction around to a huge count.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_P(HubWire, BodySizeLimit) {
    // The limit is inclusive and counts the body frame alone: 1024 * 1024 bytes are still parsed
    // and answered, and one byte more is dropped.
    dealer_->send({"C", "NO_SUCH_REQ", body_of_size(1'048'576)});
    const auto reply = dealer_->recv(scaled(20s));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 3u);
    EXPECT_EQ((*reply)[1], "ERROR");
    EXPECT_EQ(nlohmann::json::parse((*reply)[2])["correlation_id"], "big");

    expect_unanswered({"C", "NO_SUCH_REQ", body_of_size(1'048'577)},
                      "Broker: oversized payload (1048577 bytes) — dropped");
}

TEST_P(HubWire, FiveFramesAndAnyKindFrameAreAnswered) {
    dealer_->send({"X", "NO_SUCH_REQ", R"({"correlation_id":"five"})", "extra"});
    const auto reply = dealer_->recv();
    ASSERT_TRUE(reply);
    // The request said "X", so the reply's kind is the hub's own and not an echo of what was sent.
    EXPECT_EQ((*reply)[0], "C");
    EXPECT_EQ(nlohmann::json::parse((*reply)[2])["correlation_id"], "five");
}

TEST_P(HubWire, BadBodiesAreUnanswered) {
    // Not all of these are syntax errors: [1,2], "text" and a numeric correlation_id are valid
    // JSON that the hub turns down all the same. In the last case the body is good, but the type
    // would have to be quoted in the reply. All eight are logged with the same prefix.
    const Frames cases[] = {
        {"C", "NO_SUCH_REQ", "not json"},
        {"C", "NO_SUCH_REQ", "[1,2]"},
        {"C", "NO_SUCH_REQ", R"({"a":1} trailing)"},
        {"C", "NO_SUCH_REQ", R"({"a":1 /* comment */})"},
        {"C", "NO_SUCH_REQ", "\"text\""},
        {"C", "NO_SUCH_REQ", R"({"correlation_id":7})"},
        {"C", "NO_SUCH_REQ", "{\"s\":\"\xff\xfe\"}"},
        {"C", "NO_SUCH_\xff", R"({"correlation_id":"bad-type"})"}, // reply text not UTF-8
    };
    int seen = 0;
    for (const Frames &frames : cases) {
        SCOPED_TRACE(frames[2]);
        dealer_->send(frames);
        ++seen;
        EXPECT_TRUE(probe_answers(*dealer_, "probe-" + std::to_string(seen)));
    }
    // Waits until the prefix has appeared 8 times, once per case. Only then does the exact count
    // below mean something: it catches a message that is logged twice.
    EXPECT_TRUE(wait_for_text(log_path(), "Broker: malformed JSON: ", std::chrono::seconds(10), std::size(cases)));
    EXPECT_EQ(count_of(read_file(log_path()), "Broker: malformed JSON: "), std::size(cases));
}

TEST_P(HubWire, UnknownTypeIsAnsweredWithTheErrorBody) {
    struct Case {
        std::string body;
        std::string reply;
    };
    // Replies are compared as text, so key order matters: correlation_id, error_code, message,
    // status, the alphabetical order in which nlohmann::json writes an object's keys.
    const std::string codes = R"("error_code":"UNKNOWN_MSG_TYPE","message":"Unknown message type: NO_SUCH_REQ")";
    const Case cases[] = {
        {R"({"correlation_id":"abc-1"})", R"({"correlation_id":"abc-1",)" + codes + R"(,"status":"error"})"},
        {"{}", "{" + codes + R"(,"status":"error"})"},
        {R"({"correlation_id":""})", "{" + codes + R"(,"status":"error"})"},
        {R"({"channel_name":5,"channel":[1]})", "{" + codes + R"(,"status":"error"})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        dealer_->send({"C", "NO_SUCH_REQ", c.body});
        const auto reply = dealer_->recv();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (Frames{"C", "ERROR", c.reply}));
    }
    EXPECT_TRUE(wait_for_text(log_path(), "Broker: unknown msg_type 'NO_SUCH_REQ'"));
}

TEST_P(HubWire, TwoClientsGetTheirOwnAnswers) {
    RawDealer other(hub_->endpoint(), hub_->pubkey());
    other.send({"C", "OTHER_REQ", R"({"correlation_id":"o"})"});
    dealer_->send({"C", "MINE_REQ", R"({"correlation_id":"m"})"});
    const auto mine = dealer_->recv();
    const auto theirs = other.recv();
    ASSERT_TRUE(mine && theirs);
    // The error text repeats the unknown type, which tells whose request was answered. Swapped
    // replies would show the other client's type here.
    EXPECT_NE((*mine)[2].find("MINE_REQ"), std::string::npos);
    EXPECT_NE((*theirs)[2].find("OTHER_REQ"), std::string::npos);
}

// Back-to-back requests, a reply built in the same pass and one answered at
// once, from two clients: each must wake the hub at once, not at the end of
// its 100 ms poll (a lost wake-up makes this take 30 s or more).
TEST_P(HubWire, EveryRequestWakesTheHub) {
    RawDealer other(hub_->endpoint(), hub_->pubkey());
    constexpr int kRounds = 150;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(i);
        dealer_->send({"C", "CHANNEL_LIST_REQ", R"({"correlation_id":")" + id + R"("})"});
        // Each reply is read before the next request is sent, so requests never queue up and one
        // wake-up cannot serve several of them.
        const auto list = dealer_->recv();
        ASSERT_TRUE(list) << "round " << i;
        EXPECT_EQ((*list)[1], "CHANNEL_LIST_ACK");
        other.send({"C", "OTHER_REQ", R"({"correlation_id":")" + id + R"("})"});
        const auto error = other.recv();
        ASSERT_TRUE(error) << "round " << i;
        EXPECT_NE((*error)[2].find(id), std::string::npos);
    }
    // 150 rounds of 2 requests are 300 wake-ups. At 100 ms each they would take 30 s, three times
    // the limit before scaling, so a slow machine still passes while lost wake-ups do not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Security, HubWire, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Curve" : "Plain"; });

// A plain client gets nothing from a CURVE hub, and the hub keeps serving.
TEST(HubWireCurve, PlainClientIsNotServed) {
    TempDir dir;
    write_hub_json(dir.path());
    HubProcess hub({dir.path().string()});
    ASSERT_TRUE(hub.wait_ready()) << hub.err();
    RawDealer plain(hub.endpoint());
    plain.send({"C", "NO_SUCH_REQ", "{}"});
    EXPECT_FALSE(plain.recv(500ms));
    // Silence for 500 ms could also come from a hub that has died or hangs. A client with the
    // right key being answered afterwards rules that out.
    RawDealer good(hub.endpoint(), hub.pubkey());
    EXPECT_TRUE(probe_answers(good, "ok"));
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0);
}

} // namespace
} // namespace quorvane::test
