// Connection churn against a quorvane-hub for minutes: connections made and
// closed as fast as a few threads can (about 1,500 a second on a quiet
// machine), with routing ids in this mix: 30 % shaped like ZeroMQ's own (a
// zero byte and 4 random bytes), 10 % reusing 4 such ids, 10 % one chosen id,
// the rest ZeroMQ's own; most send a request first, some wait for its answer,
// some close without sending. Beside it a client reads five CHANNEL_LIST_REQ
// replies of about 1.9 MB and a DISC_REQ answer each round.
//
// Reports every 30 s and at the end: connections made, rounds, the reading
// client's slowest DISC_REQ answer (goal: within 2 s, each round) and slowest
// list, the hub alive, its peak RSS, the load average. Run by hand, best against a sanitizer build:
//   bench_broker_churn [--hub <quorvane-hub>] [--seconds N] [--threads N]
// The hub raises its own descriptor limit at start; this program raises its
// own soft limit to the hard one.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "hub_child.hpp"

namespace {

using nlohmann::json;
using quorvane::bench::Child;
using quorvane::bench::status_kib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void send(zmq::socket_t &s, std::string_view type, const std::string &body) {
    s.send(zmq::str_buffer("C"), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    s.send(zmq::buffer(type), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    s.send(zmq::buffer(body), zmq::send_flags::dontwait);
}

bool recv_one(zmq::socket_t &s, std::chrono::milliseconds timeout, std::string *type = nullptr) {
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) return false;
    std::vector<zmq::message_t> frames;
    (void)zmq::recv_multipart(s, std::back_inserter(frames));
    if (type != nullptr && frames.size() == 3) *type = frames[1].to_string();
    return true;
}

std::string zmq_shaped_id(std::mt19937 &rng) {
    std::string id(5, '\0');
    for (int i = 1; i < 5; ++i) id[i] = static_cast<char>(rng() & 0xff);
    return id;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

bool alive(pid_t pid, int *status) { return ::waitpid(pid, status, WNOHANG) == 0; }

} // namespace

int main(int argc, char **argv) {
    std::string exe = QUORVANE_HUB_EXE;
    int seconds = 300, threads = 6;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hub" && i + 1 < argc) exe = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_broker_churn [--hub <quorvane-hub>] [--seconds N] [--threads N]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const fs::path dir = fs::temp_directory_path() / ("bench_broker_churn_" + std::to_string(::getpid()));
    Child hub = quorvane::bench::start_hub(dir, false, nullptr, json{{"channel_timeout_s", 0}}, exe);
    std::printf("hub %s (pid %d), %d s, %d churn threads, descriptor limit %lu; load %s\n", exe.c_str(), hub.pid,
                seconds, threads, static_cast<unsigned long>(files.rlim_cur), load_average().c_str());
    std::fflush(stdout);

    // About 1.9 MB of CHANNEL_LIST_ACK: 10,000 channels, registered from
    // three connections (the per-connection bound is 4,096).
    {
        zmq::context_t ctx(1);
        for (int c = 0; c < 3; ++c) {
            zmq::socket_t r(ctx, zmq::socket_type::dealer);
            r.set(zmq::sockopt::linger, 0);
            r.connect(hub.endpoint);
            const int n = c < 2 ? 3400 : 3200;
            const std::string pad(120, 'p');
            for (int i = 0; i < n; ++i) {
                send(r, "REG_REQ",
                     json{{"channel_name", "churn." + pad + "." + std::to_string(c) + "." + std::to_string(i)},
                          {"producer_pid", 1}}
                         .dump());
                if (i >= 200) recv_one(r, 30s);
            }
            for (int i = 0; i < std::min(n, 200); ++i) recv_one(r, 30s);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<long> made{0};
    std::vector<std::thread> churn;
    for (int t = 0; t < threads; ++t) {
        churn.emplace_back([&, t] {
            zmq::context_t ctx(1);
            std::mt19937 rng(static_cast<unsigned>(t * 7919 + ::getpid()));
            std::vector<std::string> reused;
            for (int i = 0; i < 4; ++i) reused.push_back(zmq_shaped_id(rng));
            while (!stop.load()) {
                zmq::socket_t s(ctx, zmq::socket_type::dealer);
                s.set(zmq::sockopt::linger, 0);
                const unsigned pick = rng() % 100;
                if (pick < 30) s.set(zmq::sockopt::routing_id, zmq_shaped_id(rng));
                else if (pick < 40) s.set(zmq::sockopt::routing_id, reused[rng() % 4]);
                else if (pick < 50) s.set(zmq::sockopt::routing_id, std::string("CHURN-CHOSEN-ID"));
                s.connect(hub.endpoint);
                const unsigned act = rng() % 10;
                if (act < 7) send(s, "DISC_REQ", R"({"channel_name":"churn.none","correlation_id":"c"})");
                if (act < 2) recv_one(s, 200ms);
                else if (act < 7) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
                ++made;
            }
        });
    }

    // The reading client: five lists and a DISC_REQ a round, each answer timed.
    zmq::context_t ctx(1);
    zmq::socket_t reader(ctx, zmq::socket_type::dealer);
    reader.set(zmq::sockopt::linger, 0);
    reader.connect(hub.endpoint);
    long rounds = 0, late_rounds = 0, unanswered = 0, busy = 0;
    double worst_ms = 0, worst_window_ms = 0, worst_list_ms = 0;
    int status = 0;
    bool hub_alive = true;
    const auto t0 = Clock::now();
    auto next_report = t0 + 30s;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        if (!(hub_alive = alive(hub.pid, &status))) break;
        double round_worst = 0;
        bool late = false;
        for (int q = 0; q < 6; ++q) {
            const auto sent = Clock::now();
            if (q < 5) send(reader, "CHANNEL_LIST_REQ", R"({"correlation_id":"l"})");
            else send(reader, "DISC_REQ", R"({"channel_name":"churn.none","correlation_id":"d"})");
            std::string type;
            if (!recv_one(reader, 30s, &type)) {
                ++unanswered;
                late = true;
                break;
            }
            if (type == "ERROR" && q < 5) ++busy;
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            if (q < 5) {
                worst_list_ms = std::max(worst_list_ms, ms);
                continue;
            }
            round_worst = ms;
            if (ms > 2000) late = true;
        }
        ++rounds;
        if (late) ++late_rounds;
        worst_ms = std::max(worst_ms, round_worst);
        worst_window_ms = std::max(worst_window_ms, round_worst);
        if (Clock::now() >= next_report) {
            next_report += 30s;
            std::printf("  %4.0f s: %ld connections, %ld rounds, worst DISC_REQ answer %.0f ms (last 30 s %.0f ms), "
                        "late rounds %ld, worst list %.0f ms, hub RSS %.1f MB, load %s\n",
                        std::chrono::duration<double>(Clock::now() - t0).count(), made.load(), rounds, worst_ms,
                        worst_window_ms, late_rounds, worst_list_ms, status_kib(hub.pid, "VmRSS:") / 1024.0,
                        load_average().c_str());
            std::fflush(stdout);
            worst_window_ms = 0;
        }
    }
    stop.store(true);
    for (std::thread &t : churn) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (hub_alive) hub_alive = alive(hub.pid, &status);
    const long peak = hub_alive ? status_kib(hub.pid, "VmHWM:") : 0;
    std::printf("churn: %.0f s, %ld connections (%.0f/s), %ld reading rounds (%ld list answers busy), worst "
                "DISC_REQ answer %.0f ms, rounds over 2 s %ld, unanswered %ld, worst 1.9 MB list %.0f ms, hub %s, peak "
                "RSS %.1f MB, load %s -> %s\n",
                elapsed, made.load(), made.load() / elapsed, rounds, busy, worst_ms, late_rounds, unanswered,
                worst_list_ms,
                hub_alive ? "alive" : "DEAD", peak / 1024.0, load_average().c_str(),
                hub_alive && late_rounds == 0 && unanswered == 0 ? "goal met" : "GOAL MISSED");
    if (!hub_alive)
        std::printf("hub ended: %s %d; see %s\n", WIFSIGNALED(status) ? "signal" : "exit code",
                    WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), (dir / "hub.log").c_str());
    hub.stop(SIGTERM);
    if (hub_alive) fs::remove_all(dir);
    return hub_alive ? 0 : 1;
}
