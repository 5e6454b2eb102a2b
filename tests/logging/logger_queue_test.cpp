// Logger front end, command queue and worker: admission, drops and their
// report, batches, synchronous lines, format failures, shut-down and exit.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include "logger_test_support.hpp"
#include "utils/logging/lifecycle_log_bridge.hpp"

namespace quorvane::utils::logtest {
namespace {

// With the worker held and room for two lines, five INFO lines and one ERROR line give 3 + 1 = 4
// drops. The record then has three entries: HOLD, the overflow notice and the summary.
TEST(LoggerQueue, FullQueueDropsLinesThenReportsNoticeAndSummary) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto rec = install_recorder();
        L().set_max_queue_size(2);
        hold_worker(rec);
        for (int i = 0; i < 5; ++i)
            L().log_fmt<Level::INFO>("line {}", i); // 0 and 1 queued, 2..4 dropped
        EXPECT_EQ(L().get_total_dropped_since_sink_switch(), 3u);
        L().set_level(Level::ERROR); // the reports are written whatever the threshold
        L().log_fmt<Level::ERROR>("error line");  // dropped as well
        rec->release();
        L().flush();
        L().flush(); // the summary follows the batch that answered the first flush
        const auto lines = rec->snapshot();
        ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_TRUE(ends_with(lines[0], "] HOLD"));
        EXPECT_TRUE(contains(lines[1], "[WARN  ]"));
        EXPECT_TRUE(ends_with(lines[1], "] Overflow detected when processing the queue. Messages may have been "
                                        "dropped in the following batch."));
        // lines 0 and 1 are INFO and now below the raised threshold
        EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(\[WARN  \] .*\] Summary: At this point in time, the )"
                                                           R"(Logger dropped 4 messages over \d+\.\d\ds due to )"
                                                           R"(full queue\.$)")))
            << lines[2];
        // Writing the summary does not reset this total. Installing the next sink does, which is
        // why it reads 4 here and 0 after the switch below.
        EXPECT_EQ(L().get_total_dropped_since_sink_switch(), 4u);
        install_recorder("Other");
        EXPECT_EQ(L().get_total_dropped_since_sink_switch(), 0u);
    });
    EXPECT_CHILD_PASSED(r);
}

// A size of 0 is raised to 1. A line is then admitted while nothing is pending and a command while
// fewer than 2 entries are, so a queue that already refuses lines can still take a flush.
TEST(LoggerQueue, CommandsGetTwiceTheRoomOfLines) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto rec = install_recorder();
        L().set_max_queue_size(0);
        EXPECT_EQ(L().get_max_queue_size(), 1u);
        hold_worker(rec);
        EXPECT_TRUE(L().enqueue_log(Level::INFO, std::string("queued")));
        EXPECT_FALSE(L().enqueue_log(Level::INFO, std::string("dropped")));
        auto make_flush = [] {
            auto p = std::make_shared<std::promise<bool>>();
            auto f = p->get_future();
            const bool admitted = Logger::Impl::get().enqueue_command(LoggerCommand(FlushCommand{p}));
            return std::make_pair(admitted, std::move(f));
        };
        auto [first_admitted, first] = make_flush(); // 1 pending < 2: admitted
        auto [second_admitted, second] = make_flush(); // 2 pending: refused, answered at once
        EXPECT_TRUE(first_admitted);
        EXPECT_FALSE(second_admitted);
        // A zero timeout shows that the refused call answered the promise itself: the worker is
        // still held and cannot have done it.
        ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_FALSE(second.get());
        EXPECT_EQ(L().get_total_dropped_since_sink_switch(), 2u);
        rec->release();
        EXPECT_TRUE(first.get());
    });
    EXPECT_CHILD_PASSED(r);
}

