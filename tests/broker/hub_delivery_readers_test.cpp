// quorvane-hub's delivery to a client that reads, beside clients that pin
// the hub's reply bound, behind a slow link, and after a pause: a registered
// consumer pipelines whole-registry queries and discovery requests, its
// channel then gets broadcasts and is withdrawn, and every reply and notice
// reaches it in the order owed (a query at the hub's bound answered "busy"
// in its place).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/rate_relay.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::delivery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Transport { Tcp, Curve, Ipc };

struct Hub {
    TempDir dir;
    std::unique_ptr<HubProcess> hub;
    std::filesystem::path log() const { return dir / "hub.log"; }
    explicit Hub(Transport transport) {
        const std::string endpoint =
            transport == Transport::Ipc ? "ipc://" + (dir / "broker.sock").string() : "tcp://127.0.0.1:0";
        // No channel times out while the test runs.
        write_hub_json(dir.path(), endpoint, "HUB-TEST-0000ABCD", kQuietChannelTimeoutS);
        std::vector<std::string> args{dir.path().string(), "--log-file", log().string()};
        if (transport != Transport::Curve) args.emplace_back("--plain");
        hub = std::make_unique<HubProcess>(args);
        EXPECT_TRUE(hub->wait_ready()) << hub->err();
    }
    // The server key a client needs (none without CURVE).
    std::string key() const { return hub->pubkey(); }
};

// A DEALER of `context` for the hub, a CURVE client when `server_key` is set.
zmq::socket_t hub_dealer(zmq::context_t &context, const std::string &server_key) {
    zmq::socket_t s(context, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    if (!server_key.empty()) {
        char pub[41] = {}, sec[41] = {};
        if (zmq_curve_keypair(pub, sec) != 0) throw std::runtime_error("zmq_curve_keypair failed");
        s.set(zmq::sockopt::curve_serverkey, server_key);
        s.set(zmq::sockopt::curve_publickey, std::string(pub, 40));
        s.set(zmq::sockopt::curve_secretkey, std::string(sec, 40));
    }
    return s;
}

// What a message to the consumer stands for in the owed sequence.
std::string label_of(const std::string &type, const std::string &text) {
    if (type == "METRICS_ACK") return "metrics";
    if (type == "CHANNEL_CLOSING_NOTIFY") return "closing";
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object()) return type + " (unreadable)";
    if (type == "CHANNEL_BROADCAST_NOTIFY") return body.value("message", "?");
    const std::string message = body.value("message", "");
    if (type == "ERROR" && message.rfind("Hub busy", 0) == 0) return "busy";
    const std::string id = body.value("correlation_id", "");
    if (!id.empty() && id != "m") return id; // DISC_ACK (or its ERROR), CONSUMER_REG_ACK
    return type + " " + message;
}

// Consumer metrics documents of about 14 KB each, `n` of them: a whole
// METRICS_ACK then weighs about n * 14 KB.
void fill_metrics(Client &feeder, int n, const RowBudget &budget) {
    const std::string pad(14'000, 'm');
    for (int i = 0; i < n; ++i)
        feeder.send("METRICS_REPORT_REQ",
                    {{"channel_name", "lab.doc." + std::to_string(i)}, {"uid", "u"}, {"metrics", {{"s", pad}}}});
    // Answered after every report before it (megabytes of them: a slow hub
    // under a sanitizer takes a while).
    feeder.send("PROBE_REQ", {{"correlation_id", "settle"}});
    const auto settled = feeder.next(budget.left(60s));
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->first, "ERROR");
}

// Until ROLE_PRESENCE finds `uid`: the hub has handled what its sender sent before.
bool present(Client &asker, const std::string &uid, const RowBudget &budget) {
    return eventually(
        [&] {
            const auto [type, body] = asker.ask("ROLE_PRESENCE_REQ", {{"uid", uid}});
            return type == "ROLE_PRESENCE_ACK" && json::parse(body).value("present", false);
        },
        budget.until(30s), 20ms);
}

struct ReaderCase {
    const char *name;
    int pinners;                 // connections that ask a whole METRICS_ACK and never read it
    int documents;               // metrics documents of 14 KB in the store
    int queries;                 // METRICS_REQ, each followed by a DISC_REQ, the consumer pipelines
    std::size_t link_rate;       // bytes a second of the consumer's link; 0: direct
    std::chrono::seconds pause;  // the consumer reads nothing for this long after asking
    Transport transport;
};

class HubDeliveryReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(HubDeliveryReaders, ReadingConsumerGetsEverythingOwedInOrder) {
    const ReaderCase &c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Over 24 MiB of documents read in and written out again: minutes of a
    // hub under ThreadSanitizer. The rows without pinners run the same paths.
    if (c.pinners != 0) GTEST_SKIP() << "the reply bound is not reached under ThreadSanitizer";
#endif
    const RowBudget budget;
    Hub h(c.transport);
    ASSERT_TRUE(h.hub);
    Client producer(h.hub->endpoint(), "PRODUCER", h.key());
    ASSERT_TRUE(connection_answers(producer.dealer().socket(), budget.until(60s)));
    for (const char *channel : {"lab.r.0", "lab.r.mark"})
        ASSERT_EQ(producer.ask("REG_REQ", {{"channel_name", channel}, {"producer_pid", ::getpid()}}).first, "REG_ACK");
    fill_metrics(producer, c.documents, budget);

