/*
 * Measures how one hub process copes with a flood of large bodies, in two phases: a quiet one for
 * reference, then the flood. Small worker classes each own a thread and publish their findings
 * through atomics, which the run function reads from outside. The producer and the prober start
 * before the quiet phase, so both phases carry the same background load and differ by the flood
 * and what is started with it. The workers are stopped before the hub is killed, and the verdict
 * is worked out from what they recorded.
 */
#include "body_stream_flood.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "honest_client.hpp"
#include "support/body_streams.hpp"
#include "hub_child.hpp"

namespace quorvane::bench::body_stream {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kStreams = 16;
// Longer than the 2 s channel time-out, so the live channel already depends on its heartbeats
// before the flood starts.
constexpr auto kIdlePhase = 3s;
constexpr auto kFloodPhase = 10s;
constexpr int kChannelTimeoutS = 2;
constexpr auto kBeatInterval = 500ms;

// The first two frames carry sndmore, so the three travel as one multipart message and the
// receiver gets them whole or not at all.
void send3(zmq::socket_t &s, std::string_view type, const std::string &body) {
    s.send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
    s.send(zmq::buffer(type), zmq::send_flags::sndmore);
    s.send(zmq::buffer(body), zmq::send_flags::none);
}

// Something that runs on a thread of its own until stopped. A derived class
// whose thread reads its members stops it in its own destructor.
class Worker {
public:
    // By the time this runs, the derived class's members are already destroyed, which is why each
    // derived destructor calls stop() first; this call then finds nothing to join.
    ~Worker() { stop(); }
    // May be called again after the thread has ended: joinable() is false once joined. It blocks
    // until the thread next checks stop_, so it takes as long as the loop's longest wait.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

protected:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A probe every 10 ms; the worst round trip since the last reset.
class Prober : public Worker {
public:
    ~Prober() { stop(); }
    explicit Prober(const std::string &endpoint) {
        // Started in the constructor body, after the atomics below are initialised. The endpoint
        // is captured by copy because the thread outlives the argument, and the socket is created
        // here because a ZeroMQ socket must not be shared between threads.
        thread_ = std::thread([this, endpoint] {
            zmq::context_t ctx(1);
            zmq::socket_t s(ctx, zmq::socket_type::dealer);
            s.set(zmq::sockopt::linger, 0);
            s.connect(endpoint);
            while (!stop_.load()) {
                const auto t0 = Clock::now();
                send3(s, "PROBE_REQ", R"({"correlation_id":"p"})");
                zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
                if (zmq::poll(&item, 1, 30s) <= 0) {
                    // Stays set for the rest of the run and fails the goal; the unanswered probe
                    // enters neither the worst time nor the count.
                    lost_.store(true);
                    continue;
                }
                std::vector<zmq::message_t> frames;
                (void)zmq::recv_multipart(s, std::back_inserter(frames));
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                worst_.store(std::max(worst_.load(), ms));
                count_.fetch_add(1);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    // The worst since the last call, and starts over.
    double take_worst_ms() { return worst_.exchange(0); }
    long count() const { return count_.load(); }
    bool lost() const { return lost_.load(); }

private:
    std::atomic<bool> lost_{false};
    std::atomic<double> worst_{0};
    std::atomic<long> count_{0};
};

// A producer of one channel beating every 0.5 s; notes a closing notice.
class LiveProducer : public Worker {
public:
    ~LiveProducer() { stop(); }
    explicit LiveProducer(const std::string &endpoint) {
        thread_ = std::thread([this, endpoint] {
            zmq::context_t ctx(1);
            zmq::socket_t s(ctx, zmq::socket_type::dealer);
            s.set(zmq::sockopt::linger, 0);
            s.connect(endpoint);
            const std::string beat =
                json{{"channel_name", "bench.stream.live"}, {"producer_pid", static_cast<uint64_t>(::getpid())}}.dump();
            send3(s, "REG_REQ", beat);
            auto next = Clock::now();
            while (!stop_.load()) {
                if (Clock::now() >= next) {
                    send3(s, "HEARTBEAT_REQ", beat);
                    // Advances from the planned time, not from now, so delays do not add up. If a
                    // pass comes 1.2 s late, the overdue beats go out one per pass until the
                    // schedule is caught up.
                    next += kBeatInterval;
                }
                zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
                // The short wait bounds how late a due beat or a stop request is noticed.
                if (zmq::poll(&item, 1, 20ms) <= 0) continue;
                std::vector<zmq::message_t> frames;
                (void)zmq::recv_multipart(s, std::back_inserter(frames));
                // Frame 1 is the message type, as in send3; the size check keeps a shorter message
                // from being indexed past its end.
                if (frames.size() >= 2 && frames[1].to_string_view() == "REG_ACK") registered_.store(true);
                if (frames.size() >= 2 && frames[1].to_string_view() == "CHANNEL_CLOSING_NOTIFY") closed_.store(true);
            }
        });
    }
    bool registered() const { return registered_.load(); }
    bool closed() const { return closed_.load(); }

private:
    std::atomic<bool> registered_{false}, closed_{false};
};

// The streams' reports, one a connection, each from a consumer uid of its own.
std::vector<std::string> stream_reports() {
    std::vector<std::string> reports;
    for (int i = 0; i < kStreams; ++i)
        reports.push_back(quorvane::test::large_report("bench.stream.reports", "CONS-BENCH-STREAM-" + std::to_string(i)));
    return reports;
}

// The largest VmRSS seen every 10 ms.
class RssPeak : public Worker {
public:
    ~RssPeak() { stop(); }
    explicit RssPeak(pid_t pid) {
        thread_ = std::thread([this, pid] {
            while (!stop_.load()) {
                // Only this thread writes max_, so the separate load and store lose no update. A
                // spike that falls between two samples goes unseen.
                max_.store(std::max(max_.load(), status_kib(pid, "VmRSS:")));
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    long max_kib() const { return max_.load(); }

private:
    std::atomic<long> max_{0};
};

} // namespace quorvane::bench::body_stream

namespace quorvane::bench {

bool run_body_stream_flood() {
    using namespace body_stream;
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("bench_body_stream_" + std::to_string(::getpid()));
    Child hub = start_hub(dir, false, nullptr, json{{"channel_timeout_s", kChannelTimeoutS}});

    LiveProducer producer(hub.endpoint);
    Prober prober(hub.endpoint);
    std::this_thread::sleep_for(kIdlePhase);
    const long idle_kib = status_kib(hub.pid, "VmRSS:");
    const double idle_worst = prober.take_worst_ms();

    RssPeak peak(hub.pid);
    HonestClient honest(hub.endpoint);
    quorvane::test::BodyStreams streams(hub.endpoint, stream_reports());
    std::this_thread::sleep_for(kFloodPhase);
    // Taken before the wait for the honest client, so probes during that wait do not count towards
    // the flood's worst time.
    const double flood_worst = prober.take_worst_ms();
    // What the honest client is owed arrives while the streams go on.
    const HonestClient::Tally owed = honest.finish();
    streams.stop();
    // Must come before the hub is killed: a probe still in flight would otherwise wait out its 30
    // s and be recorded as lost.
    prober.stop();
    producer.stop();
    peak.stop();
    const bool alive = ::kill(hub.pid, 0) == 0;
    hub.stop(SIGKILL);
    fs::remove_all(dir);

    // KiB to MB: an idle 20,480 and a peak of 71,680 give 50.0, under the limit of 64.
    const double above = static_cast<double>(peak.max_kib() - idle_kib) / 1024.0;
    // A channel that was never acknowledged counts as timed out too, since the absence of a
    // closing notice would prove nothing for it.
    const bool timed_out = producer.closed() || !producer.registered();
    const bool goal =
        alive && !prober.lost() && !timed_out && above < 64.0 && flood_worst < 250.0 && owed.whole();
    std::printf("%-17s idle %6.1f MB  worst probe %6.1f ms | %d streams: peak %7.1f MB (+%6.1f)  worst probe %8.1f "
                "ms (x%.1f of idle)  %ld bodies sent  live channel %s  (%ld probes%s)  %s  -> %s\n",
                "body-stream", idle_kib / 1024.0, idle_worst, kStreams, peak.max_kib() / 1024.0, above, flood_worst,
                idle_worst > 0 ? flood_worst / idle_worst : 0.0, streams.sent(),
                timed_out ? "TIMED OUT" : "kept", prober.count(), prober.lost() ? ", some UNANSWERED" : "",
                owed.text().c_str(), goal ? "goal met" : "GOAL MISSED");
    std::fflush(stdout);
    return goal;
}

} // namespace quorvane::bench
