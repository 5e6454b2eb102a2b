// Throughput of the asynchronous logger into a plain file sink from 1 and 8
// threads, beside spdlog's asynchronous logger with a basic file sink on the
// same lines. Time runs from the first line to the moment every accepted line
// is on its way to the file (our flush; spdlog's thread pool drained).
//
// Our logger drops lines when its queue is full; spdlog's default policy
// blocks the caller. Both queues hold 8192 entries; dropped lines are shown.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"

#ifdef QUORVANE_BENCH_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#endif

namespace {

using quorvane::utils::Logger;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kQueue = 8192;
constexpr int kTotalLines = 400000;

struct Result {
    double lines_per_s;
    uint64_t dropped;
};

template <typename LogOne> double run_threads(int threads, LogOne log_one) {
    std::vector<std::thread> pool;
    const int per_thread = kTotalLines / threads;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                log_one(t, i);
        });
    for (auto &th : pool)
        th.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Result bench_ours(int threads, const fs::path &file) {
    auto &log = Logger::instance();
    log.set_logfile(file.string(), false);
    log.set_max_queue_size(kQueue);
    const auto start = Clock::now();
    run_threads(threads, [&](int t, int i) {
        log.log_fmt<Logger::Level::INFO>("bench line thread {} seq {} value {:.3f}", t, i, i * 0.5);
    });
    log.flush();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t dropped = log.get_total_dropped_since_sink_switch();
    log.set_console();
    return {static_cast<double>(kTotalLines - dropped) / s, dropped};
}

#ifdef QUORVANE_BENCH_HAVE_SPDLOG
Result bench_spdlog(int threads, const fs::path &file) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(kQueue, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    const auto start = Clock::now();
    run_threads(threads, [&](int t, int i) {
        logger->info("bench line thread {} seq {} value {:.3f}", t, i, i * 0.5);
    });
    logger->flush();
    logger.reset();
    pool.reset(); // joins the worker once the queue is drained
    sink->flush();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return {kTotalLines / s, 0};
}
#endif

} // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("qvr_bench_logger_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<quorvane::utils::ModuleDef> modules;
    modules.push_back(Logger::GetLifecycleModule());
    {
        quorvane::utils::LifecycleGuard guard(std::move(modules));
        Logger::instance().set_log_sink_messages_enabled(false);
        std::printf("%-8s %16s %10s %16s %8s\n", "threads", "quorvane lines/s", "dropped", "spdlog lines/s", "ratio");
        for (int threads : {1, 8}) {
            const Result ours = bench_ours(threads, dir / ("ours_" + std::to_string(threads) + ".log"));
#ifdef QUORVANE_BENCH_HAVE_SPDLOG
            const Result ref = bench_spdlog(threads, dir / ("spdlog_" + std::to_string(threads) + ".log"));
            std::printf("%-8d %16.0f %10llu %16.0f %8.2f\n", threads, ours.lines_per_s,
                        static_cast<unsigned long long>(ours.dropped), ref.lines_per_s,
                        ours.lines_per_s / ref.lines_per_s);
#else
            std::printf("%-8d %16.0f %10llu %16s %8s\n", threads, ours.lines_per_s,
                        static_cast<unsigned long long>(ours.dropped), "n/a", "n/a");
#endif
        }
    }
    fs::remove_all(dir);
    return 0;
}