// The worker puts the switch off until the rest of its batch is written. With A, the switch to X
// and B queued together, Prev gets HOLD, A, B and the switching line, and X starts with the line
// that names Prev.
TEST(LoggerWorker, SwitchInMidBatchKeepsLinesOnPreviousSink) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto prev = install_recorder("Prev");
        // Holding the worker is what makes A, the switch and B one batch. Taken one by one, B
        // could land on X.
        hold_worker(prev);
        L().log_fmt<Level::INFO>("A");
        auto x = std::make_shared<Record>();
        auto verdict = queue_sink(x, "X");
        L().log_fmt<Level::INFO>("B");
        prev->release();
        EXPECT_TRUE(verdict.get());
        L().flush();
        const auto p = prev->snapshot();
        ASSERT_EQ(p.size(), 4u);
        EXPECT_TRUE(ends_with(p[1], "] A"));
        EXPECT_TRUE(ends_with(p[2], "] B"));
        EXPECT_TRUE(contains(p[3], "[SYSTEM]"));
        EXPECT_TRUE(ends_with(p[3], "] Switching log sink to: X"));
        EXPECT_GE(prev->flushes, 1);
        EXPECT_TRUE(prev->destroyed);
        const auto n = x->snapshot();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_TRUE(ends_with(n[0], "] Log sink switched from: Prev"));
    });
    EXPECT_CHILD_PASSED(r);
}

// Two switches in one batch: the later one wins. The earlier sink is answered false, gets no line
// at all and is destroyed with the batch, so Prev names Second as its successor.
TEST(LoggerWorker, OnlyLastSwitchOfBatchIsInstalled) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto prev = install_recorder("Prev");
        hold_worker(prev);
        auto first = std::make_shared<Record>(), second = std::make_shared<Record>();
        auto v1 = queue_sink(first, "First");
        auto v2 = queue_sink(second, "Second");
        prev->release();
        EXPECT_FALSE(v1.get());
        EXPECT_TRUE(v2.get());
        L().flush(); // the batch, with the superseded sink, is gone by now
        EXPECT_TRUE(first->destroyed);
        EXPECT_TRUE(first->snapshot().empty());
        EXPECT_TRUE(ends_with(prev->snapshot().back(), "Switching log sink to: Second"));
    });
    EXPECT_CHILD_PASSED(r);
}

// The worker applies the sink-message flag as it stands at the end of the batch, not as it was
// when the switch was queued. Turning it off later in the batch therefore silences the lines on
// both sides.
TEST(LoggerWorker, SinkMessagesOffLaterInSameBatchSilencesSwitch) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto prev = install_recorder("Prev");
        hold_worker(prev);
        auto x = std::make_shared<Record>();
        auto verdict = queue_sink(x, "X");
        // Runs on its own thread because the worker is held: a setter that waits for the worker's
        // answer would block this thread before it could reach release().
        std::thread off([] { L().set_log_sink_messages_enabled(false); });
        // the flag command must be in the same batch: wait until it is queued
        while (true) {
            // The lock is taken anew on each pass so that the setter can get in between and queue
            // its command. The 2 entries are the sink switch and the flag command; HOLD has
            // already left the queue.
            std::lock_guard<std::mutex> lock(Logger::Impl::get().queue_mutex);
            if (Logger::Impl::get().queue.size() == 2)
                break;
        }
        prev->release();
        off.join();
        EXPECT_TRUE(verdict.get());
        EXPECT_EQ(prev->snapshot().size(), 1u); // just HOLD
        EXPECT_TRUE(x->snapshot().empty());
    });
    EXPECT_CHILD_PASSED(r);
}

// The sink throws on both "explode" lines. The first report is lost to the callback's own throw,
// the second is stored in errors, and "after" is still written, so both the worker and the
// callback thread have survived.
TEST(LoggerWorker, ThrowingSinkLosesLineButWorkerGoesOn) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto rec = install_recorder();
        ErrorSink errors;
        int calls = 0;
        L().set_write_error_callback([&calls, cb = errors.callback()](const std::string &t) {
            if (calls++ == 0)
                throw std::runtime_error("callback failure"); // swallowed on the callback thread
            cb(t);
        });
        L().log_fmt<Level::INFO>("explode");
        L().log_fmt<Level::INFO>("explode");
        L().log_fmt<Level::INFO>("after");
        L().flush();
        // Reports arrive on the callback thread, so the return of flush() does not mean that they
        // have been delivered.
        ASSERT_TRUE(errors.wait_for(1));
        EXPECT_EQ(errors.texts[0], "Logger worker error: boom");
        // Each lost line is summed up in the log once the sink takes a line
        // again: the summary goes before the line that the sink took.
        const auto lines = rec->snapshot();
        ASSERT_EQ(lines.size(), 3u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(contains(lines[i], "] Summary: At this point in time, the Logger lost 1 messages over "))
                << lines[i];
            EXPECT_TRUE(ends_with(lines[i], "s because the log could not be written.")) << lines[i];
        }
        EXPECT_TRUE(ends_with(lines[2], "] after"));
    });
    EXPECT_CHILD_PASSED(r);
}