    // Pinners: each one's METRICS_ACK is taken by ZeroMQ and never read.
    zmq::context_t context;
    std::vector<std::unique_ptr<RateRelay>> pinner_links;
    std::vector<zmq::socket_t> pinners;
    for (int p = 0; p < c.pinners; ++p) {
        pinner_links.push_back(std::make_unique<RateRelay>(h.hub->endpoint(), 0));
        pinners.push_back(hub_dealer(context, h.key()));
        pinners.back().connect(pinner_links.back()->endpoint());
        send_raw(pinners.back(), "METRICS_REQ", {{"correlation_id", "pin"}});
        const std::string uid = "pinner-" + std::to_string(p);
        send_raw(pinners.back(), "CONSUMER_REG_REQ",
                 {{"channel_name", "lab.r.mark"}, {"consumer_pid", ::getpid()}, {"consumer_uid", uid}});
        ASSERT_TRUE(present(producer, uid, budget));
    }

    std::unique_ptr<RateRelay> link;
    if (c.link_rate != 0) link = std::make_unique<RateRelay>(h.hub->endpoint(), c.link_rate);
    zmq::socket_t consumer = hub_dealer(context, h.key());
    if (c.pause != 0s) {
        // It takes in one message and a little of the next: the hub keeps the rest.
        consumer.set(zmq::sockopt::rcvhwm, 1);
        consumer.set(zmq::sockopt::rcvbuf, 4096);
    }
    consumer.connect(link ? link->endpoint() : h.hub->endpoint());
    ASSERT_TRUE(connection_answers(consumer, budget.until(60s)));
    send_raw(consumer, "CONSUMER_REG_REQ",
             {{"channel_name", "lab.r.0"}, {"consumer_pid", ::getpid()}, {"consumer_uid", "reader"}});
    const auto registered = recv_raw(consumer, budget.left(30s));
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->first, "CONSUMER_REG_ACK");

    std::vector<std::string> owed;
    for (int q = 0; q < c.queries; ++q) {
        const std::string disc = "d" + std::to_string(q);
        send_raw(consumer, "METRICS_REQ", {{"correlation_id", "m"}});
        send_raw(consumer, "DISC_REQ", {{"channel_name", "lab.r.0"}, {"correlation_id", disc}});
        owed.push_back(c.pinners != 0 ? "busy" : "metrics");
        owed.push_back(disc);
    }
    send_raw(consumer, "CONSUMER_REG_REQ",
             {{"channel_name", "lab.r.mark"},
              {"consumer_pid", ::getpid()},
              {"consumer_uid", "reader-mark"},
              {"correlation_id", "mark"}});
    owed.emplace_back("mark");
    const auto resume = std::chrono::steady_clock::now() + c.pause;
    // Its requests are handled before anything else comes for it.
    ASSERT_TRUE(present(producer, "reader-mark", budget));
    for (const char *message : {"b0", "b1", "b2"}) {
        producer.send("CHANNEL_BROADCAST_REQ", {{"target_channel", "lab.r.0"}, {"message", message}});
        owed.emplace_back(message);
    }
    producer.send("DEREG_REQ", {{"channel_name", "lab.r.0"}, {"producer_pid", ::getpid()}});
    owed.emplace_back("closing");
    std::optional<std::pair<std::string, std::string>> ack;
    while ((ack = producer.next(budget.left(30s))) && ack->first != "DEREG_ACK") {
    }
    ASSERT_TRUE(ack);

    // The pause is the case under test, not a wait for an event.
    std::this_thread::sleep_until(resume);
    std::vector<std::string> got;
    while (got.size() < owed.size()) {
        const auto message = recv_raw(consumer, budget.left(60s));
        if (!message) break;
        got.push_back(label_of(message->first, message->second));
    }
    EXPECT_EQ(got, owed) << read_file(h.log());
    // No one was cut off (a pinner may be, once it has read nothing for 30 s).
    if (c.pinners == 0) {
        EXPECT_FALSE(wait_for_text(h.log(), "does not read its messages", 100ms)) << read_file(h.log());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubDeliveryReaders,
    ::testing::Values(
        // One connection pins a METRICS_ACK over the hub's 24 MiB reply bound.
        ReaderCase{"BesideIdlePinners", 1, 1'900, 2, 0, 0s, Transport::Tcp},
        // A 1 MB reply takes about 7 s over the link.
        ReaderCase{"OnASlowLink", 0, 70, 1, 150'000, 0s, Transport::Tcp},
        ReaderCase{"OnASlowLinkOverCurve", 0, 70, 1, 150'000, 0s, Transport::Curve},
        // Longer than a peer could once pause with large replies waiting.
        ReaderCase{"AfterAPause", 0, 20, 3, 0, 7s, Transport::Tcp},
        ReaderCase{"AfterAPauseOverIpc", 0, 20, 3, 0, 7s, Transport::Ipc}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::delivery
