// quorvane-hub's sending side under clients that pipeline large queries, read
// late, leave with queries pending or never read: every reply and notice to
// a reading client arrives in order, departed clients' work is dropped, and
// a client that never reads is cut off once at a bounded cost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::send_queue {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Hub {
    TempDir dir;
    std::unique_ptr<HubProcess> hub;
    std::filesystem::path log() const { return dir / "hub.log"; }
    explicit Hub(const std::string &level = "info") {
        keep_child_asan_quarantine_small();
        // Channels beat once: none may time out while a slow build fills the registry.
        write_hub_json(dir.path(), "tcp://127.0.0.1:0", "HUB-TEST-0000ABCD", kQuietChannelTimeoutS);
        hub = std::make_unique<HubProcess>(std::vector<std::string>{dir.path().string(), "--plain", "--log-file",
                                                                    log().string(), "--log-level", level});
        EXPECT_TRUE(hub->wait_ready()) << hub->err();
    }
};

// A DEALER that reads nothing until told: one message in its queue and a
// small kernel buffer, so the hub's side holds the rest.
zmq::socket_t slow_reader(zmq::context_t &context, const std::string &endpoint) {
    zmq::socket_t s(context, zmq::socket_type::dealer);
    s.set(zmq::sockopt::rcvhwm, 1);
    s.set(zmq::sockopt::rcvbuf, 4096);
    s.set(zmq::sockopt::linger, 0);
    s.connect(endpoint);
    return s;
}

// `n` channels "<prefix><i>"; with `metrics_bytes`, each beats once with a
// metrics document that large, so METRICS_ACK grows by it per channel.
void fill_registry(Client &producer, const RowBudget &budget, const std::string &prefix, int n,
                   std::size_t metrics_bytes = 0) {
    ASSERT_TRUE(connection_answers(producer.dealer().socket(), budget.until(60s)));
    const std::string pad(metrics_bytes, 'm');
    for (int i = 0; i < n; ++i) {
        const std::string name = prefix + std::to_string(i);
        ASSERT_EQ(producer.ask("REG_REQ", {{"channel_name", name}, {"producer_pid", ::getpid()}}).first, "REG_ACK");
        if (metrics_bytes != 0)
            producer.send("HEARTBEAT_REQ", {{"channel_name", name},
                                            {"producer_pid", ::getpid()},
                                            {"metrics", {{"custom", {{"s", pad}}}}}});
    }
    // Answered after every beat before it.
    EXPECT_EQ(producer.ask("PROBE_REQ", {{"correlation_id", "settle"}}).first, "ERROR");
}

// A pipelined run of requests from a client that reads everything: each reply
// arrives, in the order asked. Large replies (METRICS_ACK of about 5 MB) come
// back to back with small ones between them.
struct PipelineCase {
    const char *name;
    std::vector<const char *> requests;
};

