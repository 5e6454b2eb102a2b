// A log that cannot be written for a while (the file-size limit here, which
// fails a write as a full disk does): a line cut by the failed write is ended
// before the next one, never glued to it, and the logger says on stderr that
// lines are being lost and in the log how many, once it takes lines again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger_test_support.hpp"
#include "support/test_helpers.hpp"
#include "utils/logging/file_sink.hpp"
#include "utils/logging/rotating_file_sink.hpp"
#include "utils/logging/write_outage.hpp"

namespace quorvane::utils::logtest {
namespace {

using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

constexpr char kNotice[] = "Logger: cannot write to ";
constexpr char kSummaryHead[] = "Summary: At this point in time, the Logger lost ";
constexpr char kSummaryTail[] = " because the log could not be written.";

// Only in a forked child: the limit and the signal's disposition are the
// process's. Without SIG_IGN a write past the limit ends the process.
void limit_own_file_size(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
    lim.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
}

void lift_own_file_size_limit() {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
}

std::vector<std::string> outage_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', pos)) {
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    EXPECT_EQ(pos, text.size()) << "the file ends mid-line";
    return out;
}

size_t occurrences_in(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

enum class SinkKind { Plain, Rotating };

std::unique_ptr<Sink> make_outage_sink(SinkKind kind, const fs::path &file) {
    if (kind == SinkKind::Plain)
        return std::make_unique<FileSink>(file.string(), true);
    return std::make_unique<RotatingFileSink>(file, 1 << 20, 2, true);
}

class LogWriteOutage : public ::testing::TestWithParam<SinkKind> {};

INSTANTIATE_TEST_SUITE_P(Sinks, LogWriteOutage, ::testing::Values(SinkKind::Plain, SinkKind::Rotating),
                         [](const auto &info) { return info.param == SinkKind::Plain ? "plain" : "rotating"; });

// Three lines against a limit that cuts the second in half: the first is
// kept, two are lost, and the next write ends the torn half first.
TEST_P(LogWriteOutage, SinkCountsTheLinesCutAndEndsTheTornOne) {
    TempDir dir;
    const fs::path file = dir / "app.log";
    const auto r = in_child([&] {
        auto sink = make_outage_sink(GetParam(), file);
        LineBuffer run;
        for (const char *body : {"first line", "second line", "third line"})
            Sink::append_line(run, LogMessage::make_now(Level::INFO, body), false);
        const std::string text(run.data(), run.size());
        const size_t first_end = text.find('\n') + 1;
        const size_t cut = first_end + (text.find('\n', first_end) - first_end) / 2;
        limit_own_file_size(cut);
        try {
            sink->write_lines(text, 3);
            ADD_FAILURE() << "no exception";
        } catch (const LinesLostError &e) {
            EXPECT_EQ(e.lost, 2u);
            EXPECT_TRUE(contains(e.what(), "File too large")) << e.what();
        }
        lift_own_file_size_limit();
        const std::string after = Sink::format_logmsg(LogMessage::make_now(Level::INFO, "after"), false);
        sink->write_lines(after, 1);
        EXPECT_EQ(read_file(file), text.substr(0, cut) + "\n" + after);
    });
    EXPECT_CHILD_PASSED(r);
}

// The logger under the limit for 40 lines, each flushed on its own: every
// line in the file is whole, the notice shows once on stderr, and the summary
// counts exactly the lines missing and comes before the next line.
TEST_P(LogWriteOutage, LoggerNotesTheLossOnceAndSummarisesItInTheLog) {
    constexpr int kLost = 40;
    TempDir dir;
    const fs::path file = dir / "app.log";
    const SinkKind kind = GetParam();
    const auto r = in_child([&] {
        auto guard = start_logger();
        std::error_code ec;
        ASSERT_TRUE(kind == SinkKind::Plain ? L().set_logfile(file.string())
                                        : L().set_rotating_logfile(file, 1 << 20, 2, ec));
        L().log_fmt<Level::INFO>("before");
        L().flush();
        limit_own_file_size(fs::file_size(file) + 150); // about one line and a half
        for (int i = 0; i < kLost; ++i) {
            L().log_fmt<Level::INFO>("line {}", i);
            L().flush();
        }
        lift_own_file_size_limit();
        L().log_fmt<Level::INFO>("after");
        L().flush();
    });
    EXPECT_CHILD_PASSED(r);
    EXPECT_EQ(occurrences_in(r.output, kNotice), 1u) << r.output;

    const std::vector<std::string> lines = outage_lines(read_file(file));
    size_t kept = 0;
    std::string summary;
    for (const auto &line : lines) {
        EXPECT_EQ(line.rfind("[LOGGER] [", 0), 0u) << line;
        EXPECT_EQ(occurrences_in(line, "[LOGGER"), 1u) << "glued: " << line;
        // Whole lines only, in order: a torn one ("... line 1" of "line 12") stops the count.
        if (ends_with(line, "] line " + std::to_string(kept)))
            ++kept;
        if (contains(line, kSummaryHead)) {
            EXPECT_TRUE(summary.empty()) << "a second summary: " << line;
            summary = line;
        }
    }
    ASSERT_LT(kept, static_cast<size_t>(kLost));
    ASSERT_FALSE(summary.empty()) << read_file(file);
    EXPECT_TRUE(contains(summary, "[WARN  ]")) << summary;
    EXPECT_TRUE(ends_with(summary, kSummaryTail)) << summary;
    const std::string count = summary.substr(summary.find(kSummaryHead) + std::strlen(kSummaryHead));
    EXPECT_EQ(std::stoul(count), kLost - kept) << read_file(file);
    EXPECT_TRUE(contains(count, " messages over ")) << summary;
    // The summary comes right before the first line written again.
    size_t after = 0;
    while (after < lines.size() && !ends_with(lines[after], "] after"))
        ++after;
    ASSERT_LT(after, lines.size());
    ASSERT_GE(after, 1u);
    EXPECT_EQ(lines[after - 1], summary);
}

// stderr a pipe whose reader is gone, SIGPIPE at its default (the hub's):
// the notice is lost, the process is not.
TEST(LogWriteOutageNotice, PipeWithoutReaderDoesNotEndTheProcess) {
    const auto r = test::run_in_child(
        [] {
            int fds[2];
            if (::pipe(fds) != 0)
                return 2;
            ::close(fds[0]);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[1]);
            std::signal(SIGPIPE, SIG_DFL);
            write_stderr_notice("Logger: cannot write to nowhere");
            write_stderr_notice("Logger: cannot write to nowhere, again");
            return 0;
        },
        false);
    EXPECT_FALSE(r.signaled) << "signal " << r.signal;
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
}

} // namespace
} // namespace quorvane::utils::logtest
