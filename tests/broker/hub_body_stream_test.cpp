// quorvane-hub while several connections stream ~975 KB METRICS_REPORT_REQ
// bodies as fast as the hub takes them: each of those senders is held to a
// bounded number of waiting messages, so another client's probe is answered
// promptly, and a producer that beats in time under a short channel
// time-out keeps its channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "support/body_streams.hpp"
#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(HubBodyStreams, SenderAtItsBoundHoldsBackNoOtherSender) {
#if defined(__SANITIZE_THREAD__)
    // Sixteen threads copying megabyte bodies under ThreadSanitizer do not
    // finish the flood in minutes; the plain and ASan builds run it.
    GTEST_SKIP() << "flood too slow under ThreadSanitizer";
#endif
    // Built once: under the sanitizers a document this size takes seconds.
    const std::string report = large_report("lab.stream.reports", "CONS-STREAM");
    TempDir dir;
    const auto log = dir / "hub.log";
    // A short channel time-out (stretched for the sanitizers, whose hub is slower).
    const int timeout_s = 2 * time_scale();
    write_file(dir / "hub.json", json{{"hub", {{"broker_endpoint", "tcp://127.0.0.1:0"}, {"uid", "HUB-STREAM-0001"}}},
                                      {"broker", {{"channel_timeout_s", timeout_s}}}}
                                     .dump(2));
    HubProcess hub({dir.path().string(), "--plain", "--log-file", log.string()});
    ASSERT_TRUE(hub.wait_ready()) << hub.err();

    Client producer(hub.endpoint(), "LIVE-PRODUCER");
    const json reg{{"channel_name", "lab.stream.live"}, {"producer_pid", static_cast<uint64_t>(::getpid())},
                   {"correlation_id", "reg"}};
    ASSERT_EQ(producer.ask("REG_REQ", reg).first, "REG_ACK");
    const json beat{{"channel_name", "lab.stream.live"}, {"producer_pid", static_cast<uint64_t>(::getpid())}};
    // A live producer: a beat every 0.5 s from a thread of its own, from its
    // registration on (a loaded machine may take longer than the time-out to
    // start the streams or stop them) until the hub is stopped, reading what
    // the hub sends it meanwhile; joined on every way out.
    struct Beats {
        std::atomic<bool> on{true};
        std::atomic<int> closing_notices{0};
        std::thread thread;
        void stop() {
            on.store(false);
            if (thread.joinable()) thread.join();
        }
        ~Beats() { stop(); }
    } beats;
    beats.thread = std::thread([&] {
        while (beats.on.load()) {
            producer.send("HEARTBEAT_REQ", beat);
            const auto next_beat = std::chrono::steady_clock::now() + 500ms;
            while (beats.on.load() && std::chrono::steady_clock::now() < next_beat)
                if (const auto pushed = producer.next(50ms); pushed && pushed->first == "CHANNEL_CLOSING_NOTIFY")
                    ++beats.closing_notices;
        }
    });

    RawDealer prober(hub.endpoint());
    ASSERT_TRUE(probe_answers(prober, "before"));

    BodyStreams streams(hub.endpoint(), 16, report);
    ASSERT_TRUE(eventually([&] { return streams.sent() > 0; }, 20s)) << "the streams did not start";
    // Three time-outs of the plain build: long enough for a channel whose
    // beats went unread to be closed, short for CI.
    const auto flood_end = std::chrono::steady_clock::now() + 6s;
    auto worst = 0ms;
    int probes = 0;
    double busiest = 0; // the machine's load per core while probing
    while (std::chrono::steady_clock::now() < flood_end) {
        busiest = std::max(busiest, load_per_core());
        const auto t0 = std::chrono::steady_clock::now();
        const std::string cid = "during-" + std::to_string(probes++);
        const bool answered = probe_answers(prober, cid);
        worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - t0));
        if (!answered) break;
        std::this_thread::sleep_for(50ms);
    }
    streams.stop();
    ASSERT_GT(streams.sent(), 8) << "the streams did not run";
    std::printf("worst probe %lld ms over %d probes, %ld bodies sent, load per core up to %.1f\n",
                static_cast<long long>(worst.count()), probes, streams.sent(), busiest);
    // Generous: a probe waits for no stream's body to be read (over a second
    // before). On a machine with more runnable threads than cores the hub
    // gets its share of them only, and each of its threads waits its turn.
    EXPECT_LT(worst, scaled(1000ms) * std::max(1.0, busiest)) << "worst of " << probes << " probes";
    // Stopped at once after the beats, so no channel is closed for want of
    // beats after the flood.
    beats.stop();
    hub.signal(SIGTERM);
    ASSERT_EQ(hub.wait_exit(), 0) << hub.err();
    EXPECT_EQ(beats.closing_notices.load(), 0) << "the producer was told its channel closed";
    const std::string text = read_file(log);
    EXPECT_EQ(count_of(text, "timed out"), 0u) << text;
    // The streams' excess was refused with a line per run, not one per message.
    const std::size_t refusals = count_of(text, "waiting to be read");
    EXPECT_GE(refusals, 1u) << text;
    EXPECT_LT(refusals, static_cast<std::size_t>(streams.sent()) / 2) << text;
}

} // namespace
} // namespace quorvane::test
