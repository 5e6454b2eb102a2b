// Throughput of the asynchronous logger into a plain file, beside spdlog's
// asynchronous logger with a basic file sink, from 1, 2 and 8 threads.
//
// Made fair:
// - both write the same line text (spdlog's pattern is set to ours, in UTC),
//   so both files have the same size (printed);
// - neither asks the kernel for its pid per line: ours caches it, spdlog's
//   pattern carries it as text;
// - each time ends once the lines are on disk: our flush() (an fsync), and
//   spdlog's drained thread pool, flush and an fsync of its file;
// - the rate counts the lines that reached the file; lines our logger
//   dropped (its queue admits, spdlog's blocks the caller) are printed beside;
// - both use their default queue (ours 10000 lines, spdlog 8192);
// - each logger has a warm-up run per thread count, the order alternates
//   between rounds, the ratio is taken per round (the two runs beside each
//   other) and the median of the rounds' ratios is the figure; the rates
//   shown are each logger's median.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"

#ifdef QUORVANE_BENCH_HAVE_SPDLOG
#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#endif

namespace {

using quorvane::utils::Logger;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTotalLines = 500000;
constexpr int kRounds = 5;

struct Result {
    double lines_per_s = 0;
    uint64_t dropped = 0;
    uint64_t file_bytes = 0;
    // CPU time per line: of the logging threads (formatting and queueing) and
    // of the logger's own threads (writing what reached the file). A drain
    // slower than one caller drops lines whatever the load; a faster one drops
    // only while its thread waits for a core.
    double caller_ns_per_line = 0;
    double drain_ns_per_line = 0;
};

// CPU time of one thread of this process, in ns (0 when it has ended).
uint64_t thread_cpu_ns(const std::string &tid) {
    std::ifstream in("/proc/self/task/" + tid + "/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

// CPU time of every thread of the process but the calling one, by thread id.
std::map<std::string, uint64_t> other_threads_cpu_ns() {
    std::map<std::string, uint64_t> out;
    const std::string self = std::to_string(::gettid());
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc/self/task", ec)) {
        const std::string tid = entry.path().filename().string();
        if (tid != self)
            out[tid] = thread_cpu_ns(tid);
    }
    return out;
}

// Runs the logging threads; their CPU time in all, in ns.
template <typename LogOne> uint64_t run_threads(int threads, LogOne log_one) {
    std::vector<std::thread> pool;
    std::atomic<uint64_t> cpu_ns{0};
    const int per_thread = kTotalLines / threads;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                log_one(t, i);
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            cpu_ns += static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
        });
    for (auto &th : pool)
        th.join();
    return cpu_ns.load();
}

uint64_t bytes_of(const fs::path &file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : static_cast<uint64_t>(n);
}

Result bench_ours(int threads, const fs::path &file) {
    auto &log = Logger::instance();
    fs::remove(file);
    log.set_logfile(file.string(), false);
    const auto before = other_threads_cpu_ns(); // the logger's threads, and no logging thread yet
    const auto start = Clock::now();
    const uint64_t caller_ns = run_threads(threads, [&](int t, int i) {
        log.log_fmt<Logger::Level::INFO>("bench line thread {} seq {} value {:.3f}", t, i, i * 0.5);
    });
    log.flush(); // an fsync: the lines are on disk
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t drain_ns = 0;
    for (const auto &[tid, ns] : other_threads_cpu_ns()) {
        const auto it = before.find(tid);
        if (it != before.end() && ns > it->second)
            drain_ns += ns - it->second;
    }
    const uint64_t dropped = log.get_total_dropped_since_sink_switch();
    const uint64_t bytes = bytes_of(file);
    log.set_console();
    const uint64_t written = kTotalLines - dropped;
    return {static_cast<double>(written) / s, dropped, bytes, static_cast<double>(caller_ns) / kTotalLines,
            written != 0 ? static_cast<double>(drain_ns) / static_cast<double>(written) : 0.0};
}

#ifdef QUORVANE_BENCH_HAVE_SPDLOG
// Our level text, "INFO  " (padded to six).
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        static constexpr const char *kNames[] = {"TRACE ", "DEBUG ", "INFO  ", "WARN  ", "ERROR ", "SYSTEM", "UNK   "};
        const auto level = std::min<size_t>(static_cast<size_t>(msg.level), 6);
        dest.append(kNames[level], kNames[level] + 6);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

Result bench_spdlog(int threads, const fs::path &file) {
    fs::remove(file);
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The pid is written into the pattern as text, as ours caches it: spdlog's
    // %P calls getpid() for every line.
    formatter->add_flag<LevelFlag>('*').set_pattern(
        fmt::format("[LOGGER] [%*] [%Y-%m-%d %H:%M:%S.%f] [PID:{:5} TID:%5t] %v", ::getpid()));
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    const auto start = Clock::now();
    run_threads(threads, [&](int t, int i) {
        logger->info("bench line thread {} seq {} value {:.3f}", t, i, i * 0.5);
    });
    logger.reset();
    pool.reset(); // joins the worker once the queue is drained
    sink->flush();
    const int fd = ::open(file.c_str(), O_WRONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return {kTotalLines / s, 0, bytes_of(file)};
}
#endif

double median(std::vector<Result> runs, Result &shown) {
    std::sort(runs.begin(), runs.end(), [](const Result &a, const Result &b) { return a.lines_per_s < b.lines_per_s; });
    shown = runs[runs.size() / 2];
    return shown.lines_per_s;
}

} // namespace

