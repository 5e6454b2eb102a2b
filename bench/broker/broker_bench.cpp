// The broker under a heartbeat load, beside raw ZeroMQ references measured in
// the same run. Run by hand:
//   bench_broker [--seconds N] [--rounds R] [--channels N[,N...]] [--only curve|plain] [--no-rtt]
//
// For CURVE, then plain (tcp loopback both), and for each channel count
// (default 10,000 and 50,000):
//   load       a load process opens 100 DEALER connections, registers the
//              channels spread over them, beats each once, then sends every
//              channel's HEARTBEAT_REQ every 2 s spread evenly (channels / 2
//              a second) with a metrics document of about 500 bytes.
//   broker     a quorvane-hub under that load, once every channel is Ready:
//              its CPU share of one core over --seconds (default 20),
//              utime+stime of its pid over wall time; then its VmRSS, and
//              how many channels are still Ready (CHANNEL_LIST_REQ).
//   reference  a raw ROUTER process with the same transport and security
//              receiving the same load and discarding it: its CPU share.
// The server under test (hub or raw ROUTER) runs on the last two cores
// allowed, the load and the measuring client on the others. Each round runs
// the hub, then the reference; the ratio is taken per round and the table
// shows the median over --rounds (default 3).
//   idle/loaded RTT (first round of each count, unless --no-rtt): 2,000
//              REG_REQ -> REG_ACK and 2,000 DISC_REQ -> DISC_ACK, idle and
//              under the load, beside a raw REQ -> REP round trip between
//              two processes with the same body sizes and security.
// Goals: broker CPU / raw ROUTER CPU <= 2 with every channel Ready; hub RSS
// at 50,000 channels <= 150 MB.
#include <sched.h>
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
Child start_raw(zmq::socket_type type, bool curve, const std::vector<std::string> &reply_frames = {},
                const cpu_set_t *cpus = nullptr) {
    int out[2];
    if (::pipe(out) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (cpus != nullptr && ::sched_setaffinity(0, sizeof *cpus, cpus) != 0) ::_exit(126);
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
    return Child{pid, line.substr(0, sp), line.substr(sp + 1), {}};
}

// The load: registration (answers awaited only from a broker), one beat per
// channel, then the spread heartbeat stream until killed. Writes one line
// to `ready_fd` once every channel has had its first beat.
Child start_load(const std::string &endpoint, const std::string &server_key, bool await_acks, int channels,
                 const cpu_set_t &cpus) {
    int out[2];
    if (::pipe(out) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
        const int per_connection = channels / kConnections;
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
        // In windows of 100 per connection: the answers are read before the
        // next window, so no connection's queue overflows.
        for (int first = 0; first < per_connection; first += 100) {
            const int last = std::min(per_connection, first + 100);
            for (int c = 0; c < kConnections; ++c)
                for (int i = first; i < last; ++i)
                    send(sockets[c], "REG_REQ", {{"channel_name", channel_name(c, i)}, {"producer_pid", me}});
            if (!await_acks) continue;
            for (int c = 0; c < kConnections; ++c)
                for (int i = first; i < last; ++i) {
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
            for (int i = 0; i < per_connection; ++i) beat(c, i);
        (void)!::write(out[1], "ready\n", 6);
        const int total = kConnections * per_connection;
        const auto step = std::chrono::duration_cast<Clock::duration>(kHeartbeatPeriod) / total;
        auto due = Clock::now();
        for (int k = 0;; k = (k + 1) % total) {
            due += step;
            std::this_thread::sleep_until(due);
            // Interleaved over connections so each connection's beats spread too.
            beat(k % kConnections, (k / kConnections) % per_connection);
        }
    }
    ::close(out[1]);
    read_line(out[0]);
    return Child{pid, endpoint, server_key, {}};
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
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(60'000)) <= 0) return -1;
    std::vector<zmq::message_t> frames;
    (void)zmq::recv_multipart(s, std::back_inserter(frames));
    int ready = 0;
    const json list = json::parse(frames.at(2).to_string_view());
    for (const json &ch : list["channels"])
        if (ch.value("status", "") == "Ready" && ch.value("name", "").rfind("bench.c", 0) == 0) ++ready;
    return ready;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void print_rtt(const char *label, const Percentiles &ours, const Percentiles &raw) {
    std::printf("  %-26s p50 %7.1f us  p99 %7.1f us   raw REQ/REP p50 %6.1f p99 %6.1f   ratio p50 %.2f p99 %.2f\n",
                label, ours.p50, ours.p99, raw.p50, raw.p99, ours.p50 / raw.p50, ours.p99 / raw.p99);
}

struct Options {
    int seconds = 20;
    int rounds = 3;
    bool rtt = true;
    std::vector<int> channels{10'000, 50'000};
};

struct Cores {
    cpu_set_t server; // the hub or the raw ROUTER
    cpu_set_t load;   // the load and this process
};

// The last two cores allowed for the server, the others for the rest.
Cores split_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    Cores cores;
    CPU_ZERO(&cores.server);
    CPU_ZERO(&cores.load);
    if (cpus.size() < 4) {
        std::fprintf(stderr, "bench_broker needs 4 cores, has %zu\n", cpus.size());
        std::exit(2);
    }
    for (std::size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], i + 2 >= cpus.size() ? &cores.server : &cores.load);
    return cores;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every channel Ready, or the limit passed: the hub has taken the set-up in.
int wait_all_ready(const Child &hub, int channels) {
    const auto limit = Clock::now() + 120s;
    int ready = 0;
    while ((ready = ready_channels(hub)) < channels && Clock::now() < limit) std::this_thread::sleep_for(1s);
    return ready;
}

struct Round {
    double broker_cpu = 0, ref_cpu = 0;
    int ready_before = 0, ready_after = 0;
    long rss_kib = 0;
};

Round run_round(bool curve, int channels, const Options &opt, const Cores &cores, bool with_rtt) {
    const char *name = curve ? "CURVE" : "plain";
    const fs::path dir = fs::temp_directory_path() / ("bench_broker_" + std::to_string(::getpid()) + "_" + name);
    Round r;
    {
        Child hub = start_hub(dir, curve, &cores.server);
        RttRow idle;
        if (with_rtt) {
            // A channel to discover, made Ready before the idle round trips.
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
            zmq::send_multipart(s, std::vector<zmq::const_buffer>{zmq::str_buffer("C"),
                                                                  zmq::str_buffer("HEARTBEAT_REQ"), zmq::buffer(reg)});
            std::this_thread::sleep_for(200ms);
            idle = round_trips(hub, curve, "bench.idle");
        }
        Child load = start_load(hub.endpoint, hub.pubkey, true, channels, cores.load);
        r.ready_before = wait_all_ready(hub, channels);
        std::this_thread::sleep_for(3s); // every channel beaten once more
        r.broker_cpu = cpu_share(hub.pid, opt.seconds);
        if (with_rtt) {
            const RttRow loaded = round_trips(hub, curve, "bench.c0.0");
            print_rtt("idle REG_REQ->REG_ACK", idle.reg, idle.raw_reg);
            print_rtt("idle DISC_REQ->DISC_ACK", idle.disc, idle.raw_disc);
            print_rtt("loaded REG_REQ->REG_ACK", loaded.reg, loaded.raw_reg);
            print_rtt("loaded DISC_REQ->DISC_ACK", loaded.disc, loaded.raw_disc);
        }
        r.ready_after = ready_channels(hub);
        r.rss_kib = rss_kib(hub.pid);
        load.stop(SIGKILL);
        hub.stop();
        fs::remove_all(dir);
    }
    {
        Child router = start_raw(zmq::socket_type::router, curve, {}, &cores.server);
        Child ref_load = start_load(router.endpoint, router.pubkey, false, channels, cores.load);
        std::this_thread::sleep_for(3s);
        r.ref_cpu = cpu_share(router.pid, opt.seconds);
        ref_load.stop(SIGKILL);
        router.stop(SIGKILL);
    }
    return r;
}

void run_mode(bool curve, const Options &opt, const Cores &cores) {
    std::printf("%s (tcp loopback)\n", curve ? "CURVE" : "plain");
    for (const int channels : opt.channels) {
        std::vector<double> ratios, rss;
        int worst_ready = channels;
        for (int i = 0; i < opt.rounds; ++i) {
            const Round r = run_round(curve, channels, opt, cores, opt.rtt && i == 0);
            ratios.push_back(r.broker_cpu / r.ref_cpu);
            rss.push_back(static_cast<double>(r.rss_kib) / 1024.0);
            worst_ready = std::min({worst_ready, r.ready_before, r.ready_after});
            std::printf("  %6d channels, %5d beats/s, round %d: broker %.1f%% of a core, raw ROUTER %.1f%%, ratio "
                        "%.2f; Ready %d before, %d after; hub RSS %.0f MB\n",
                        channels, channels / 2, i, r.broker_cpu * 100, r.ref_cpu * 100, ratios.back(), r.ready_before,
                        r.ready_after, rss.back());
            std::fflush(stdout);
        }
        const bool goal = median(ratios) <= 2.0 && worst_ready == channels;
        std::printf("  %6d channels: median ratio %.2f over %d rounds (goal <= 2), fewest Ready %d of %d, median hub "
                    "RSS %.0f MB (%.1f KB per channel) -> %s\n\n",
                    channels, median(ratios), opt.rounds, worst_ready, channels, median(rss),
                    median(rss) * 1024.0 / channels, goal ? "goal met" : "GOAL MISSED");
        std::fflush(stdout);
    }
}

std::vector<int> parse_counts(const std::string &text) {
    std::vector<int> counts;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        counts.push_back(std::max(kConnections, std::atoi(item.c_str()) / kConnections * kConnections));
    return counts;
}

} // namespace

int main(int argc, char **argv) {
    Options opt;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) opt.seconds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc) opt.rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--channels" && i + 1 < argc) opt.channels = parse_counts(argv[++i]);
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--no-rtt") opt.rtt = false;
        else {
            std::fprintf(stderr, "usage: bench_broker [--seconds N] [--rounds R] [--channels N[,N...]] "
                                 "[--only curve|plain] [--no-rtt]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    const Cores cores = split_cores();
    sched_setaffinity(0, sizeof cores.load, &cores.load);
    if (only.empty() || only == "curve") run_mode(true, opt, cores);
    if (only.empty() || only == "plain") run_mode(false, opt, cores);
    return 0;
}
