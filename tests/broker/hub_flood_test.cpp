// quorvane-hub under careless and hostile clients: a client that never reads
// its replies, a frame far beyond the body limit, and a flood of malformed
// messages. The hub's memory is read from /proc (generous bounds, no timing),
// and another client's probe is answered throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "broker/broker_limits.hpp"
#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kSlackKb = 64 * 1024; // the growth allowed above idle
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own memory (shadow of the pages the hub touches, traces,
// the symbolizer loaded for its first suppressed report) grows a hub under it
// by about 70 MB; a frame of 256 MiB held in full still shows far above it.
constexpr std::size_t kSanitizerSlackKb = 96 * 1024;
#else
constexpr std::size_t kSanitizerSlackKb = 0;
#endif

struct PlainHub {
    TempDir dir;
    std::unique_ptr<HubProcess> hub;
    std::filesystem::path log() const { return dir / "hub.log"; }
    PlainHub() {
        keep_child_asan_quarantine_small();
        // The rows register channels without heartbeats: on a loaded machine
        // their registrations alone can outlast the default channel time-out.
        write_hub_json(dir.path(), "tcp://127.0.0.1:0", "HUB-TEST-0000ABCD", 600);
        hub = std::make_unique<HubProcess>(
            std::vector<std::string>{dir.path().string(), "--plain", "--log-file", log().string()});
        EXPECT_TRUE(hub->wait_ready()) << hub->err();
    }
};

// Waits until DISC_REQ finds `channel`: the hub has handled every message
// its registrant sent before registering it.
bool registered(Client &asker, const std::string &channel, const RowBudget &budget) {
    const auto deadline = budget.until(120s);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto [type, body] = asker.ask("DISC_REQ", {{"channel_name", channel}, {"correlation_id", "d"}});
        // Found, or found and not ready yet (no heartbeat): registered either way.
        if (!type.empty() && body.find("CHANNEL_NOT_FOUND") == std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A client that asks for large replies and never reads them: the hub keeps
// what ZeroMQ took for it, builds nothing more for it, cuts it off with a
// line, and still answers everyone else.
TEST(HubFlood, ClientThatNeverReadsCostsABoundedAmount) {
    const RowBudget budget;
    PlainHub h;
    ASSERT_TRUE(h.hub);
    Client registrar(h.hub->endpoint(), "REGISTRAR");
    const std::string pad(180, 'x');
    for (int i = 0; i < 1000; ++i) {
        const auto [type, body] = registrar.ask(
            "REG_REQ", {{"channel_name", "lab.flood." + pad + std::to_string(i)}, {"producer_pid", ::getpid()}});
        ASSERT_EQ(type, "REG_ACK") << body;
    }
    const std::size_t idle_kb = proc_status_kb(h.hub->pid(), "VmRSS");
    ASSERT_GT(idle_kb, 0u);

    // Its own receive queue holds one message, so the hub's queue is the one that fills.
    zmq::context_t context;
    zmq::socket_t sink(context, zmq::socket_type::dealer);
    sink.set(zmq::sockopt::rcvhwm, 1);
    sink.set(zmq::sockopt::rcvbuf, 4096);
    sink.set(zmq::sockopt::linger, 0);
    sink.connect(h.hub->endpoint());
    const std::string list_req = json{{"correlation_id", "c"}}.dump();
    for (int i = 0; i < 1000; ++i) {
        sink.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
        sink.send(zmq::buffer(std::string_view("CHANNEL_LIST_REQ")), zmq::send_flags::sndmore);
        sink.send(zmq::buffer(list_req), zmq::send_flags::none);
    }
    const std::string done_reg = json{{"channel_name", "lab.flood.done"}, {"producer_pid", ::getpid()}}.dump();
    sink.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
    sink.send(zmq::buffer(std::string_view("REG_REQ")), zmq::send_flags::sndmore);
    sink.send(zmq::buffer(done_reg), zmq::send_flags::none);

    RawDealer prober(h.hub->endpoint());
    EXPECT_TRUE(probe_answers(prober, "during"));
    ASSERT_TRUE(registered(registrar, "lab.flood.done", budget));
    EXPECT_TRUE(probe_answers(prober, "after"));
    const std::size_t peak_kb = proc_status_kb(h.hub->pid(), "VmHWM");
    EXPECT_LT(peak_kb, idle_kb + kSlackKb) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
    // Disconnected once it has taken nothing for the 30 s a reader may pause
    // (ZeroMQ holds some of its replies: only that frees them).
    EXPECT_TRUE(wait_for_text(h.log(), "bytes held — disconnected", 90s)) << read_file(h.log());
    // One line for it, not one per dropped reply.
    EXPECT_EQ(count_of(read_file(h.log()), "bytes held — disconnected"), 1u);
}

// A frame far beyond the body limit is refused by ZeroMQ before it is read
// in: the hub's peak memory does not grow by its size, and it answers after.
TEST(HubFlood, FrameBeyondTheBodyLimitIsNeverHeld) {
    PlainHub h;
    ASSERT_TRUE(h.hub);
    RawDealer prober(h.hub->endpoint());
    ASSERT_TRUE(probe_answers(prober, "before"));
    const std::size_t idle_kb = proc_status_kb(h.hub->pid(), "VmHWM");
    {
        RawDealer big(h.hub->endpoint());
        big.send({"C", "REG_REQ", std::string(std::size_t{256} << 20, '[')});
        // The hub drops the connection once the frame's header says its size.
        EXPECT_FALSE(big.recv(1s));
    }
    EXPECT_TRUE(probe_answers(prober, "after"));
    const std::size_t peak_kb = proc_status_kb(h.hub->pid(), "VmHWM");
    EXPECT_LT(peak_kb, idle_kb + kSlackKb + kSanitizerSlackKb)
        << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
}

// Many connections' messages at once (every producer beating as the hub
// comes back from a pause): the hub reads ahead only a bounded number of
// messages per connection, so its peak memory does not follow the burst.
TEST(HubFlood, BurstFromManyConnectionsIsReadInABoundedAmount) {
#if defined(__SANITIZE_THREAD__)
    // A hub under ThreadSanitizer takes minutes over 50,000 messages, and its
    // shadow memory hides what this measures.
    GTEST_SKIP() << "memory bound not measured under ThreadSanitizer";
#endif
    const RowBudget budget;
    PlainHub h;
    ASSERT_TRUE(h.hub);
    const pid_t pid = h.hub->pid();
    RawDealer prober(h.hub->endpoint());
    ASSERT_TRUE(probe_answers(prober, "before"));
    const std::size_t idle_kb = proc_status_kb(pid, "VmHWM");
    constexpr int kConnections = 50;
    constexpr int kMessages = 1000; // 2 KB each: 100 MB in all
    const std::string beat =
        json{{"channel_name", "lab.burst.none"}, {"producer_pid", 1}, {"metrics", {{"pad", std::string(2000, 'x')}}}}
            .dump();
    zmq::context_t context;
    std::vector<zmq::socket_t> senders;
    for (int c = 0; c < kConnections; ++c) {
        senders.emplace_back(context, zmq::socket_type::dealer);
        senders.back().set(zmq::sockopt::linger, 0);
        senders.back().set(zmq::sockopt::sndhwm, kMessages + 10);
        senders.back().connect(h.hub->endpoint());
    }
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); } // on every way out
    } resume{pid};
    for (int c = 0; c < kConnections; ++c) {
        const std::string done =
            json{{"channel_name", "lab.burst." + std::to_string(c)}, {"producer_pid", ::getpid()}}.dump();
        for (int i = 0; i <= kMessages; ++i) {
            const std::string &body = i < kMessages ? beat : done;
            senders[c].send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
            senders[c].send(zmq::buffer(std::string_view(i < kMessages ? "HEARTBEAT_REQ" : "REG_REQ")),
                            zmq::send_flags::sndmore);
            senders[c].send(zmq::buffer(body), zmq::send_flags::none);
        }
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // Each connection's REG_ACK comes after all its heartbeats were handled.
    for (int c = 0; c < kConnections; ++c) {
        zmq::pollitem_t item{senders[c].handle(), 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq::poll(&item, 1, budget.left(120s)), 1) << "connection " << c;
    }
    EXPECT_TRUE(probe_answers(prober, "after"));
    const std::size_t peak_kb = proc_status_kb(pid, "VmHWM");
    EXPECT_LT(peak_kb, idle_kb + kSlackKb / 2) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
}

// 200,000 malformed messages of a few kinds make a handful of lines: the
// first of each kind, then counts. The budget is per interval, so a slow
// (loaded) hub that takes longer over them may write a few more.
TEST(HubFlood, MalformedFloodWritesABoundedNumberOfLines) {
    const RowBudget budget;
    const auto started = std::chrono::steady_clock::now();
    PlainHub h;
    ASSERT_TRUE(h.hub);
    zmq::context_t context;
    zmq::socket_t flood(context, zmq::socket_type::dealer);
    flood.set(zmq::sockopt::sndhwm, 0);
    flood.set(zmq::sockopt::linger, 0);
    flood.connect(h.hub->endpoint());
    // Fewer under the sanitizers, where the hub reads them 5-15 times slower.
    const int messages = 200000 / time_scale();
    for (int i = 0; i < messages; ++i) {
        flood.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
        if (i % 2 == 0) {
            flood.send(zmq::buffer(std::string_view("REG_REQ")), zmq::send_flags::sndmore);
            flood.send(zmq::buffer(std::string_view("{not json")), zmq::send_flags::none);
        } else {
            flood.send(zmq::buffer(std::string_view("REG_REQ")), zmq::send_flags::none); // three frames
        }
    }
    Client last(h.hub->endpoint(), "LAST");
    flood.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
    flood.send(zmq::buffer(std::string_view("REG_REQ")), zmq::send_flags::sndmore);
    const std::string done = json{{"channel_name", "lab.malformed.done"}, {"producer_pid", ::getpid()}}.dump();
    flood.send(zmq::buffer(done), zmq::send_flags::none);
    ASSERT_TRUE(registered(last, "lab.malformed.done", budget));
    const std::string log = read_file(h.log());
    // Two causes, each at most its burst and one count line per interval.
    const auto intervals = static_cast<std::size_t>(
        (std::chrono::steady_clock::now() - started) / broker::kLineThrottleInterval + 1);
    std::size_t flood_lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) flood_lines += line.find("Broker: malformed ") != std::string::npos;
    EXPECT_LE(flood_lines, 2 * (broker::kLineThrottleBurst + 1) * intervals)
        << intervals << " intervals\n" << log.substr(0, 4000);
    EXPECT_GE(count_of(log, "Broker: malformed JSON: "), 1u);
    EXPECT_GE(count_of(log, "Broker: malformed message (expected ≥4 frames, got 3)"), 1u);
    EXPECT_TRUE(wait_for_text(h.log(), "more lines like")) << log.substr(0, 4000);
}

