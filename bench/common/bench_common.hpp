#pragma once
// Pieces shared by the benchmarks and their references: the clock,
// core pinning, forked workers, a control page shared across fork, the record
// head that carries sequence number and commit stamp, and percentiles.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <stdexcept>
#include <vector>

namespace quorvane::bench {

// Every stamp, in every process, comes from this clock.
inline uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

inline void cpu_relax() { __builtin_ia32_pause(); }

inline bool pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

struct CorePair {
    int producer = -1;
    int consumer = -1;
};

// The cores listed in a sysfs CPU list such as "0-3,8".
inline std::set<int> parse_cpu_list(const std::string &text) {
    std::set<int> cpus;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string part = text.substr(pos, end - pos);
        const size_t dash = part.find('-');
        try {
            const int lo = std::stoi(part.substr(0, dash));
            const int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
            for (int c = lo; c <= hi; ++c) {
                cpus.insert(c);
            }
        } catch (const std::exception &) {
        }
        pos = end + 1;
    }
    return cpus;
}

inline std::set<int> sibling_cpus(int cpu) {
    std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
    std::string line;
    std::getline(in, line);
    std::set<int> s = parse_cpu_list(line);
    s.insert(cpu);
    return s;
}

// Two allowed cores that do not share a physical core (when the topology
// says so): the last ones allowed, away from core 0 and its interrupts.
inline CorePair pick_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return {};
    }
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            allowed.push_back(c);
        }
    }
    if (allowed.size() < 2) {
        return {};
    }
    CorePair pair;
    pair.consumer = allowed.back();
    const std::set<int> siblings = sibling_cpus(pair.consumer);
    for (auto it = allowed.rbegin(); it != allowed.rend(); ++it) {
        if (siblings.count(*it) == 0) {
            pair.producer = *it;
            break;
        }
    }
    if (pair.producer < 0) {
        pair.producer = allowed[allowed.size() - 2];
    }
    return pair;
}

// Cores from QVR_BENCH_CORES="producer,consumer" when set, else pick_cores().
inline CorePair chosen_cores() {
    if (const char *env = std::getenv("QVR_BENCH_CORES")) {
        CorePair c;
        if (std::sscanf(env, "%d,%d", &c.producer, &c.consumer) == 2 && c.producer != c.consumer) {
            return c;
        }
    }
    return pick_cores();
}

// The three load averages of /proc/loadavg: a loaded machine shows in the figures.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Anonymous MAP_SHARED memory: one T seen by the parent and every forked child.
template <typename T> T *map_shared() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("mmap of the control page failed");
    }
    return new (p) T();
}

template <typename T> void unmap_shared(T *p) {
    p->~T();
    munmap(p, sizeof(T));
}

// Runs `body` in a child pinned to `cpu` (cpu < 0: left to the scheduler);
// the child exits with body's result.
// With `log_path`, the child's stdout and stderr go to that file (the
// library's start-up lines would otherwise land in the table). An alarm ends
// a child that hangs.
inline pid_t fork_pinned(int cpu, const std::function<int()> &body, const std::string &log_path = {}) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        alarm(60);
        if (!log_path.empty()) {
            const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
                close(fd);
            }
        }
        int rc = 3;
        if (cpu < 0 || pin_to_cpu(cpu)) {
            try {
                rc = body();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "worker on cpu %d: %s\n", cpu, e.what());
                rc = 2;
            }
        } else {
            std::fprintf(stderr, "worker: cannot pin to cpu %d\n", cpu);
        }
        std::fflush(nullptr);
        _exit(rc);
    }
    return pid;
}

inline bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

inline bool wait_ok(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return exited_ok(status);
}

// Waits for both workers of a run; when one fails, the other (which may be
// waiting for it) is killed. True when both exited 0.
inline bool wait_pair(pid_t a, pid_t b) {
    pid_t pids[2] = {a, b};
    bool done[2] = {false, false};
    bool ok = true;
    while (!done[0] || !done[1]) {
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            if (done[i] || waitpid(pids[i], &status, WNOHANG) != pids[i]) {
                continue;
            }
            done[i] = true;
            if (!exited_ok(status)) {
                ok = false;
                if (!done[1 - i]) {
                    kill(pids[1 - i], SIGKILL);
                }
            }
        }
        usleep(1000);
    }
    return ok;
}

// Head of every record: sequence number, the writer's stamp taken just
// before commit, and the flag that ends a throughput run.
struct RecordHead {
    uint64_t seq;
    uint64_t stamp_ns;
    uint64_t last;
};

constexpr size_t kMaxLatencySamples = 20000;

// One producer/consumer run, shared across fork. The consumer writes the
// results; `acked` paces the latency phase (one record in flight).
struct RunControl {
    alignas(64) std::atomic<uint32_t> producer_ready{0};
    alignas(64) std::atomic<uint32_t> consumer_ready{0};
    alignas(64) std::atomic<uint64_t> acked{0};
    alignas(64) std::atomic<uint32_t> phase_done{0};
    // Throughput phase.
    uint64_t records = 0;
    uint64_t first_stamp_ns = 0;
    uint64_t end_ns = 0;
    // Latency phases: blocking wait, then polling.
    uint32_t lat_count[2] = {0, 0};
    uint64_t lat_ns[2][kMaxLatencySamples] = {};
    char error[200] = {};
};

struct Percentiles {
    double p50_us = 0;
    double p99_us = 0;
};

inline Percentiles percentiles(const uint64_t *samples, size_t n) {
    if (n == 0) {
        return {};
    }
    std::vector<uint64_t> v(samples, samples + n);
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return static_cast<double>(v[std::min(n - 1, static_cast<size_t>(q * n))]) / 1e3; };
    return {at(0.50), at(0.99)};
}

// Throughput figures of one run: records over the span from the first
// record's stamp to the consumer taking the last one.
struct Throughput {
    double records_per_s = 0;
    double bytes_per_s = 0;
};

inline Throughput throughput_of(const RunControl &ctl, size_t record_size) {
    if (ctl.records == 0 || ctl.end_ns <= ctl.first_stamp_ns) {
        return {};
    }
    const double s = static_cast<double>(ctl.end_ns - ctl.first_stamp_ns) / 1e9;
    const double rps = static_cast<double>(ctl.records) / s;
    return {rps, rps * static_cast<double>(record_size)};
}

// Fills the source payload every writer copies from: not all zero, so no
// path can take a shortcut.
inline std::vector<std::byte> make_payload(size_t size) {
    std::vector<std::byte> v(size);
    for (size_t i = 0; i < size; ++i) {
        v[i] = static_cast<std::byte>((i * 131 + 7) & 0xff);
    }
    return v;
}

inline void set_error(RunControl &ctl, const char *what) {
    std::snprintf(ctl.error, sizeof ctl.error, "%s", what);
}

} // namespace quorvane::bench
