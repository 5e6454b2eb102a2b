// The logger across fork, its batched file writes, and rotating sinks that
// lose their file or keep a very large number of backups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger_test_support.hpp"
#include "support/test_helpers.hpp"
#include "utils/logging/rotating_file_sink.hpp"

namespace quorvane::utils::logtest {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// ---- fork --------------------------------------------------------------------------

struct ForkCase {
    const char *name;
    bool parent_thread_logging; // another thread logs flat out at the fork
};

class LoggerFork : public ::testing::TestWithParam<ForkCase> {};

TEST_P(LoggerFork, ChildLinesReachTheFileAndTheChildEndsPromptly) {
    TempDir dir;
    const auto file = dir / "fork.log";
    const bool busy = GetParam().parent_thread_logging;
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer does not hold its allocator's locks across
    // fork: a child forked while another thread allocates can wait forever on
    // one of them (seen under load). The plain and ThreadSanitizer builds run it.
    if (busy) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe beside an allocating thread";
#endif
    const auto r = in_child([&] {
        auto guard = start_logger();
        ASSERT_TRUE(L().set_logfile(file.string(), false));
        L().log_fmt<Level::INFO>("parent before fork");
        L().flush();

        std::atomic<bool> stop{false};
        std::thread noise;
        if (busy) {
            noise = std::thread([&stop] {
                for (uint64_t i = 0; !stop.load(); ++i)
                    L().log_fmt<Level::INFO>("parent noise {}", i);
            });
            std::this_thread::sleep_for(20ms);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < 100; ++i)
                L().log_fmt<Level::INFO>("child line {}", i);
            L().set_level(Level::DEBUG);
            L().set_write_error_callback([](const std::string &) {});
            L().flush();
            std::exit(0); // runs the logger's exit hook in the child
        }
        stop.store(true);
        if (noise.joinable())
            noise.join();
        // Normally well under a second; the limit only catches a hang.
        const auto child = test::wait_child_for(pid, test::scaled(10s));
        EXPECT_TRUE(child.exited && child.exit_code == 0) << "signal " << child.signal;
        L().log_fmt<Level::INFO>("parent after fork");
        L().flush();
    });
    EXPECT_CHILD_PASSED(r);
    const std::string text = read_file(file);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(count_of(text, "] child line " + std::to_string(i) + "\n"), 1u) << i;
    EXPECT_EQ(count_of(text, "] parent before fork\n"), 1u); // the child never writes the parent's lines
    EXPECT_TRUE(contains(text, "] parent after fork\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggerFork,
                         ::testing::Values(ForkCase{"QuietParent", false}, ForkCase{"ParentThreadLogging", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- batched writes ----------------------------------------------------------------

TEST(LoggerBatch, ManyThreadsAndLongLinesStayWholeAndInOrder) {
    TempDir dir;
    const auto file = dir / "batch.log";
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    const std::string long_body(100 * 1024, 'x'); // longer than one write's limit
    const auto r = in_child([&] {
        auto guard = start_logger();
        ASSERT_TRUE(L().set_logfile(file.string(), false));
        L().set_max_queue_size(1'000'000);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &long_body] {
                for (int i = 0; i < kLines; ++i) {
                    if (i == kLines / 2)
                        L().log_fmt<Level::INFO>("t{} long {}", t, long_body);
                    L().log_fmt<Level::INFO>("t{} n{}", t, i);
                }
            });
        for (auto &th : threads)
            th.join();
        L().flush();
        EXPECT_EQ(L().get_total_dropped_since_sink_switch(), 0u);
    });
    EXPECT_CHILD_PASSED(r);
    const std::string text = read_file(file);
    std::vector<int> next(kThreads, 0);
    size_t longs = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ASSERT_EQ(line.rfind("[LOGGER] [", 0), 0u) << line.substr(0, 80);
        const size_t body = line.find("] t");
        if (body == std::string::npos)
            continue; // the logger's own lines
        const int t = line[body + 3] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 120);
        const std::string rest = line.substr(body + 5);
        if (rest.rfind("long ", 0) == 0) {
            EXPECT_EQ(rest.size(), 5 + long_body.size());
            ++longs;
            continue;
        }
        ASSERT_EQ(rest, "n" + std::to_string(next[t])) << "thread " << t;
        ++next[t];
    }
    EXPECT_EQ(longs, static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kLines);
}

TEST(LoggerBatch, FailedWriteIsReportedOncePerRunWithTheLinesLost) {
    const auto r = in_child([] {
        auto guard = start_logger();
        ASSERT_TRUE(L().set_logfile("/dev/full", false));
        // Outlives the logger: its last line fails too, after this scope.
        static ErrorSink errors;
        L().set_write_error_callback(errors.callback());
        for (int i = 0; i < 200; ++i)
            L().log_fmt<Level::INFO>("lost {}", i);
        L().flush();
        // Every report was posted before flush answered; they run in order.
        const auto lost_so_far = [] {
            size_t lost = 0;
            for (const auto &t : errors.texts) {
                const size_t open = t.rfind(" (");
                EXPECT_NE(open, std::string::npos) << t;
                EXPECT_TRUE(ends_with(t, " lines lost)")) << t;
                EXPECT_EQ(t.rfind("Logger worker error: Failed to write complete log message to file", 0), 0u) << t;
                if (open != std::string::npos)
                    lost += std::stoul(t.substr(open + 2));
            }
            return lost;
        };
        std::unique_lock<std::mutex> lock(errors.mutex);
        errors.cv.wait_for(lock, test::scaled(10s), [&] { return ::testing::Test::HasFailure() || lost_so_far() >= 200; });
        EXPECT_EQ(lost_so_far(), 200u);
        EXPECT_LT(errors.texts.size(), 200u); // per run of lines, not per line
    });
    EXPECT_CHILD_PASSED(r);
}

// ---- rotating sinks ------------------------------------------------------------------

TEST(RotatingSinkScale, RotationCostFollowsTheBackupsPresentNotTheLimit) {
    TempDir dir;
    for (const uint64_t limit : {uint64_t{1'000'000}, uint64_t{1'000'000'000'000}}) {
        SCOPED_TRACE(limit);
        const auto path = dir / ("scale_" + std::to_string(limit) + ".log");
        RotatingFileSink sink(path, 1, limit, false);
        // 20 rotations; probing every backup number would take hours at the
        // larger limit, so the test would not finish.
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 21; ++i)
            sink.write(LogMessage::make_now(Level::INFO, "line " + std::to_string(i)), false);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, test::scaled(20s));
        EXPECT_TRUE(fs::exists(path.string() + ".20"));
        EXPECT_FALSE(fs::exists(path.string() + ".21"));
        EXPECT_TRUE(contains(read_file(path.string() + ".20"), "] line 0\n"));
    }
}