// "bench_logger ours [threads]": our logger alone, for a profiler.
int profile_ours(int threads) {
    std::vector<quorvane::utils::ModuleDef> modules;
    modules.push_back(Logger::GetLifecycleModule());
    quorvane::utils::LifecycleGuard guard(std::move(modules));
    Logger::instance().set_log_sink_messages_enabled(false);
    const fs::path file = fs::temp_directory_path() / ("qvr_bench_logger_" + std::to_string(::getpid()) + ".log");
    for (int round = 0; round < kRounds; ++round) {
        const Result r = bench_ours(threads, file);
        std::printf("%d threads: %.0f lines/s, %llu dropped, caller %.0f ns/line, drain %.0f ns/line\n", threads,
                    r.lines_per_s, static_cast<unsigned long long>(r.dropped), r.caller_ns_per_line,
                    r.drain_ns_per_line);
    }
    fs::remove(file);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "ours")
        return profile_ours(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1);
    const fs::path dir = fs::temp_directory_path() / ("qvr_bench_logger_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<quorvane::utils::ModuleDef> modules;
    modules.push_back(Logger::GetLifecycleModule());
    {
        quorvane::utils::LifecycleGuard guard(std::move(modules));
        Logger::instance().set_log_sink_messages_enabled(false);
        std::printf("%d lines per run, median of %d alternating rounds after a warm-up, %u cores\n", kTotalLines,
                    kRounds, std::thread::hardware_concurrency());
        std::printf("%-8s %16s %10s %16s %8s %14s %14s %11s  %s\n", "threads", "quorvane lines/s", "dropped",
                    "spdlog lines/s", "ratio", "ours bytes", "spdlog bytes", "most drop", "ratio per round");
        std::printf("(ratio: median of the rounds' ours / spdlog; most drop: the largest share our logger dropped "
                    "in a round)\n");
        for (int threads : {1, 2, 8}) {
            const fs::path ours_file = dir / "ours.log";
            std::vector<Result> ours;
#ifdef QUORVANE_BENCH_HAVE_SPDLOG
            const fs::path ref_file = dir / "spdlog.log";
            std::vector<Result> ref;
            (void)bench_ours(threads, ours_file); // warm-up
            (void)bench_spdlog(threads, ref_file);
            for (int round = 0; round < kRounds; ++round) {
                if (round % 2 == 0) {
                    ours.push_back(bench_ours(threads, ours_file));
                    ref.push_back(bench_spdlog(threads, ref_file));
                } else {
                    ref.push_back(bench_spdlog(threads, ref_file));
                    ours.push_back(bench_ours(threads, ours_file));
                }
            }
            Result o, s;
            median(ours, o);
            median(ref, s);
            std::vector<double> ratios;
            uint64_t most_dropped = 0;
            for (int round = 0; round < kRounds; ++round) {
                ratios.push_back(ours[round].lines_per_s / ref[round].lines_per_s);
                most_dropped = std::max(most_dropped, ours[round].dropped);
            }
            std::vector<double> sorted = ratios;
            std::sort(sorted.begin(), sorted.end());
            std::string rounds;
            for (double r : ratios) {
                char buf[16];
                std::snprintf(buf, sizeof buf, " %.2f", r);
                rounds += buf;
            }
            std::printf("%-8d %16.0f %10llu %16.0f %8.2f %14llu %14llu %10.3f%%  %s\n", threads, o.lines_per_s,
                        static_cast<unsigned long long>(o.dropped), s.lines_per_s, sorted[sorted.size() / 2],
                        static_cast<unsigned long long>(o.file_bytes), static_cast<unsigned long long>(s.file_bytes),
                        100.0 * static_cast<double>(most_dropped) / kTotalLines, rounds.c_str());
            // N threads queue N / caller_ns lines per ns, the worker writes 1 / drain_ns.
            std::vector<double> pace;
            for (const Result &r : ours)
                if (r.caller_ns_per_line > 0)
                    pace.push_back(r.drain_ns_per_line * threads / r.caller_ns_per_line);
            std::sort(pace.begin(), pace.end());
            if (!pace.empty())
                std::printf("%-8s CPU per line: callers %.0f ns, drain %.0f ns; drain time / time the %d caller(s) "
                            "take to queue a line: %.2f (median; below 1 the drain keeps up)\n",
                            "", o.caller_ns_per_line, o.drain_ns_per_line, threads, pace[pace.size() / 2]);
#else
            (void)bench_ours(threads, ours_file);
            for (int round = 0; round < kRounds; ++round)
                ours.push_back(bench_ours(threads, ours_file));
            Result o;
            median(ours, o);
            std::printf("%-8d %16.0f %10llu %16s %8s %14llu %14s\n", threads, o.lines_per_s,
                        static_cast<unsigned long long>(o.dropped), "n/a", "n/a",
                        static_cast<unsigned long long>(o.file_bytes), "n/a");
#endif
        }
    }
    fs::remove_all(dir);
    return 0;
}
