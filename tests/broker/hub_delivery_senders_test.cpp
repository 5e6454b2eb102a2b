// quorvane-hub's held messages seen from the clients that send them: a client
// sending a large body now and then beside connections that stream them has
// every body delivered or answered, and a client that pipelines past its
// bound gets each refusal in the place of the request it answers, or of the
// reports it counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/body_streams.hpp"
#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::delivery_senders {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char *kChannel = "lab.senders.ch";
constexpr const char *kRefusalText = "Too many messages of this client waiting to be read; request not handled";
constexpr const char *kReportsRefusedHead = "Too many messages of this client waiting to be read; ";
constexpr const char *kDroppedNotice = "This client did not read its messages: ";

// The count an ERROR whose message starts with `head` states, or none.
std::optional<uint64_t> count_after(const std::pair<std::string, std::string> &message, const std::string &head) {
    if (message.first != "ERROR") return std::nullopt;
    const std::string text = json::parse(message.second).value("message", "");
    if (text.rfind(head, 0) != 0 || text.size() == head.size() || !std::isdigit(text[head.size()]))
        return std::nullopt;
    return std::stoull(text.substr(head.size()));
}

// A broadcast notice's "message", found from the end of its compact text,
// where it follows the large "data", without copying the text: a megabyte
// that ZeroMQ's I/O thread wrote costs ThreadSanitizer minutes to copy or
// parse (it cannot see the hand-over, and handles every word as a race).
std::string message_of_notice(std::string_view text) {
    constexpr std::string_view kKey = "\"message\":\"";
    const std::size_t at = text.rfind(kKey);
    if (at == std::string_view::npos) return "?";
    const std::size_t from = at + kKey.size();
    return std::string(text.substr(from, text.find('"', from) - from));
}

struct Hub {
    // Made first: the row's waits end before ctest's time-out.
    RowBudget budget;
    TempDir dir;
    std::unique_ptr<HubProcess> process;
    std::filesystem::path log() const { return dir / "hub.log"; }
    const std::string &endpoint() const { return process->endpoint(); }
    Hub() {
        write_hub_json(dir.path(), "tcp://127.0.0.1:0", "HUB-TEST-0000ABCD", kQuietChannelTimeoutS);
        process = std::make_unique<HubProcess>(
            std::vector<std::string>{dir.path().string(), "--plain", "--log-file", log().string()});
        EXPECT_TRUE(process->wait_ready()) << process->err();
    }
    // The client's connection is the hub's before the row's messages go (see connection_answers).
    void connected(Client &client) const {
        ASSERT_TRUE(connection_answers(client.dealer().socket(), budget.until(60000ms)));
    }
};

// Four connections that stream ~975 KB reports, once the hub holds what
// their shares allow: its body parser has a queue, so a client's large
// bodies wait behind it and the client's later messages meet its held bound
// however fast the machine lets the hub parse. Without them a pipelining
// client only meets its bound when it outruns the parser.
// Under ThreadSanitizer the streams are too slow to run, and the instrumented
// parser takes many times longer over a slow body than the client over
// sending its pipeline: none are started there.
std::unique_ptr<BodyStreams> parser_kept_busy(Hub &hub, int connections = 4) {
#if defined(__SANITIZE_THREAD__)
    (void)hub;
    (void)connections;
    return nullptr;
#else
    auto streams = std::make_unique<BodyStreams>(hub.endpoint(), connections,
                                                 large_report("lab.senders.reports", "CONS-STREAM"));
    EXPECT_TRUE(wait_for_text(hub.log(), "waiting to be read", hub.budget.until(30000ms))) << read_file(hub.log());
    return streams;
#endif
}

// The channel, Ready, with its producer's connection.
void open_channel(Client &producer) {
    const json reg{{"channel_name", kChannel}, {"producer_pid", static_cast<uint64_t>(::getpid())}};
    ASSERT_EQ(producer.ask("REG_REQ", reg).first, "REG_ACK");
    producer.beat(kChannel);
}

