// The broker under a heartbeat load, beside raw ZeroMQ references measured in
// the same run. Run by hand: bench_broker [--seconds N] [--only curve|plain].
//
// For CURVE, then plain (tcp loopback both):
//   idle RTT   2,000 REG_REQ -> REG_ACK and 2,000 DISC_REQ -> DISC_ACK against
//              a quorvane-hub process, beside a raw REQ -> REP round trip
//              between two processes with the same body sizes and security.
//   load       a load process opens 100 DEALER connections, registers 100
//              channels on each (10,000), beats each once, then sends every
//              channel's HEARTBEAT_REQ every 2 s spread evenly (5,000 a second)
//              with a metrics document of about 500 bytes. Once all are Ready
//              the broker's CPU share of one core is taken over --seconds
//              (default 30): utime+stime of its pid over wall time.
//   loaded RTT the same round trips while the load runs; then every channel
//              must still be Ready (CHANNEL_LIST_REQ).
//   reference  a raw ROUTER process with the same transport and security
//              receiving the same load and discarding it: its CPU share.
// Goal: the broker under 10% of one core, or at most twice the reference's
// share where the reference alone takes over 5%.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "hub_child.hpp"

namespace {

using quorvane::bench::Child;
using quorvane::bench::client_security;
using quorvane::bench::Keys;
using quorvane::bench::read_line;
using quorvane::bench::start_hub;

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kConnections = 100;
constexpr int kChannelsPerConnection = 100;
constexpr auto kHeartbeatPeriod = 2s;
constexpr int kRoundTrips = 2000;

std::string channel_name(int conn, int i) { return "bench.c" + std::to_string(conn) + "." + std::to_string(i); }

// About 500 bytes, shaped like the producer's heartbeat metrics.
json metrics_document(uint64_t n) {
    json base = json::object();
    for (const char *k : {"out_written", "out_discarded", "loop_overruns", "script_errors", "iteration_count",
                          "last_cycle_work_us", "last_slot_wait_us", "period_us", "ctrl_queue_dropped",
                          "acquire_timeouts", "write_errors", "checksum_failures", "heartbeats_sent",
                          "recv_overflow_count", "send_drop_count", "overrun_count"})
        base[k] = n;
    return {{"base", base}, {"custom", {{"temperature_k", 293.15}, {"label", "bench"}}}};
}

uint64_t cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

// CPU share of one core of `pid` over `seconds`.
double cpu_share(pid_t pid, int seconds) {
    const uint64_t t0 = cpu_ticks(pid);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const uint64_t t1 = cpu_ticks(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    return static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
}

// A raw socket server in a child: ROUTER discarding everything, or REP
// answering each request with `reply_frames`. Reports endpoint and key.
Child start_raw(zmq::socket_type type, bool curve, const std::vector<std::string> &reply_frames = {}) {
    int out[2];
    if (::pipe(out) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        zmq::context_t ctx(1);
        zmq::socket_t s(ctx, type);
        s.set(zmq::sockopt::linger, 0);
        std::string pub;
        if (curve) {
            const Keys k = Keys::make();
            s.set(zmq::sockopt::curve_server, 1);
            s.set(zmq::sockopt::curve_secretkey, k.sec);
            pub = k.pub;
        }
        s.bind("tcp://127.0.0.1:0");
        std::string ep = s.get(zmq::sockopt::last_endpoint);
        while (!ep.empty() && ep.back() == '\0') ep.pop_back();
        const std::string line = ep + " " + pub + "\n";
        (void)!::write(out[1], line.data(), line.size());
        for (;;) {
            std::vector<zmq::message_t> frames;
            if (!zmq::recv_multipart(s, std::back_inserter(frames))) continue;
            if (type == zmq::socket_type::rep) s.send(zmq::buffer(reply_frames[0]), zmq::send_flags::none);
        }
    }
    ::close(out[1]);
    const std::string line = read_line(out[0]);
    const auto sp = line.find(' ');
    return Child{pid, line.substr(0, sp), line.substr(sp + 1)};
}

// The load: registration (answers awaited only from a broker), one beat per
// channel, then the spread heartbeat stream until killed. Writes one line
// to `ready_fd` once every channel has had its first beat.
Child start_load(const std::string &endpoint, const std::string &server_key, bool await_acks) {
    int out[2];
    if (::pipe(out) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        zmq::context_t ctx(1);
        std::vector<zmq::socket_t> sockets;
        for (int c = 0; c < kConnections; ++c) {
            sockets.emplace_back(ctx, zmq::socket_type::dealer);
            sockets.back().set(zmq::sockopt::linger, 0);
            client_security(sockets.back(), server_key);
            sockets.back().connect(endpoint);
        }
        const uint64_t me = static_cast<uint64_t>(::getpid());
        auto send = [](zmq::socket_t &s, const char *type, const json &body) {
            const std::string text = body.dump();
            s.send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
            s.send(zmq::buffer(std::string_view(type)), zmq::send_flags::sndmore);
            s.send(zmq::buffer(text), zmq::send_flags::none);
        };
        for (int c = 0; c < kConnections; ++c)
            for (int i = 0; i < kChannelsPerConnection; ++i)
                send(sockets[c], "REG_REQ", {{"channel_name", channel_name(c, i)}, {"producer_pid", me}});
        if (await_acks) {
            for (int c = 0; c < kConnections; ++c)
                for (int i = 0; i < kChannelsPerConnection; ++i) {
                    std::vector<zmq::message_t> frames;
                    (void)zmq::recv_multipart(sockets[c], std::back_inserter(frames));
                }
        }
        uint64_t n = 0;
        auto beat = [&](int c, int i) {
            send(sockets[c], "HEARTBEAT_REQ",
                 {{"channel_name", channel_name(c, i)}, {"producer_pid", me}, {"metrics", metrics_document(++n)}});
        };
        for (int c = 0; c < kConnections; ++c)
            for (int i = 0; i < kChannelsPerConnection; ++i) beat(c, i);
        (void)!::write(out[1], "ready\n", 6);
        const int total = kConnections * kChannelsPerConnection;
        const auto step = std::chrono::duration_cast<Clock::duration>(kHeartbeatPeriod) / total;
        auto due = Clock::now();
        for (int k = 0;; k = (k + 1) % total) {
            due += step;
            std::this_thread::sleep_until(due);
            // Interleaved over connections so each connection's beats spread too.
            beat(k % kConnections, (k / kConnections) % kChannelsPerConnection);
        }
    }
    ::close(out[1]);
    read_line(out[0]);
    return Child{pid, endpoint, server_key};
}

// --- round trips --------------------------------------------------------------

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// DEALER round trips to the broker; `body(i)` gives the i-th request.
template <typename Body>
Percentiles broker_rtt(const std::string &endpoint, const std::string &key, const char *type, Body body,
                       std::size_t *reply_size) {
    zmq::context_t ctx(1);
    zmq::socket_t s(ctx, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    client_security(s, key);
    s.connect(endpoint);
    std::vector<double> us;
    for (int i = 0; i < kRoundTrips; ++i) {
        const std::string text = body(i).dump();
        const auto t0 = Clock::now();
        s.send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
        s.send(zmq::buffer(std::string_view(type)), zmq::send_flags::sndmore);
        s.send(zmq::buffer(text), zmq::send_flags::none);
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(s, std::back_inserter(frames));
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (reply_size && frames.size() == 3) *reply_size = frames[2].size();
    }
    return percentiles(us);
}

Percentiles raw_rtt(bool curve, std::size_t request_size, std::size_t reply_size) {
    Child rep = start_raw(zmq::socket_type::rep, curve, {std::string(reply_size, 'r')});
    zmq::context_t ctx(1);
    zmq::socket_t s(ctx, zmq::socket_type::req);
    s.set(zmq::sockopt::linger, 0);
    client_security(s, rep.pubkey);
    s.connect(rep.endpoint);
    const std::string request(request_size, 'q');
    std::vector<double> us;
    for (int i = 0; i < kRoundTrips; ++i) {
        const auto t0 = Clock::now();
        s.send(zmq::buffer(request), zmq::send_flags::none);
        zmq::message_t reply;
        (void)s.recv(reply);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    rep.stop(SIGKILL);
    return percentiles(us);
}

struct RttRow {
    Percentiles reg, disc, raw_reg, raw_disc;
};

// REG_REQ re-registers one channel (same pid and schema: replaced in place),
// so the round trips leave no channels behind to time out later.
RttRow round_trips(const Child &hub, bool curve, const std::string &ready_channel) {
    const uint64_t me = static_cast<uint64_t>(::getpid());
    std::size_t reg_reply = 0, disc_reply = 0;
    const json reg{{"channel_name", "bench.rtt"}, {"producer_pid", me}};
    const json disc{{"channel_name", ready_channel}};
    RttRow row;
    row.reg = broker_rtt(hub.endpoint, hub.pubkey, "REG_REQ", [&](int) { return reg; }, &reg_reply);
    row.disc = broker_rtt(hub.endpoint, hub.pubkey, "DISC_REQ", [&](int) { return disc; }, &disc_reply);
    // Frames "C" and the type ride along in the raw request's single frame.
    const std::size_t reg_req = reg.dump().size() + 1 + 7;
    const std::size_t disc_req = disc.dump().size() + 1 + 8;
    row.raw_reg = raw_rtt(curve, reg_req, reg_reply);
    row.raw_disc = raw_rtt(curve, disc_req, disc_reply);
    return row;
}

int ready_channels(const Child &hub) {
    zmq::context_t ctx(1);
    zmq::socket_t s(ctx, zmq::socket_type::dealer);
    s.set(zmq::sockopt::linger, 0);
    client_security(s, hub.pubkey);
    s.connect(hub.endpoint);
    s.send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
    s.send(zmq::str_buffer("CHANNEL_LIST_REQ"), zmq::send_flags::sndmore);
    s.send(zmq::str_buffer("{}"), zmq::send_flags::none);
    std::vector<zmq::message_t> frames;
    (void)zmq::recv_multipart(s, std::back_inserter(frames));
    int ready = 0;
    const json list = json::parse(frames.at(2).to_string_view());
    for (const json &ch : list["channels"])
        if (ch.value("status", "") == "Ready" && ch.value("name", "").rfind("bench.c", 0) == 0) ++ready;
    return ready;
}

void print_rtt(const char *label, const Percentiles &ours, const Percentiles &raw) {
    std::printf("  %-26s p50 %7.1f us  p99 %7.1f us   raw REQ/REP p50 %6.1f p99 %6.1f   ratio p50 %.2f p99 %.2f\n",
                label, ours.p50, ours.p99, raw.p50, raw.p99, ours.p50 / raw.p50, ours.p99 / raw.p99);
}

void run_mode(bool curve, int seconds) {
    const char *name = curve ? "CURVE" : "plain";
    const fs::path dir = fs::temp_directory_path() / ("bench_broker_" + std::to_string(::getpid()) + "_" + name);
    Child hub = start_hub(dir, curve);
    std::printf("%s (tcp loopback)\n", name);

    // A channel to discover, made Ready before the idle round trips.
    {
        zmq::context_t ctx(1);
        zmq::socket_t s(ctx, zmq::socket_type::dealer);
        s.set(zmq::sockopt::linger, 0);
        client_security(s, hub.pubkey);
        s.connect(hub.endpoint);
        const std::string reg = json{{"channel_name", "bench.idle"}, {"producer_pid", ::getpid()}}.dump();
        zmq::send_multipart(s, std::vector<zmq::const_buffer>{zmq::str_buffer("C"), zmq::str_buffer("REG_REQ"),
                                                              zmq::buffer(reg)});
        std::vector<zmq::message_t> ack;
        (void)zmq::recv_multipart(s, std::back_inserter(ack));
        zmq::send_multipart(s, std::vector<zmq::const_buffer>{zmq::str_buffer("C"), zmq::str_buffer("HEARTBEAT_REQ"),
                                                              zmq::buffer(reg)});
        std::this_thread::sleep_for(200ms);
    }
    const RttRow idle = round_trips(hub, curve, "bench.idle");
    print_rtt("idle REG_REQ->REG_ACK", idle.reg, idle.raw_reg);
    print_rtt("idle DISC_REQ->DISC_ACK", idle.disc, idle.raw_disc);

    Child load = start_load(hub.endpoint, hub.pubkey, true);
    std::this_thread::sleep_for(3s); // every channel beaten once more
    const int ready_before = ready_channels(hub);
    const double broker_cpu = cpu_share(hub.pid, seconds);
    const RttRow loaded = round_trips(hub, curve, "bench.c0.0");
    const int ready_after = ready_channels(hub);
    load.stop(SIGKILL);
    hub.stop();
    fs::remove_all(dir);

    Child router = start_raw(zmq::socket_type::router, curve);
    Child ref_load = start_load(router.endpoint, router.pubkey, false);
    std::this_thread::sleep_for(3s);
    const double ref_cpu = cpu_share(router.pid, seconds);
    ref_load.stop(SIGKILL);
    router.stop(SIGKILL);

    print_rtt("loaded REG_REQ->REG_ACK", loaded.reg, loaded.raw_reg);
    print_rtt("loaded DISC_REQ->DISC_ACK", loaded.disc, loaded.raw_disc);
    const bool goal = broker_cpu < 0.10 || (ref_cpu > 0.05 && broker_cpu <= 2 * ref_cpu);
    std::printf("  heartbeat load 5,000/s, %d s: broker %.1f%% of a core, raw ROUTER %.1f%%, ratio %.2f -> %s\n",
                seconds, broker_cpu * 100, ref_cpu * 100, broker_cpu / ref_cpu, goal ? "goal met" : "GOAL MISSED");
    std::printf("  channels Ready: %d before, %d after (of %d)\n\n", ready_before, ready_after,
                kConnections * kChannelsPerConnection);
}

} // namespace

int main(int argc, char **argv) {
    int seconds = 30;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_broker [--seconds N] [--only curve|plain]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (only.empty() || only == "curve") run_mode(true, seconds);
    if (only.empty() || only == "plain") run_mode(false, seconds);
    return 0;
}