class HubSendPipeline : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(HubSendPipeline, ReadingClientGetsEveryReplyInOrder) {
    const RowBudget budget;
    Hub h;
    ASSERT_TRUE(h.hub);
    Client producer(h.hub->endpoint(), "PRODUCER");
    ASSERT_NO_FATAL_FAILURE(fill_registry(producer, budget, "lab.pipe.", 400, 12'000));
    zmq::context_t context;
    zmq::socket_t reader(context, zmq::socket_type::dealer);
    reader.set(zmq::sockopt::linger, 0);
    reader.connect(h.hub->endpoint());
    ASSERT_TRUE(connection_answers(reader, budget.until(60s)));
    std::vector<std::string> expected;
    int n = 0;
    for (const char *type : GetParam().requests) {
        const std::string id = "r" + std::to_string(n++);
        send_raw(reader, type, {{"correlation_id", id}});
        const std::string t = type;
        expected.push_back(t == "METRICS_REQ"        ? "METRICS_ACK"
                           : t == "CHANNEL_LIST_REQ" ? "CHANNEL_LIST_ACK"
                                                     : "ERROR " + id);
    }
    std::vector<std::string> got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto reply = recv_raw(reader, budget.left(60s));
        if (!reply) break;
        got.push_back(reply->first == "ERROR" ? "ERROR " + json::parse(reply->second).value("correlation_id", "")
                                              : reply->first);
        if (reply->first == "METRICS_ACK") {
            EXPECT_GT(reply->second.size(), 400u * 12'000);
        } else if (reply->first == "CHANNEL_LIST_ACK") {
            EXPECT_EQ(json::parse(reply->second)["channels"].size(), 400u);
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(wait_for_text(h.log(), "does not read its messages", 100ms)) << read_file(h.log());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubSendPipeline,
    ::testing::Values(PipelineCase{"MetricsMetricsList", {"METRICS_REQ", "METRICS_REQ", "CHANNEL_LIST_REQ"}},
                      PipelineCase{"SmallBetweenLarge",
                                   {"METRICS_REQ", "PROBE_REQ", "METRICS_REQ", "PROBE_REQ", "CHANNEL_LIST_REQ",
                                    "METRICS_REQ", "PROBE_REQ"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A consumer asks for two large replies and reads nothing until its channel's
// producer has deregistered: the closing notice waits behind the replies and
// arrives after them.
TEST(HubSendQueue, SlowConsumerGetsItsClosingNoticeAfterItsLargeReplies) {
    const RowBudget budget;
    Hub h;
    ASSERT_TRUE(h.hub);
    Client producer(h.hub->endpoint(), "PRODUCER");
    ASSERT_NO_FATAL_FAILURE(fill_registry(producer, budget, "lab.slow.", 400, 12'000));
    zmq::context_t context;
    zmq::socket_t consumer = slow_reader(context, h.hub->endpoint());
    ASSERT_TRUE(connection_answers(consumer, budget.until(60s)));
    send_raw(consumer, "CONSUMER_REG_REQ", {{"channel_name", "lab.slow.0"}, {"consumer_pid", ::getpid()}});
    send_raw(consumer, "METRICS_REQ", json::object());
    send_raw(consumer, "METRICS_REQ", json::object());
    // The hub has handled the consumer's requests once DISC finds it a member.
    ASSERT_TRUE(eventually(
        [&] {
            const auto [type, body] = producer.ask("CHANNEL_LIST_REQ", json::object());
            return type == "CHANNEL_LIST_ACK" && body.find(R"("consumer_count":1)") != std::string::npos;
        },
        budget.until(30s), 20ms));
    // The producer is told of the closing too, before its acknowledgement.
    producer.send("DEREG_REQ", {{"channel_name", "lab.slow.0"}, {"producer_pid", ::getpid()}});
    std::optional<std::pair<std::string, std::string>> ack;
    while ((ack = producer.next(budget.left(10s))) && ack->first != "DEREG_ACK") {
    }
    ASSERT_TRUE(ack);
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) {
        const auto message = recv_raw(consumer, budget.left(30s));
        if (!message) break;
        got.push_back(message->first);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"CONSUMER_REG_ACK", "METRICS_ACK", "METRICS_ACK", "CHANNEL_CLOSING_NOTIFY"}));
}

// Clients that send several whole-registry queries and leave at once: their
// work is dropped when they are seen gone (at most a build or two each, not
// one per query), and an honest query is answered with its data.
TEST(HubSendQueue, QueriesOfDepartedClientsAreDropped) {
    const RowBudget budget;
    Hub h("trace");
    ASSERT_TRUE(h.hub);
    Client producer(h.hub->endpoint(), "PRODUCER");
    ASSERT_NO_FATAL_FAILURE(fill_registry(producer, budget, "lab.gone.", 2000));
    constexpr int kLeavers = 50;
    constexpr int kQueriesEach = 5;
    {
        zmq::context_t context;
        std::vector<zmq::socket_t> leavers;
        for (int i = 0; i < kLeavers; ++i) {
            leavers.push_back(slow_reader(context, h.hub->endpoint()));
            leavers.back().set(zmq::sockopt::linger, 2000); // the queries are sent before the close
            for (int q = 0; q < kQueriesEach; ++q) send_raw(leavers.back(), "CHANNEL_LIST_REQ", json::object());
        }
    } // closed, all at once
    RawDealer honest(h.hub->endpoint());
    honest.send({"C", "CHANNEL_LIST_REQ", R"({"correlation_id":"honest"})"});
    const auto reply = honest.recv(budget.left(30s));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 3u);
    EXPECT_EQ(reply->at(1), "CHANNEL_LIST_ACK");
    EXPECT_EQ(json::parse(reply->at(2))["channels"].size(), 2000u);
    ASSERT_TRUE(probe_answers(honest, "after"));
    // Lists built: the honest one and at most one per leaver (the send that
    // finds it gone), not one per query.
    const std::size_t built = count_of(read_file(h.log()), "Broker: CHANNEL_LIST_ACK channels=");
    EXPECT_LE(built, 1u + kLeavers) << "lists built";
}

// A client that asks for large replies and never reads: it pins what ZeroMQ
// took until, past the 30 s a reader may pause, it is disconnected with one
// line (only that frees what ZeroMQ holds); nothing else is built for it,
// the hub's memory stays bounded, and once it reads it sees its connection
// end, and asks again on the one its ZeroMQ makes anew: answered as before.
TEST(HubSendQueue, ClientThatNeverReadsIsDisconnectedOnce) {
    const RowBudget budget;
    Hub h;
    ASSERT_TRUE(h.hub);
    Client producer(h.hub->endpoint(), "PRODUCER");
    ASSERT_NO_FATAL_FAILURE(fill_registry(producer, budget, "lab.cut." + std::string(180, 'x'), 2000));
    const std::size_t idle_kb = proc_status_kb(h.hub->pid(), "VmRSS");
    zmq::context_t context;
    zmq::socket_t sink = slow_reader(context, h.hub->endpoint());
    for (int i = 0; i < 200; ++i) send_raw(sink, "CHANNEL_LIST_REQ", json::object());
    RawDealer prober(h.hub->endpoint());
    EXPECT_TRUE(probe_answers(prober, "during"));
    EXPECT_TRUE(wait_for_text(h.log(), "bytes held — disconnected", budget.until(90s))) << read_file(h.log());
    EXPECT_TRUE(probe_answers(prober, "after"));
    const std::size_t peak_kb = proc_status_kb(h.hub->pid(), "VmHWM");
    EXPECT_LT(peak_kb, idle_kb + 64 * 1024) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
    const std::string log = read_file(h.log());
    EXPECT_EQ(count_of(log, "bytes held — disconnected"), 1u) << log;
    // What reached it before the end, then its connection ends and is made anew.
    while (recv_raw(sink, budget.left(2s))) {
    }
    std::optional<std::pair<std::string, std::string>> reply;
    const auto end = budget.until(30s);
    while (!(reply && reply->second.find("again") != std::string::npos) && std::chrono::steady_clock::now() < end) {
        send_raw(sink, "PROBE_REQ", {{"correlation_id", "again"}});
        reply = recv_raw(sink, 1s);
    }
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->second.find("again"), std::string::npos);
}

// Large broadcasts to more consumers than the hub hands large bodies to
// ZeroMQ at once: each consumer still gets every broadcast, in order, the
// small one behind the large ones included.
TEST(HubSendQueue, LargeBroadcastsReachEveryConsumerInOrder) {
    const RowBudget budget;
    Hub h;
    ASSERT_TRUE(h.hub);
    Client producer(h.hub->endpoint(), "PRODUCER");
    ASSERT_NO_FATAL_FAILURE(fill_registry(producer, budget, "lab.bcast.", 1));
    constexpr int kConsumers = 150;
    zmq::context_t context;
    std::vector<zmq::socket_t> consumers;
    for (int i = 0; i < kConsumers; ++i) {
        consumers.emplace_back(context, zmq::socket_type::dealer);
        consumers.back().set(zmq::sockopt::linger, 0);
        consumers.back().connect(h.hub->endpoint());
    }
    // All connecting at once: the hub's handshakes wait their turn.
    for (std::size_t i = 0; i < consumers.size(); ++i)
        ASSERT_TRUE(connection_answers(consumers[i], budget.until(60s))) << "consumer " << i;
    for (zmq::socket_t &consumer : consumers)
        send_raw(consumer, "CONSUMER_REG_REQ", {{"channel_name", "lab.bcast.0"}, {"consumer_pid", ::getpid()}});
    for (std::size_t i = 0; i < consumers.size(); ++i) {
        const auto ack = recv_raw(consumers[i], budget.left(30s));
        ASSERT_TRUE(ack) << "consumer " << i << " not answered\n" << read_file(h.log()) << h.hub->err();
        ASSERT_EQ(ack->first, "CONSUMER_REG_ACK");
    }
    const std::vector<std::string> messages{"first" + std::string(100'000, 'a'), "second" + std::string(100'000, 'b'),
                                            "third"};
    for (const std::string &m : messages)
        producer.send("CHANNEL_BROADCAST_REQ", {{"target_channel", "lab.bcast.0"}, {"message", m}});
    // Each notice is told by the start of its message and by its size less
    // the message's (the same envelope for all three): copying 30 MB that
    // ZeroMQ's I/O thread wrote costs ThreadSanitizer minutes.
    std::vector<std::string> sent;
    for (const std::string &m : messages) sent.push_back(m.substr(0, 12));
    for (int i = 0; i < kConsumers; ++i) {
        std::vector<std::string> got;
        std::set<std::size_t> envelopes;
        for (std::size_t n = 0; n < messages.size(); ++n) {
            zmq::pollitem_t item{consumers[i].handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, budget.left(30s)) <= 0) break;
            std::vector<zmq::message_t> frames;
            (void)zmq::recv_multipart(consumers[i], std::back_inserter(frames));
            ASSERT_EQ(frames.size(), 3u);
            ASSERT_EQ(frames[1].to_string_view(), "CHANNEL_BROADCAST_NOTIFY");
            const std::string_view head = frames[2].to_string_view().substr(0, 200);
            const std::string_view key = "\"message\":\"";
            const std::size_t at = head.find(key);
            ASSERT_NE(at, std::string_view::npos) << head;
            const std::string_view start = head.substr(at + key.size(), 12);
            got.emplace_back(start.substr(0, start.find('"')));
            envelopes.insert(frames[2].size() - messages[n].size());
        }
        ASSERT_EQ(got, sent) << "consumer " << i;
        EXPECT_EQ(envelopes.size(), 1u) << "consumer " << i;
    }
    EXPECT_FALSE(wait_for_text(h.log(), "does not read its messages", 100ms)) << read_file(h.log());
}

} // namespace
} // namespace quorvane::test::send_queue