TEST(RotatingSinkOutage, FolderRenamedAwayAndBackIsReportedOnceAndResumes) {
    TempDir dir;
    const auto folder = dir / "logs";
    const auto away = dir / "logs.away";
    const auto file = folder / "app.log";
    const auto r = in_child([&] {
        auto guard = start_logger();
        std::error_code ec;
        ASSERT_TRUE(L().set_rotating_logfile(file, 400, 3, ec)) << ec.message();
        static ErrorSink errors; // outlives the logger
        L().set_write_error_callback(errors.callback());
        L().log_fmt<Level::INFO>("before the outage");
        L().flush();

        fs::rename(folder, away);
        // Enough to pass the size limit: the rotation cannot reopen the file.
        for (int i = 0; i < 10; ++i) {
            L().log_fmt<Level::INFO>("during the outage {}", i);
            L().flush();
        }
        ASSERT_TRUE(errors.wait_for(1));
        std::this_thread::sleep_for(1100ms); // the next line tries again, and fails again
        L().log_fmt<Level::INFO>("still away");
        L().flush();

        fs::rename(away, folder);
        std::this_thread::sleep_for(1100ms);
        L().log_fmt<Level::INFO>("after the outage");
        L().flush();
        std::this_thread::sleep_for(300ms); // a report posted late would show by now
        std::lock_guard<std::mutex> lock(errors.mutex);
        ASSERT_EQ(errors.texts.size(), 1u);
        EXPECT_TRUE(contains(errors.texts[0], "cannot be opened")) << errors.texts[0];
    });
    EXPECT_CHILD_PASSED(r);
    std::string all;
    for (const auto &entry : fs::directory_iterator(folder))
        all += read_file(entry.path());
    EXPECT_TRUE(contains(all, "] before the outage\n"));
    EXPECT_TRUE(contains(all, "] after the outage\n")) << all;
    EXPECT_FALSE(contains(all, "] still away\n"));
}

} // namespace
} // namespace quorvane::utils::logtest
