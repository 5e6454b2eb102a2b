#pragma once
// A quorvane-hub process for the broker benchmarks, and the CURVE client
// set-up they share.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

namespace quorvane::bench {

struct Keys {
    std::string pub, sec;
    static Keys make() {
        char p[41] = {}, s[41] = {};
        zmq_curve_keypair(p, s);
        return {std::string(p, 40), std::string(s, 40)};
    }
};

// CURVE client of `server_key`; nothing for a plain server (empty key).
inline void client_security(zmq::socket_t &s, const std::string &server_key) {
    if (server_key.empty()) return;
    const Keys k = Keys::make();
    s.set(zmq::sockopt::curve_serverkey, server_key);
    s.set(zmq::sockopt::curve_publickey, k.pub);
    s.set(zmq::sockopt::curve_secretkey, k.sec);
}

struct Child {
    pid_t pid = -1;
    std::string endpoint, pubkey;
    std::filesystem::path log; // start_hub's log file
    void stop(int sig = SIGTERM) {
        if (pid <= 0) return;
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A "VmRSS:" or "VmHWM:" figure of /proc/<pid>/status, in KiB.
inline long status_kib(pid_t pid, const char *key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// A hub in `dir` (made, with a hub.json), logging at WARN into dir/hub.log;
// returns once it printed its ready line. Exits the benchmark when it fails.
// With `cpus`, the hub and every thread it starts run on those cores only;
// `broker`, when not null, is hub.json's "broker" section; `exe` the hub
// program (another build's, for a sanitizer run).
inline Child start_hub(const std::filesystem::path &dir, bool curve, const cpu_set_t *cpus = nullptr,
                       const nlohmann::json &broker = nullptr, const std::string &exe = QUORVANE_HUB_EXE) {
    std::filesystem::create_directories(dir);
    nlohmann::json doc{{"hub", {{"broker_endpoint", "tcp://127.0.0.1:0"}, {"uid", "HUB-BENCH-0001"}}}};
    if (!broker.is_null()) doc["broker"] = broker;
    std::ofstream(dir / "hub.json") << doc.dump();
    int out[2];
    if (::pipe(out) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (cpus != nullptr && ::sched_setaffinity(0, sizeof *cpus, cpus) != 0) ::_exit(126);
        const std::string d = dir.string(), log = (dir / "hub.log").string();
        std::vector<const char *> argv{exe.c_str(), d.c_str(), "--log-file", log.c_str(), "--log-level", "warn"};
        if (!curve) argv.push_back("--plain");
        argv.push_back(nullptr);
        ::execv(exe.c_str(), const_cast<char *const *>(argv.data()));
        ::_exit(127);
    }
    ::close(out[1]);
    // "quorvane-hub: ready endpoint=<e> pubkey=<k>"
    const std::string line = read_line(out[0]);
    Child c{pid, {}, {}, {}};
    const auto e = line.find("endpoint="), k = line.find(" pubkey=");
    if (e == std::string::npos || k == std::string::npos) {
        std::fprintf(stderr, "bench: hub did not start: %s\n", line.c_str());
        std::exit(2);
    }
    c.endpoint = line.substr(e + 9, k - e - 9);
    c.pubkey = line.substr(k + 8);
    c.log = dir / "hub.log";
    return c;
}

} // namespace quorvane::bench
