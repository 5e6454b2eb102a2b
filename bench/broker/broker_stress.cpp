// The broker under hostile and careless clients: memory and the answers of
// other clients. Run by hand: bench_broker_stress [--only <flood>].
//
// Each flood runs against a fresh quorvane-hub (plain tcp loopback). The
// hub's RSS is read once it answers (idle) and once the flood's set-up is
// done (base); during the flood a second client sends a probe (a request of
// an unknown type, answered with ERROR) every 10 ms and the hub's peak RSS is
// taken from VmHWM, reset just before the flood (and sampled every 10 ms
// where the reset is not allowed). Floods:
//   metrics-unread   1,000 channels with 16 KB heartbeat metrics; one client
//                    sends 30 METRICS_REQ and never reads
//   list-unread      20,000 channels; one client sends 1,000 CHANNEL_LIST_REQ
//                    and never reads
//   broadcast-unread one channel with 1,000 consumers that never read; two
//                    CHANNEL_BROADCAST_REQ of 1 MB
//   beat-metrics     40 channels beat with 1 MB metrics, then deregister
//   reg-metadata     100 REG_REQ with 1 MB metadata
//   big-registry     50,000 channels (shared memory named, segments absent);
//                    CHANNEL_LIST_REQ, SHM_BLOCK_QUERY_REQ and METRICS_REQ,
//                    each answered and read, three rounds
//   many-unread      20,000 channels; 300 connections each send three
//                    CHANNEL_LIST_REQ and never read
//   ask-and-leave    20,000 channels; 300 connections each send three
//                    CHANNEL_LIST_REQ and close at once; then an honest
//                    CHANNEL_LIST_REQ, timed beside the same request on the idle hub
//   ask-slow-link    one client reads through a 64 KB/s link and sends DISC_REQ
//                    for an unknown channel as fast as it can, 30 s; then its
//                    link is sped up and what it was owed is counted
//   broadcast-slow   one consumer reads through a 64 KB/s link while another
//                    role broadcasts 900 KB to its channel every 250 ms, 30 s;
//                    then its link is sped up and its channel withdrawn
//   body-stream      16 connections stream ~975 KB reports (body_stream_flood.hpp)
//   registrations    8 connections each pipeline 3,000 REG_REQ with 16 KB
//                    metadata, 500 in flight, never a heartbeat (the registry's
//                    bounds refuse what is past them)
//   disc-unread-1000 one channel with 16 KB metadata; 1,000 connections that
//                    never read each send 150 DISC_REQ for it (goal: peak
//                    under 256 MB above idle)
//   takeover-churn   one connection at a time (each closed once the next is
//                    made): 20,000 taking over four routing ids in turn, each
//                    leaving 30 DISC_REQ answers unread; then 20,000 without a
//                    routing id that each send one DISC_REQ and leave. Prints
//                    the hub's descriptors after each half and 5 s later, its
//                    refusal lines, and whether a fresh client is served
// Beside each flood an honest client (honest_client.hpp) is owed replies,
// broadcasts and a closing notice; the line shows what it received of them.
// Goal per flood: peak RSS under 64 MB above idle, worst probe under 100 ms
// (250 ms for body-stream), the honest client's due received whole (a
// "Hub busy" answer to a list query whose turn came at the hub's reply bound
// is the reply owed there; any other ERROR misses the goal)
// (on a quiet machine; under load, the ratio to the idle hub's worst probe,
// measured in the same run before the flood, is the figure to read).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "body_stream_flood.hpp"
#include "honest_client.hpp"
#include "hub_child.hpp"
#include "support/body_streams.hpp"
#include "support/rate_relay.hpp"