// write_sync calls the sink on the calling thread, which is why the record is read without a
// flush() first. Of the first four calls, "now" and "odd" are stored.
TEST(LoggerSync, WriteSyncBypassesQueueWithSyncPrefix) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto rec = install_recorder();
        auto text = [](const char *s) {
            Logger::MemoryBuffer b;
            b.append(std::string_view(s));
            return b;
        };
        EXPECT_FALSE(L().write_sync(Level::DEBUG, text("below")));
        EXPECT_TRUE(L().write_sync(Level::WARN, text("now")));
        // a level outside the scale passes by its int value and prints UNK
        EXPECT_TRUE(L().write_sync(static_cast<Level>(7), text("odd")));
        EXPECT_FALSE(L().write_sync(Level::INFO, text("explode"))); // a throwing sink: false, sink kept
        const auto lines = rec->snapshot();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with("[LOGGER_SYNC] [WARN  ] [")) << lines[0];
        EXPECT_TRUE(ends_with(lines[0], "] now"));
        EXPECT_TRUE(lines[1].starts_with("[LOGGER_SYNC] [UNK   ] [")) << lines[1];
        // enqueue_log applies no threshold; the worker does
        EXPECT_TRUE(L().enqueue_log(Level::DEBUG, std::string("debug queued")));
        L().flush();
        EXPECT_EQ(rec->snapshot().size(), 2u);
    });
    EXPECT_CHILD_PASSED(r);
}

struct ThrowsStd {};
struct ThrowsInt {};

} // namespace
} // namespace quorvane::utils::logtest

// A specialisation of fmt::formatter has to stand in a namespace that encloses fmt, so the test
// namespaces are closed around these two. parse() is inherited from formatter<int>: "{}" is
// accepted as a format string, and the failure comes when the value is formatted.
template <> struct fmt::formatter<quorvane::utils::logtest::ThrowsStd> : fmt::formatter<int> {
    auto format(const quorvane::utils::logtest::ThrowsStd &, fmt::format_context &ctx) const -> decltype(ctx.out()) {
        throw std::runtime_error("x");
    }
};
template <> struct fmt::formatter<quorvane::utils::logtest::ThrowsInt> : fmt::formatter<int> {
    auto format(const quorvane::utils::logtest::ThrowsInt &, fmt::format_context &ctx) const -> decltype(ctx.out()) {
        throw 7;
    }
};

namespace quorvane::utils::logtest {
namespace {

// An INFO line that cannot be formatted is replaced by an ERROR line. It carries what() for a
// std::exception and a fixed text for the thrown int, and the caller sees no exception.
TEST(LoggerFormat, FormatFailuresBecomeErrorLines) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto rec = install_recorder();
        EXPECT_NO_THROW(L().log_fmt<Level::INFO>("value {}", ThrowsStd{}));
        EXPECT_NO_THROW(L().log_fmt<Level::INFO>("value {}", ThrowsInt{}));
        L().flush();
        const auto lines = rec->snapshot();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(contains(lines[0], "[ERROR ]"));
        EXPECT_TRUE(ends_with(lines[0], "] [FORMAT ERROR] x"));
        EXPECT_TRUE(ends_with(lines[1], "] [UNKNOWN FORMAT ERROR]"));
    });
    EXPECT_CHILD_PASSED(r);
}

TEST(LoggerLifecycleSink, LevelMapping) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto rec = install_recorder();
        // At the INFO threshold the three DEBUG cases would be filtered out, leaving 2 lines
        // instead of 5.
        L().set_level(Level::TRACE);
        const struct {
            int lifecycle_level;
            Level expected;
        } cases[] = {{3, Level::WARN}, {4, Level::ERROR}, {7, Level::DEBUG}, {0, Level::DEBUG}, {2, Level::DEBUG}};
        for (const auto &c : cases)
            log_lifecycle_line(static_cast<LifecycleLogLevel>(c.lifecycle_level), "[QVR_LifeCycle] text");
        L().flush();
        std::lock_guard<std::mutex> lock(rec->mutex);
        ASSERT_EQ(rec->levels.size(), std::size(cases));
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(rec->levels[i], cases[i].expected) << "lifecycle level " << cases[i].lifecycle_level;
            EXPECT_TRUE(ends_with(rec->lines[i], "] [QVR_LifeCycle] text"));
        }
    });
    EXPECT_CHILD_PASSED(r);
}