// Large bodies are read beside the broker's own work; one client's messages
// are still answered in the order it sent them, a large malformed one among
// them included, and the hub serves a second client meanwhile.
TEST(HubFlood, LargeBodiesKeepTheirSendersOrder) {
    const RowBudget budget;
    PlainHub h;
    ASSERT_TRUE(h.hub);
    Client sender(h.hub->endpoint(), "ORDER");
    RawDealer prober(h.hub->endpoint());
    // 16 large bodies of 200 KiB: within what one sender may hold (4 MiB),
    // however slowly the parser takes them, so none is refused for room.
    const std::string pad(200 * 1024, 'p');
    std::vector<std::string> expected;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 6; ++i) {
            const std::string id = std::to_string(round) + "." + std::to_string(i);
            json body{{"correlation_id", id}};
            if (i == 3) {
                // Large and refused: no answer, and the later ones still come in order.
                sender.send_text("ORDER_PROBE_REQ", R"({"correlation_id":")" + id + R"(","pad":")" + pad + R"(\x"})");
                continue;
            }
            if (i % 2 == 0) body["pad"] = pad;
            sender.send("ORDER_PROBE_REQ", body);
            expected.push_back(id);
        }
        EXPECT_TRUE(probe_answers(prober, "p" + std::to_string(round)));
    }
    std::vector<std::string> got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto reply = sender.next(budget.left(20s));
        if (!reply) break;
        EXPECT_EQ(reply->first, "ERROR");
        got.push_back(json::parse(reply->second).value("correlation_id", ""));
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(wait_for_text(h.log(), "Broker: malformed JSON: ")) << read_file(h.log());
}

} // namespace
} // namespace quorvane::test