namespace {

using nlohmann::json;
using quorvane::bench::Child;
using quorvane::bench::status_kib;
using quorvane::bench::start_hub;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- the hub's memory -------------------------------------------------------------

// Peak RSS from now on: VmHWM after a reset ("5" to clear_refs), and the
// largest VmRSS seen by a 10 ms sampler where the reset is refused.
class PeakRss {
public:
    explicit PeakRss(pid_t pid) : pid_(pid) {
        std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
        clear << "5";
        clear.flush();
        hwm_reset_ = static_cast<bool>(clear);
        sampler_ = std::thread([this] {
            while (!stop_.load()) {
                max_ = std::max(max_.load(), status_kib(pid_, "VmRSS:"));
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~PeakRss() { stop(); }
    long stop() {
        if (sampler_.joinable()) {
            stop_.store(true);
            sampler_.join();
        }
        const long hwm = hwm_reset_ ? status_kib(pid_, "VmHWM:") : 0;
        return std::max(hwm, max_.load());
    }

private:
    pid_t pid_;
    bool hwm_reset_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<long> max_{0};
    std::thread sampler_;
};

// --- clients ------------------------------------------------------------------------

class Dealer {
public:
    Dealer(zmq::context_t &ctx, const std::string &endpoint, bool reads = true) : s_(ctx, zmq::socket_type::dealer) {
        s_.set(zmq::sockopt::linger, 0);
        if (!reads) {
            // A client that never reads: nothing piles up on its side.
            s_.set(zmq::sockopt::rcvhwm, 1);
            s_.set(zmq::sockopt::rcvbuf, 4096);
        }
        s_.connect(endpoint);
    }
    void send(std::string_view type, const std::string &body) {
        s_.send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
        s_.send(zmq::buffer(type), zmq::send_flags::sndmore);
        s_.send(zmq::buffer(body), zmq::send_flags::none);
    }
    void send(std::string_view type, const json &body) { send(type, body.dump()); }
    void send(std::string_view type, const char *body) { send(type, std::string(body)); }
    // The next reply's body; empty after `timeout`.
    std::string recv(std::chrono::milliseconds timeout = 60s) {
        zmq::pollitem_t item{s_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) <= 0) return {};
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(s_, std::back_inserter(frames));
        return frames.size() == 3 ? frames[2].to_string() : std::string("?");
    }

private:
    zmq::socket_t s_;
};

// A probe every 10 ms from a client of its own; the worst round trip.
class Prober {
public:
    explicit Prober(const std::string &endpoint) {
        thread_ = std::thread([this, endpoint] {
            zmq::context_t ctx(1);
            Dealer d(ctx, endpoint);
            while (!stop_.load()) {
                const auto t0 = Clock::now();
                d.send("PROBE_REQ", R"({"correlation_id":"p"})");
                if (d.recv(30s).empty()) lost_.store(true);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                worst_.store(std::max(worst_.load(), ms));
                ++count_;
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~Prober() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
    }
    double worst_ms() const { return worst_.load(); }
    long count() const { return count_.load(); }
    bool lost() const { return lost_.load(); }

private:
    std::atomic<bool> stop_{false}, lost_{false};
    std::atomic<double> worst_{0};
    std::atomic<long> count_{0};
    std::thread thread_;
};

json reg(const std::string &channel, json extra = json::object()) {
    json body{{"channel_name", channel}, {"producer_pid", static_cast<uint64_t>(::getpid())}};
    body.update(extra);
    return body;
}

// `n` channels "<prefix><i>" from one connection, every answer read.
void register_channels(Dealer &d, const std::string &prefix, int n, const json &extra = json::object()) {
    constexpr int kWindow = 500;
    int answered = 0;
    for (int i = 0; i < n; ++i) {
        d.send("REG_REQ", reg(prefix + std::to_string(i), extra));
        if (i - answered >= kWindow && !d.recv().empty()) ++answered;
    }
    while (answered < n && !d.recv().empty()) ++answered;
}

// Waits until the hub has taken everything sent before (its answers come in order).
void settle(Dealer &d) {
    d.send("PROBE_REQ", R"({"correlation_id":"settle"})");
    while (d.recv(120s).find("settle") == std::string::npos) {
    }
}

uint64_t cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    uint64_t ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stoull(field);
    return ticks;
}

// Until the hub has used under 5% of a core for a second (at most 3 minutes):
// the work a flood queued is done.
void wait_quiet(pid_t pid) {
    const long per_second = ::sysconf(_SC_CLK_TCK);
    const auto limit = Clock::now() + 180s;
    uint64_t last = cpu_ticks(pid);
    while (Clock::now() < limit) {
        std::this_thread::sleep_for(1s);
        const uint64_t now = cpu_ticks(pid);
        if (static_cast<long>(now - last) * 20 < per_second) return;
        last = now;
    }
}

// --- floods -------------------------------------------------------------------------

struct Flood {
    const char *name;
    std::function<void(zmq::context_t &, const Child &)> setup;
    std::function<void(zmq::context_t &, const Child &)> run;
    double peak_goal_mb = 64.0; // above idle
};

std::string text_of(std::size_t n, char c = 'x') { return std::string(n, c); }

void ask_through_slow_link(zmq::context_t &ctx, const Child &hub);
void churn_with_takeovers(zmq::context_t &ctx, const Child &hub);
void broadcast_to_slow_consumer(zmq::context_t &ctx, const Child &hub);
void flood_registrations(zmq::context_t &ctx, const Child &hub);

std::vector<Flood> floods() {
    std::vector<Flood> f;
    f.push_back({"metrics-unread",
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer d(ctx, ep);
                     register_channels(d, "m.", 1000);
                     const json metrics{{"custom", {{"s", text_of(16'000)}}}};
                     for (int i = 0; i < 1000; ++i)
                         d.send("HEARTBEAT_REQ", json{{"channel_name", "m." + std::to_string(i)}, {"metrics", metrics}});
                     settle(d);
                 },
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer hostile(ctx, ep, false), d(ctx, ep);
                     for (int i = 0; i < 30; ++i) hostile.send("METRICS_REQ", json::object());
                     wait_quiet(hub.pid);
                     settle(d);
                 }});
    f.push_back({"list-unread",
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer d(ctx, ep);
                     register_channels(d, "l.", 20'000);
                 },
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer hostile(ctx, ep, false), d(ctx, ep);
                     for (int i = 0; i < 1000; ++i) hostile.send("CHANNEL_LIST_REQ", json::object());
                     wait_quiet(hub.pid);
                     settle(d);
                 }});
    f.push_back({"broadcast-unread",
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer d(ctx, ep);
                     register_channels(d, "b.", 1);
                 },
                 [](zmq::context_t &, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     // Four contexts: a context holds at most 1,023 sockets.
                     std::vector<std::unique_ptr<zmq::context_t>> contexts;
                     std::vector<std::unique_ptr<Dealer>> consumers;
                     for (int i = 0; i < 1000; ++i) {
                         if (i % 250 == 0) contexts.push_back(std::make_unique<zmq::context_t>(1));
                         consumers.push_back(std::make_unique<Dealer>(*contexts.back(), ep, false));
                         consumers.back()->send("CONSUMER_REG_REQ", json{{"channel_name", "b.0"}, {"consumer_pid", 1}});
                     }
                     std::this_thread::sleep_for(2s);
                     Dealer sender(*contexts.front(), ep);
                     for (int i = 0; i < 2; ++i)
                         sender.send("CHANNEL_BROADCAST_REQ",
                                     json{{"target_channel", "b.0"}, {"message", text_of(1'000'000)}});
                     wait_quiet(hub.pid);
                     settle(sender);
                 }});
    f.push_back({"beat-metrics", nullptr,
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer d(ctx, ep);
                     register_channels(d, "h.", 40);
                     const json metrics{{"custom", {{"s", text_of(1'000'000)}}}};
                     for (int i = 0; i < 40; ++i)
                         d.send("HEARTBEAT_REQ", json{{"channel_name", "h." + std::to_string(i)}, {"metrics", metrics}});
                     for (int i = 0; i < 40; ++i)
                         d.send("DEREG_REQ", json{{"channel_name", "h." + std::to_string(i)},
                                                  {"producer_pid", static_cast<uint64_t>(::getpid())}});
                     settle(d);
                 }});
    f.push_back({"reg-metadata", nullptr,
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer d(ctx, ep);
                     const json metadata{{"s", text_of(1'000'000)}};
                     for (int i = 0; i < 100; ++i)
                         d.send("REG_REQ", reg("r." + std::to_string(i), {{"metadata", metadata}}));
                     settle(d);
                 }});
    f.push_back({"big-registry",
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer d(ctx, ep);
                     register_channels(d, "g.", 50'000,
                                       {{"has_shared_memory", true}, {"shm_name", "qv_bench_stress_absent"}});
                 },
                 [](zmq::context_t &ctx, const Child &hub) {
                     const std::string &ep = hub.endpoint;
                     Dealer d(ctx, ep);
                     for (int round = 0; round < 3; ++round)
                         for (const char *type : {"CHANNEL_LIST_REQ", "SHM_BLOCK_QUERY_REQ", "METRICS_REQ"}) {
                             d.send(type, json::object());
                             if (d.recv(120s).empty()) std::printf("    %s unanswered\n", type);
                         }
                 }});
    f.push_back({"many-unread",
                 [](zmq::context_t &ctx, const Child &hub) {
                     Dealer d(ctx, hub.endpoint);
                     register_channels(d, "u.", 20'000);
                 },
                 [](zmq::context_t &ctx, const Child &hub) {
                     std::vector<std::unique_ptr<Dealer>> hostile;
                     for (int i = 0; i < 300; ++i) {
                         hostile.push_back(std::make_unique<Dealer>(ctx, hub.endpoint, false));
                         for (int q = 0; q < 3; ++q) hostile.back()->send("CHANNEL_LIST_REQ", json::object());
                     }
                     wait_quiet(hub.pid);
                     Dealer d(ctx, hub.endpoint);
                     settle(d);
                 }});
    f.push_back({"ask-and-leave",
                 [](zmq::context_t &ctx, const Child &hub) {
                     Dealer d(ctx, hub.endpoint);
                     register_channels(d, "a.", 20'000);
                 },
                 [](zmq::context_t &, const Child &hub) {
                     const auto honest_ms = [&hub] {
                         zmq::context_t own(1);
                         Dealer d(own, hub.endpoint);
                         const auto t0 = Clock::now();
                         d.send("CHANNEL_LIST_REQ", json::object());
                         const bool answered = d.recv(120s).size() > 1000;
                         const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                         return answered ? ms : -1.0;
                     };
                     const double idle_ms = honest_ms();
                     {
                         zmq::context_t leavers_ctx(1);
                         std::vector<std::unique_ptr<zmq::socket_t>> leavers;
                         for (int i = 0; i < 300; ++i) {
                             leavers.push_back(std::make_unique<zmq::socket_t>(leavers_ctx, zmq::socket_type::dealer));
                             leavers.back()->set(zmq::sockopt::linger, 2000);
                             leavers.back()->connect(hub.endpoint);
                             for (int q = 0; q < 3; ++q) {
                                 leavers.back()->send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
                                 leavers.back()->send(zmq::str_buffer("CHANNEL_LIST_REQ"), zmq::send_flags::sndmore);
                                 leavers.back()->send(zmq::str_buffer("{}"), zmq::send_flags::none);
                             }
                         }
                     } // all closed at once
                     const double flood_ms = honest_ms();
                     std::printf("    honest CHANNEL_LIST_REQ: idle %.1f ms, after the leavers %.1f ms%s\n", idle_ms,
                                 flood_ms, flood_ms < 0 ? " (UNANSWERED)" : "");
                     wait_quiet(hub.pid);
                 }});
    f.push_back({"disc-unread-1000",
                 [](zmq::context_t &ctx, const Child &hub) {
                     Dealer d(ctx, hub.endpoint);
                     d.send("REG_REQ", reg("d.0", {{"metadata", {{"s", text_of(16'000)}}}}));
                     d.recv();
                     // Discovered from its first beat on.
                     d.send("HEARTBEAT_REQ", json{{"channel_name", "d.0"}});
                     settle(d);
                 },
                 [](zmq::context_t &, const Child &hub) {
                     const std::string request = R"({"channel_name":"d.0","correlation_id":"q"})";
                     // Four contexts: a context holds at most 1,023 sockets.
                     std::vector<std::unique_ptr<zmq::context_t>> contexts;
                     std::vector<std::unique_ptr<zmq::socket_t>> askers;
                     for (int i = 0; i < 1000; ++i) {
                         if (i % 250 == 0) contexts.push_back(std::make_unique<zmq::context_t>(1));
                         auto &s = askers.emplace_back(
                             std::make_unique<zmq::socket_t>(*contexts.back(), zmq::socket_type::dealer));
                         s->set(zmq::sockopt::linger, 0);
                         s->set(zmq::sockopt::rcvhwm, 1);
                         s->set(zmq::sockopt::rcvbuf, 4096);
                         s->connect(hub.endpoint);
                         quorvane::test::send_disc_burst(*s, request, 150);
                     }
                     // Past the hub's idle time at its bound, then until it is quiet.
                     std::this_thread::sleep_for(5s);
                     wait_quiet(hub.pid);
                 },
                 256.0});
    f.push_back({"takeover-churn", nullptr, [](zmq::context_t &ctx, const Child &hub) { churn_with_takeovers(ctx, hub); }});
    f.push_back({"ask-slow-link", nullptr, [](zmq::context_t &ctx, const Child &hub) { ask_through_slow_link(ctx, hub); }});
    f.push_back({"broadcast-slow", nullptr,
                 [](zmq::context_t &ctx, const Child &hub) { broadcast_to_slow_consumer(ctx, hub); }});
    f.push_back({"registrations", nullptr, [](zmq::context_t &ctx, const Child &hub) { flood_registrations(ctx, hub); }});
    return f;
}

// The count a "dropped" ERROR states, or -1.
long dropped_count(const std::string &type, const std::string &body, const char *prefix) {
    if (type != "ERROR") return -1;
    const json j = json::parse(body, nullptr, false);
    const std::string message = j.is_object() ? j.value("message", "") : "";
    if (message.rfind(prefix, 0) != 0) return -1;
    return std::atol(message.c_str() + std::strlen(prefix));
}

// {type, body} of the next message, or empty type after `timeout`.
std::pair<std::string, std::string> next_message(zmq::socket_t &s, std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) return {};
    std::vector<zmq::message_t> frames;
    (void)zmq::recv_multipart(s, std::back_inserter(frames));
    if (frames.size() != 3) return {"?", ""};
    return {frames[1].to_string(), frames[2].to_string()};
}

std::size_t descriptors_of(pid_t pid) {
    std::error_code ec;
    const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

// Lines of the hub's log that contain `text`, and the last of them.
std::pair<long, std::string> log_lines_with(const Child &hub, const std::string &text) {
    std::ifstream in(hub.log);
    long count = 0;
    std::string line, last;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) {
            ++count;
            last = line;
        }
    return {count, last};
}

void churn_with_takeovers(zmq::context_t &, const Child &hub) {
    constexpr int kConnections = 20'000;
    // Room past the 1,023 sockets a context holds by default, for closed
    // sockets its reaper has not freed yet.
    zmq::context_t ctx;
    ctx.set(zmq::ctxopt::max_sockets, 8192);
    const std::string request = R"({"channel_name":"none","correlation_id":"c"})";
    const std::size_t start = descriptors_of(hub.pid);
    const auto churn = [&](bool takeover) {
        std::unique_ptr<zmq::socket_t> previous;
        for (int i = 0; i < kConnections; ++i) {
            // Closed sockets are freed by the context's reaper thread: it
            // may fall behind, and each socket holds two descriptors.
            if (i % 100 == 0)
                while (descriptors_of(::getpid()) > 4096) std::this_thread::sleep_for(1ms);
            auto next = std::make_unique<zmq::socket_t>(ctx, zmq::socket_type::dealer);
            next->set(zmq::sockopt::linger, takeover ? 0 : 1000);
            if (takeover) next->set(zmq::sockopt::routing_id, "churn-" + std::to_string(i % 4));
            next->connect(hub.endpoint);
            quorvane::test::send_disc_burst(*next, request, takeover ? 30 : 1);
            previous = std::move(next); // the one before is closed now
        }
    };
    const auto t0 = Clock::now();
    churn(true);
    const std::size_t after_takeovers = descriptors_of(hub.pid);
    const double takeover_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(5s);
    const std::size_t takeovers_settled = descriptors_of(hub.pid);
    churn(false);
    const std::size_t after_plain = descriptors_of(hub.pid);
    std::this_thread::sleep_for(5s);
    const std::size_t settled = descriptors_of(hub.pid);
    zmq::context_t own(1);
    Dealer fresh(own, hub.endpoint);
    fresh.send("PROBE_REQ", R"({"correlation_id":"fresh"})");
    const std::string answer = fresh.recv(30s);
    const char *verdict = answer.empty() ? "UNANSWERED"
                          : answer.find("max_connections") != std::string::npos ? "REFUSED"
                                                                                : "served";
    const auto [bursts, last] = log_lines_with(hub, "refusing new connections");
    std::printf("    takeover churn: hub descriptors %zu at start, %zu after %d takeovers (%.1f s), %zu 5 s later, %zu "
                "after %d plain connections, %zu 5 s later; %ld refusal bursts logged%s%s; a fresh client %s\n",
                start, after_takeovers, kConnections, takeover_s, takeovers_settled, after_plain, kConnections, settled,
                bursts,
                bursts ? ", the last: " : "", bursts ? last.c_str() : "", verdict);
}

constexpr std::size_t kSlowLink = 64'000;
constexpr std::size_t kFastLink = 200'000'000;

void ask_through_slow_link(zmq::context_t &ctx, const Child &hub) {
    quorvane::test::RateRelay link(hub.endpoint, kSlowLink);
    zmq::socket_t asker(ctx, zmq::socket_type::dealer);
    asker.set(zmq::sockopt::linger, 0);
    asker.connect(link.endpoint());
    const std::string request = R"({"channel_name":"nowhere","correlation_id":"q"})";
    long sent = 0, answered = 0, told = 0;
    const auto take = [&](std::chrono::milliseconds wait) {
        const auto [type, body] = next_message(asker, wait);
        if (type.empty()) return false;
        const long n = dropped_count(type, body, "This client asked faster than it read its answers: ");
        if (n >= 0)
            told += n;
        else
            ++answered;
        return true;
    };
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
        sent += quorvane::test::send_disc_burst(asker, request, 200);
        while (take(0ms)) {
        }
        std::this_thread::sleep_for(1ms);
    }
    link.set_rate(kFastLink);
    const auto drain_end = Clock::now() + 120s;
    while (answered + told < sent && Clock::now() < drain_end) take(100ms);
    std::printf("    slow asker: %ld requests, %ld answered, %ld dropped and counted (owed %ld, accounted %ld)\n", sent,
                answered, told, sent, answered + told);
}

void broadcast_to_slow_consumer(zmq::context_t &ctx, const Child &hub) {
    // The channel's producer reads its copies of the broadcasts as they come.
    Dealer producer(ctx, hub.endpoint);
    register_channels(producer, "s.", 1);
    quorvane::test::RateRelay link(hub.endpoint, kSlowLink);
    std::atomic<long> broadcasts{0}, told{0}, closing{0};
    std::atomic<bool> stop{false};
    zmq::socket_t consumer(ctx, zmq::socket_type::dealer);
    consumer.set(zmq::sockopt::linger, 0);
    consumer.connect(link.endpoint());
    consumer.send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
    consumer.send(zmq::str_buffer("CONSUMER_REG_REQ"), zmq::send_flags::sndmore);
    consumer.send(zmq::str_buffer(R"({"channel_name":"s.0","consumer_pid":1})"), zmq::send_flags::none);
    if (next_message(consumer, 30s).first != "CONSUMER_REG_ACK") std::printf("    slow consumer not registered\n");
    std::thread reader([&] {
        while (!stop.load()) {
            const auto [type, body] = next_message(consumer, 20ms);
            if (type == "CHANNEL_BROADCAST_NOTIFY") ++broadcasts;
            if (type == "CHANNEL_CLOSING_NOTIFY") ++closing;
            const long n = std::max(dropped_count(type, body, "This client did not read its messages: "),
                                    dropped_count(type, body, "This client fell behind by "));
            if (n > 0) told += n;
        }
    });
    Dealer sender(ctx, hub.endpoint);
    const std::string data(900'000, 'p');
    long sent = 0;
    auto tick = Clock::now();
    const auto end = tick + 30s;
    while (Clock::now() < end) {
        sender.send("CHANNEL_BROADCAST_REQ",
                    json{{"target_channel", "s.0"}, {"message", "b" + std::to_string(sent)}, {"data", data}});
        ++sent;
        producer.send("HEARTBEAT_REQ", json{{"channel_name", "s.0"}});
        tick += 250ms;
        while (Clock::now() < tick) producer.recv(5ms);
    }
    link.set_rate(kFastLink);
    const auto drain_end = Clock::now() + 60s;
    while (broadcasts.load() + told.load() < sent && Clock::now() < drain_end) std::this_thread::sleep_for(10ms);
    producer.send("DEREG_REQ", json{{"channel_name", "s.0"}, {"producer_pid", static_cast<uint64_t>(::getpid())}});
    const auto closing_end = Clock::now() + 30s;
    while (closing.load() == 0 && Clock::now() < closing_end) producer.recv(10ms);
    stop.store(true);
    reader.join();
    std::printf("    slow consumer: %ld broadcasts of 900 KB sent, %ld received, %ld dropped and told (owed %ld, "
                "accounted %ld), closing notice %s\n",
                sent, broadcasts.load(), told.load(), sent, broadcasts.load() + told.load(),
                closing.load() != 0 ? "received" : "MISSING");
}

void flood_registrations(zmq::context_t &ctx, const Child &hub) {
    constexpr int kConnections = 8, kEach = 3000, kWindow = 500;
    const json metadata{{"pad", text_of(16'000, 'm')}};
    std::atomic<long> acked{0}, refused{0}, lost{0};
    std::vector<std::thread> floods;
    for (int c = 0; c < kConnections; ++c) {
        floods.emplace_back([&, c] {
            Dealer d(ctx, hub.endpoint);
            const auto take = [&] {
                const std::string body = d.recv();
                if (body.empty()) ++lost;
                else if (body.find("not registered: the hub registers at most") != std::string::npos) ++refused;
                else ++acked;
            };
            for (int i = 0; i < kEach; ++i) {
                d.send("REG_REQ", reg("r" + std::to_string(c) + "." + std::to_string(i), {{"metadata", metadata}}));
                if (i >= kWindow) take();
            }
            for (int i = 0; i < std::min(kEach, kWindow); ++i) take();
        });
    }
    for (std::thread &t : floods) t.join();
    std::printf("    registrations: %d sent, %ld registered, %ld refused at a bound, %ld unanswered\n",
                kConnections * kEach, acked.load(), refused.load(), lost.load());
}

// The worst of a second of probes on the idle hub.
double idle_worst_probe(const std::string &endpoint) {
    Prober prober(endpoint);
    std::this_thread::sleep_for(1s);
    prober.stop();
    return prober.worst_ms();
}

void run_flood(const Flood &flood) {
    const fs::path dir = fs::temp_directory_path() / ("bench_broker_stress_" + std::to_string(::getpid()));
    Child hub = start_hub(dir, false);
    zmq::context_t ctx(1);
    {
        Dealer d(ctx, hub.endpoint);
        settle(d);
    }
    const long idle = status_kib(hub.pid, "VmRSS:");
    if (flood.setup) flood.setup(ctx, hub);
    const long base = status_kib(hub.pid, "VmRSS:");
    const double idle_probe = idle_worst_probe(hub.endpoint);
    PeakRss peak(hub.pid);
    Prober prober(hub.endpoint);
    quorvane::bench::HonestClient honest(hub.endpoint);
    const auto t0 = Clock::now();
    flood.run(ctx, hub);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const quorvane::bench::HonestClient::Tally owed = honest.finish();
    prober.stop();
    const long top = std::max(peak.stop(), base);
    const long after = status_kib(hub.pid, "VmRSS:");
    const bool alive = ::kill(hub.pid, 0) == 0;
    hub.stop(SIGKILL);
    fs::remove_all(dir);

    const double above = static_cast<double>(top - idle) / 1024.0;
    const bool goal =
        alive && !prober.lost() && above < flood.peak_goal_mb && prober.worst_ms() < 100.0 && owed.whole();
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("%-17s idle %6.1f MB  after set-up %6.1f MB  peak %7.1f MB (+%7.1f)  after %7.1f MB  "
                "worst probe %8.1f ms (idle %.1f ms, x%.1f; %ld probes%s, %.1f s)  %s  load %s  -> %s\n",
                flood.name, idle / 1024.0, base / 1024.0, top / 1024.0, above, after / 1024.0, prober.worst_ms(),
                idle_probe, idle_probe > 0 ? prober.worst_ms() / idle_probe : 0.0, prober.count(),
                prober.lost() ? ", some UNANSWERED" : "", seconds, owed.text().c_str(), load.substr(0, 14).c_str(),
                goal ? "goal met" : "GOAL MISSED");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_broker_stress [--only <flood>]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // A thousand connections need more than the 1,024 descriptors a process starts with.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::printf("goal: peak RSS under 64 MB above idle (disc-unread-1000: 256 MB), worst probe under 100 ms, the honest client's due all received\n");
    for (const Flood &flood : floods())
        if (only.empty() || only == flood.name) run_flood(flood);
    if (only.empty() || only == "body-stream") quorvane::bench::run_body_stream_flood();
    return 0;
}