// A client sends a 100 KB body every 500 ms (stretched with the hub's speed
// under the sanitizers), a broadcast and a request in turn, while four
// connections stream ~975 KB reports: every broadcast reaches the channel's
// consumer and every request is answered, in order.
void honest_sender_beside_streams(Hub &hub) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "megabyte streams too slow under ThreadSanitizer";
#endif
    constexpr int kRounds = 5;
    Client producer(hub.endpoint(), "SENDERS-PRODUCER");
    ASSERT_NO_FATAL_FAILURE(hub.connected(producer));
    open_channel(producer);
    Client consumer(hub.endpoint(), "SENDERS-CONSUMER");
    ASSERT_NO_FATAL_FAILURE(hub.connected(consumer));
    ASSERT_EQ(consumer
                  .ask("CONSUMER_REG_REQ",
                       {{"channel_name", kChannel}, {"consumer_pid", static_cast<uint64_t>(::getpid())}})
                  .first,
              "CONSUMER_REG_ACK");
    Client honest(hub.endpoint(), "SENDERS-HONEST");
    ASSERT_NO_FATAL_FAILURE(hub.connected(honest));

    // The streams hold what their shares allow and have their excess refused.
    const auto streams = parser_kept_busy(hub);
    if (::testing::Test::HasFailure()) return;
    const std::string pad(100'000, 'h');
    for (int r = 0; r < kRounds; ++r) {
        const std::string n = std::to_string(r);
        honest.send("CHANNEL_BROADCAST_REQ",
                    {{"target_channel", kChannel}, {"sender_uid", "HONEST"}, {"message", "b" + n}, {"data", pad}});
        std::this_thread::sleep_for(scaled(500ms));
        honest.send("DISC_REQ", {{"correlation_id", "d" + n}, {"channel_name", kChannel}, {"pad", pad}});
        std::this_thread::sleep_for(scaled(500ms));
    }
    std::vector<std::string> expected_replies, expected_broadcasts, replies, broadcasts;
    for (int r = 0; r < kRounds; ++r) {
        expected_replies.push_back("DISC_ACK d" + std::to_string(r));
        expected_broadcasts.push_back("b" + std::to_string(r));
    }
    while (replies.size() < expected_replies.size()) {
        const auto reply = honest.next(hub.budget.left(30000ms));
        if (!reply) break;
        const json body = json::parse(reply->second);
        replies.push_back(reply->first + " " + body.value("correlation_id", "") + " " + body.value("message", ""));
        while (!replies.back().empty() && replies.back().back() == ' ') replies.back().pop_back();
    }
    while (broadcasts.size() < expected_broadcasts.size()) {
        const auto notice = consumer.next(hub.budget.left(30000ms));
        if (!notice) break;
        ASSERT_EQ(notice->first, "CHANNEL_BROADCAST_NOTIFY");
        const json body = json::parse(notice->second);
        EXPECT_EQ(body.value("data", ""), pad);
        broadcasts.push_back(body.value("message", ""));
    }
    streams->stop();
    EXPECT_EQ(replies, expected_replies);
    EXPECT_EQ(broadcasts, expected_broadcasts);
}

// One request of a pipelined run and how its answer reads: the reply
// (type, and the correlation id where the reply carries one), or a refusal,
// which carries the request's id when its body was small enough to be read.
struct Asked {
    std::string type;
    std::string id;
    bool large = false;
    std::string reply() const {
        if (type == "DISC_REQ") return "DISC_ACK " + id;
        if (type == "PROBE_REQ") return "ERROR UNKNOWN_MSG_TYPE " + id;
        return type.substr(0, type.size() - 3) + "ACK"; // carries no correlation id
    }
    std::string refusal() const { return "ERROR refused " + (large ? std::string() : id); }
};

std::string answer_of(const std::pair<std::string, std::string> &message) {
    const json body = json::parse(message.second);
    if (message.first != "ERROR") {
        const std::string id = body.value("correlation_id", "");
        return id.empty() ? message.first : message.first + " " + id;
    }
    const std::string kind = body.value("message", "") == kRefusalText ? "refused" : body.value("error_code", "");
    return "ERROR " + kind + " " + body.value("correlation_id", "");
}