TEST(LoggerShutdown, QueuedLinesAreWrittenBeforeLastLine) {
    const auto r = in_child([] {
        auto guard = start_logger();
        auto rec = install_recorder();
        hold_worker(rec);
        for (int i = 0; i < 3; ++i)
            L().log_fmt<Level::INFO>("pending {}", i);
        // shutdown() waits for the worker to drain the queue, and the worker is held, so the call
        // needs a thread of its own.
        std::thread stopper([] { L().shutdown(); });
        // Waits until the request is visible; a line logged any earlier could still be admitted
        // and would upset the count below.
        while (!Logger::Impl::get().shutdown_requested.load())
            std::this_thread::yield();
        EXPECT_FALSE(L().log_fmt<Level::ERROR>("refused after the request"));
        rec->release();
        stopper.join();
        const auto lines = rec->snapshot();
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_TRUE(ends_with(lines[3], "] pending 2"));
        EXPECT_TRUE(contains(lines[4], "[SYSTEM]"));
        EXPECT_TRUE(ends_with(lines[4], "] Logger is shutting down."));
        EXPECT_GE(rec->flushes, 1);
        EXPECT_EQ(logger_state(), Stopped);
        // After shut-down: neutral answers, no panic.
        L().set_level(Level::ERROR);
        // INFO, not the ERROR just set: after the stop the setter has no effect and the getter
        // gives a neutral answer.
        EXPECT_EQ(L().level(), Level::INFO);
        EXPECT_EQ(L().get_max_queue_size(), 0u);
        EXPECT_EQ(L().get_total_dropped_since_sink_switch(), 0u);
        L().flush();
        EXPECT_FALSE(L().set_eventlog(L"source"));
        EXPECT_FALSE(L().should_log(Level::SYSTEM));
        EXPECT_TRUE(Logger::lifecycle_initialized());
    }); // the guard's do_logger_shutdown finds Stopped and only removes the lifecycle sink
    EXPECT_CHILD_PASSED(r);
}

TEST(LoggerPromises, DestroyedCommandGivesNeutralAnswer) {
    for (bool neutral : {false, true}) {
        std::future<bool> future;
        {
            auto promise = std::make_shared<std::promise<bool>>();
            future = promise->get_future();
            // The command and the local pointer both go at the end of this block. A pointer still
            // held would keep the promise unanswered and leave the wait below with nothing to end
            // it.
            LoggerCommand never_run(FlushCommand{promise});
        }
        EXPECT_EQ(wait_answer(future, neutral), neutral);
    }
    auto answered = std::make_shared<std::promise<bool>>();
    // Setting a std::promise twice throws std::future_error, which promise_set_safe keeps from the
    // caller; a null promise is accepted as well.
    promise_set_safe(answered, true);
    EXPECT_NO_THROW(promise_set_safe(answered, false));
    EXPECT_NO_THROW(promise_set_safe(nullptr, true));
}

// Threads abandoned by the lifecycle may still log while the process exits;
// the logger is never destroyed and its exit hook drains and stops the worker.
TEST(LoggerExit, LoggingFromThreadStillRunningAtExitIsSafe) {
    // The sleep grows from 5 to 25 ms over the rounds, so the exit meets the logging thread at
    // different points.
    for (int round = 0; round < 5; ++round) {
        test::TempDir dir;
        const auto file = dir / "exit.log";
        const auto r = test::run_in_child([&] {
            // Started without a guard: std::exit() does not unwind the stack, so a guard in this
            // lambda would not run and the exit hook has to do the shut-down.
            do_logger_startup(nullptr);
            if (!L().set_logfile(file.string()))
                return 2;
            std::thread([] {
                for (uint64_t i = 0;; ++i) {
                    L().log_fmt<Level::INFO>("late line {}", i);
                    if (i % 64 == 0)
                        std::this_thread::yield();
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 5));
            std::exit(0); // runs static destructors and atexit hooks while the thread logs
        });
        ASSERT_TRUE(r.exited) << "round " << round << ": " << r.output;
        EXPECT_EQ(r.exit_code, 0) << r.output;
        const std::string text = test::read_file(file);
        // The last line must be the end of the file: a late line written behind it would mean that
        // logging went on after the worker had said it was stopping.
        EXPECT_TRUE(ends_with(text, "] Logger is shutting down.\n")) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    }
}

} // namespace
} // namespace quorvane::utils::logtest