// A reading client pipelines two slow ~975 KB bodies, five 900 KB bodies and
// 93 mixed requests (a few of 70 KB) while the body parser has a queue: it
// holds past its bound, and each refusal arrives in its request's place,
// after the replies to the requests before.
void pipelined_refusals_keep_their_place(Hub &hub) {
    Client producer(hub.endpoint(), "SENDERS-PRODUCER");
    ASSERT_NO_FATAL_FAILURE(hub.connected(producer));
    open_channel(producer);
    const auto streams = parser_kept_busy(hub);
    Client reader(hub.endpoint(), "SENDERS-READER");
    ASSERT_NO_FATAL_FAILURE(hub.connected(reader));
    // Built first and sent back to back, so that the hub reads them faster
    // than it parses the first.
    std::vector<Asked> asked;
    std::vector<std::string> texts;
    // Two slow to read (48,000 numbers each): the later bodies wait behind them.
    json slow = json::parse(large_report(kChannel, "READER"));
    for (const char *id : {"r0", "r1"}) {
        slow["correlation_id"] = id;
        asked.push_back({"DISC_REQ", id, true});
        texts.push_back(slow.dump());
    }
    const char *kTypes[] = {"CHANNEL_LIST_REQ", "METRICS_REQ", "SHM_BLOCK_QUERY_REQ", "ROLE_PRESENCE_REQ",
                            "DISC_REQ", "PROBE_REQ"};
    for (int i = 2; i < 100; ++i) {
        const std::string id = "r" + std::to_string(i);
        const std::size_t pad = i <= 6 ? 900'000 : i % 15 == 7 ? 70'000 : 0;
        const std::string type = pad != 0 ? "DISC_REQ" : kTypes[i % 6];
        json body{{"correlation_id", id}, {"channel_name", kChannel}, {"channel", kChannel}, {"uid", "NOBODY"}};
        if (pad != 0) body["pad"] = std::string(pad, 'p');
        asked.push_back({type, id, pad >= 65'536});
        texts.push_back(body.dump());
    }
    for (std::size_t i = 0; i < asked.size(); ++i) reader.send_text(asked[i].type, texts[i]);
    std::vector<std::string> wrong;
    std::size_t refused = 0;
    for (const Asked &a : asked) {
        const auto message = reader.next(hub.budget.left(30000ms));
        if (!message) {
            wrong.push_back("nothing for " + a.id);
            break;
        }
        const std::string answer = answer_of(*message);
        if (answer == a.refusal()) {
            ++refused;
        } else if (answer != a.reply()) {
            wrong.push_back(a.id + " (" + a.type + "): got '" + answer + "', expected '" + a.reply() + "' or '" +
                            a.refusal() + "'");
        }
    }
    if (streams) streams->stop();
    EXPECT_GT(refused, 0u) << "the run never went past its bound";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " out of place, first: " << wrong.front();
    std::printf("%zu requests: %zu refused, %zu out of place\n", asked.size(), refused, wrong.size());
}

// A client pipelines a slow ~975 KB request, 24 broadcasts of 900 KB and a
// small request while the body parser has a queue: the broadcasts past its
// held bound are counted to it in
// ERRORs, in their place (after the first reply, before the last), and each
// of the others reaches the channel's consumer, in order, or is counted to it.
void refused_reports_counted_in_their_place(Hub &hub) {
    constexpr int kBroadcasts = 24;
    Client producer(hub.endpoint(), "SENDERS-PRODUCER");
    ASSERT_NO_FATAL_FAILURE(hub.connected(producer));
    open_channel(producer);
    Client consumer(hub.endpoint(), "SENDERS-CONSUMER");
    ASSERT_NO_FATAL_FAILURE(hub.connected(consumer));
    ASSERT_EQ(consumer
                  .ask("CONSUMER_REG_REQ",
                       {{"channel_name", kChannel}, {"consumer_pid", static_cast<uint64_t>(::getpid())}})
                  .first,
              "CONSUMER_REG_ACK");
    Client sender(hub.endpoint(), "SENDERS-REPORTER");
    ASSERT_NO_FATAL_FAILURE(hub.connected(sender));
    // One stream: the sender's share of the held bytes still holds a few
    // broadcasts, which the consumer is owed.
    auto streams = parser_kept_busy(hub, 1);
    // Built first and sent back to back, so that the hub reads them faster
    // than it parses the first.
    json slow = json::parse(large_report(kChannel, "REPORTER"));
    slow["correlation_id"] = "first";
    std::vector<std::string> broadcasts;
    for (int i = 0; i < kBroadcasts; ++i)
        broadcasts.push_back(json{{"target_channel", kChannel},
                                  {"sender_uid", "REPORTER"},
                                  {"message", "b" + std::to_string(i)},
                                  {"data", std::string(900'000, 'p')}}
                                 .dump());
    sender.send_text("DISC_REQ", slow.dump());
    for (const std::string &text : broadcasts) sender.send_text("CHANNEL_BROADCAST_REQ", text);
    sender.send("DISC_REQ", {{"correlation_id", "last"}, {"channel_name", kChannel}});

    std::vector<std::string> seen;
    uint64_t refused = 0;
    while (seen.empty() || seen.back().rfind("DISC_ACK", 0) != 0 || seen.size() == 1) {
        const auto message = sender.next(hub.budget.left(30000ms));
        if (!message) break;
        if (const auto n = count_after(*message, kReportsRefusedHead)) {
            refused += *n;
            seen.push_back("refused");
        } else {
            seen.push_back(message->first + " " + json::parse(message->second).value("correlation_id", ""));
        }
    }
    if (streams) streams->stop();
    ASSERT_GE(seen.size(), 3u) << testing::PrintToString(seen);
    EXPECT_EQ(seen.front(), "DISC_ACK first") << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "DISC_ACK last") << testing::PrintToString(seen);
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "refused") << i;
    EXPECT_GT(refused, 0u) << "the run never went past its bound";

    // The consumer: every broadcast taken in, in order, or counted to it.
    const std::size_t owed = kBroadcasts - refused;
    sender.send("CHANNEL_BROADCAST_REQ", {{"target_channel", kChannel}, {"sender_uid", "REPORTER"}, {"message", "end"}});
    std::vector<int> got;
    uint64_t dropped = 0;
    // The notices read in place (see message_of_notice).
    while (const auto parts = consumer.dealer().recv_parts(hub.budget.left(30000ms))) {
        ASSERT_EQ(parts->size(), 3u);
        const std::string type = (*parts)[1].to_string();
        if (type != "CHANNEL_BROADCAST_NOTIFY") {
            const std::pair<std::string, std::string> notice{type, (*parts)[2].to_string()};
            const auto n = count_after(notice, kDroppedNotice);
            ASSERT_TRUE(n) << type << " " << notice.second;
            dropped += *n;
            continue;
        }
        const std::string message = message_of_notice((*parts)[2].to_string_view());
        if (message == "end") break;
        ASSERT_EQ(message.rfind('b', 0), 0u) << message;
        got.push_back(std::stoi(message.substr(1)));
    }
    EXPECT_EQ(got.size() + dropped, owed) << testing::PrintToString(got);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << testing::PrintToString(got);
    std::printf("%d broadcasts: %llu refused to the sender, %zu delivered, %llu dropped for the consumer\n",
                kBroadcasts, static_cast<unsigned long long>(refused), got.size(),
                static_cast<unsigned long long>(dropped));
}

struct SendersCase {
    const char *name;
    void (*run)(Hub &);
};

class HubDeliverySenders : public ::testing::TestWithParam<SendersCase> {};

TEST_P(HubDeliverySenders, EveryMessageDeliveredOrAnsweredInOrder) {
    Hub hub;
    ASSERT_TRUE(hub.process);
    GetParam().run(hub);
}

INSTANTIATE_TEST_SUITE_P(Cases, HubDeliverySenders,
                         ::testing::Values(SendersCase{"HonestSenderBesideStreams", honest_sender_beside_streams},
                                           SendersCase{"PipelinedRefusalsKeepTheirPlace",
                                                       pipelined_refusals_keep_their_place},
                                           SendersCase{"RefusedReportsCountedInTheirPlace",
                                                       refused_reports_counted_in_their_place}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::delivery_senders
