// The logger's worker thread: the only consumer of the command queue and the
// only thread that writes queued lines. Errors it meets go to the write-error
// callback on the dispatcher thread; lines the sink loses are counted, noted
// once on stderr and summarised in the log once it takes lines again.
#include <algorithm>
#include <optional>

#include "utils/logging/console_sink.hpp"
#include "utils/logging/logger_impl.hpp"
#include "utils/logging/syslog_sink.hpp"

namespace quorvane::utils {

namespace {

struct OverflowReport {
    uint64_t count;
    double seconds;
};

template <typename T> constexpr bool is_cmd(const LoggerCommand &c) {
    return std::holds_alternative<T>(c);
}

} // namespace

void Logger::Impl::report_error_(std::string text) {
    if (!write_error_callback)
        return;
    // The report carries its own copy of the callback as it is now. In a
    // forked child (child_mutex_ held) it waits until the logger's locks are
    // released; there is no dispatcher thread there.
    if (forked_child.load(std::memory_order_acquire)) {
        child_reports_.emplace_back(write_error_callback, std::move(text));
        return;
    }
    callback_dispatcher.post([cb = write_error_callback, t = std::move(text)] { cb(t); });
}

// The child of a fork has no worker: the calling thread carries out its own
// command, one thread at a time, and lines go to the sink one by one.
bool Logger::Impl::run_in_child_(LoggerCommand &cmd) noexcept {
    bool accepted = true;
    try {
        std::lock_guard<std::mutex> lock(child_mutex_);
        try {
            handle_command_(cmd, true);
            if (auto *set_sink = std::get_if<SetSinkCommand>(&cmd))
                switch_sink_(*set_sink);
        } catch (const std::exception &e) {
            report_error_(fmt::format("Logger worker error: {}", e.what()));
        } catch (...) {
            report_error_("Logger worker error: unknown exception");
        }
    } catch (...) {
        accepted = false; // out of memory while reporting
    }
    reject_command_due_to_shutdown(cmd); // answers a command left unanswered
    run_child_reports_();
    return accepted;
}

void Logger::Impl::run_child_reports_() noexcept {
    // A callback that logs a failing line adds a report: the outer loop runs it.
    thread_local bool running = false;
    if (running)
        return;
    running = true;
    for (;;) {
        std::pair<std::function<void(const std::string &)>, std::string> report;
        {
            std::lock_guard<std::mutex> lock(child_mutex_);
            if (child_reports_.empty())
                break;
            report = std::move(child_reports_.front());
            child_reports_.erase(child_reports_.begin());
        }
        try {
            report.first(report.second);
        } catch (...) {
            // a failing callback must not reach the logging thread
        }
    }
    running = false;
}

template <typename Write>
Logger::Impl::WriteResult Logger::Impl::write_counted_locked_(size_t lines, Write &&write) {
    WriteResult result;
    if (!write_outage_.active() || write_outage_summary_locked_(result)) {
        try {
            write();
            return result;
        } catch (const LinesLostError &e) {
            result.lost = std::min(e.lost, lines);
            result.error = e.what();
            result.reported_before = e.reported_before;
        } catch (const std::exception &e) {
            result.lost = lines;
            result.error = e.what();
        } catch (...) {
            result.lost = lines;
            result.error = "unknown exception";
        }
    } else {
        result.lost = lines;
    }
    note_loss_locked_(result);
    return result;
}

// True when the summary reached the log; else `failure` says why not.
bool Logger::Impl::write_outage_summary_locked_(WriteResult &failure) {
    try {
        sink->write(LogMessage::make_now(Level::WARN, write_outage_.summary()), false);
        write_outage_.end();
        return true;
    } catch (const LinesLostError &e) {
        failure.error = e.what();
        failure.reported_before = e.reported_before;
    } catch (const std::exception &e) {
        failure.error = e.what();
    } catch (...) {
        failure.error = "unknown exception";
    }
    return false;
}

void Logger::Impl::note_loss_locked_(const WriteResult &result) {
    if (!write_outage_.record_loss(result.lost))
        return;
    // The console sink is stderr: the notice would fail there too, or, with
    // stderr closed, go to whatever file now has its descriptor number.
    if (dynamic_cast<const ConsoleSink *>(sink.get()) != nullptr)
        return;
    std::string where = "the log";
    try {
        where = sink->description();
    } catch (...) {
        // a sink that cannot describe itself is still named
    }
    try {
        write_stderr_notice(fmt::format("Logger: cannot write to {} ({}); log lines are lost until it can be written "
                                        "again, and the log will then say how many",
                                        where, result.error));
    } catch (...) {
        // out of memory while formatting
    }
}

void Logger::Impl::report_write_error_(const WriteResult &result) {
    if (!result.error.empty() && !result.reported_before)
        report_error_(fmt::format("Logger worker error: {}", result.error));
}

Logger::Impl::WriteResult Logger::Impl::write_message_locked(const LogMessage &msg, bool sync) {
    return write_counted_locked_(1, [&] { sink->write(msg, sync); });
}

Logger::Impl::WriteResult Logger::Impl::write_lines_locked(std::string_view text, size_t count) {
    return write_counted_locked_(count, [&] { sink->write_lines(text, count); });
}

void Logger::Impl::write_own_line_locked_(Level lvl, std::string_view text) {
    if (!sink)
        return;
    try {
        report_write_error_(write_message_locked(LogMessage::make_now(lvl, text), false));
    } catch (const std::exception &e) {
        report_error_(fmt::format("Logger worker error: {}", e.what()));
    } catch (...) {
        report_error_("Logger worker error: unknown exception");
    }
}

void Logger::Impl::flush_locked_() {
    if (!sink)
        return;
    try {
        sink->flush();
    } catch (const std::exception &e) {
        report_error_(fmt::format("Logger worker error: {}", e.what()));
    } catch (...) {
        report_error_("Logger worker error: unknown exception");
    }
}

void Logger::Impl::handle_command_(LoggerCommand &cmd, bool is_last_sink_command) {
    if (auto *msg = std::get_if<LogMessage>(&cmd)) {
        std::lock_guard<std::mutex> lock(sink_mutex);
        // Second threshold test: raising the level also discards queued lines.
        if (sink && static_cast<int>(msg->level) >= static_cast<int>(level.load(std::memory_order_relaxed))) {
            report_write_error_(write_message_locked(*msg, false));
        }
    } else if (auto *set_sink = std::get_if<SetSinkCommand>(&cmd)) {
        // Superseded in its batch: destroyed with the batch, never installed.
        if (!is_last_sink_command)
            promise_set_safe(set_sink->promise, false);
    } else if (auto *creation_error = std::get_if<SinkCreationErrorCommand>(&cmd)) {
        report_error_(creation_error->error_msg);
        promise_set_safe(creation_error->promise, false);
    } else if (auto *flush_cmd = std::get_if<FlushCommand>(&cmd)) {
        {
            std::lock_guard<std::mutex> lock(sink_mutex);
            if (sink)
                sink->flush();
        }
        promise_set_safe(flush_cmd->promise, true);
    } else if (auto *set_cb = std::get_if<SetErrorCallbackCommand>(&cmd)) {
        write_error_callback = std::move(set_cb->callback);
        promise_set_safe(set_cb->promise, true);
    } else if (auto *set_msgs = std::get_if<SetLogSinkMessagesCommand>(&cmd)) {
        log_sink_messages_enabled = set_msgs->enabled;
        promise_set_safe(set_msgs->promise, true);
    }
}

// One lock for the whole run. A sink that takes formatted lines gets them in
// writes of at most kMaxBatchBytes, whole lines only, in order; nothing stays
// in the buffer when the run is done. A failed write is reported once per
// run, with the number of lines it lost.
void Logger::Impl::write_run_(std::vector<LoggerCommand> &batch, size_t first, size_t last) {
    // Longest line header: "[LOGGER_SYNC] [SYSTEM] [<26>] [PID:<20> TID:<20>] " and '\n'.
    constexpr size_t kHeaderBound = 128;
    std::lock_guard<std::mutex> lock(sink_mutex);
    if (!sink)
        return;
    // Second threshold test: raising the level also discards queued lines.
    const int threshold = static_cast<int>(level.load(std::memory_order_relaxed));

    if (!sink->takes_formatted_lines()) {
        for (size_t i = first; i < last; ++i) {
            const auto &msg = std::get<LogMessage>(batch[i]);
            if (static_cast<int>(msg.level) < threshold)
                continue;
            report_write_error_(write_message_locked(msg, false));
        }
        return;
    }

    size_t lines = 0;
    size_t lost = 0;
    std::string first_error;
    const auto hand_over = [&] {
        if (lines == 0)
            return;
        const WriteResult result = write_lines_locked(std::string_view(line_buffer_.data(), line_buffer_.size()), lines);
        if (first_error.empty() && !result.error.empty() && !result.reported_before)
            first_error = result.error;
        lost += result.lost;
        line_buffer_.clear();
        lines = 0;
    };
    line_buffer_.clear();
    for (size_t i = first; i < last; ++i) {
        const auto &msg = std::get<LogMessage>(batch[i]);
        if (static_cast<int>(msg.level) < threshold)
            continue;
        if (lines != 0 && line_buffer_.size() + msg.body.size() + kHeaderBound > kMaxBatchBytes)
            hand_over();
        Sink::append_line(line_buffer_, msg, false);
        ++lines;
    }
    hand_over();
    if (line_buffer_.capacity() > 4 * kMaxBatchBytes)
        line_buffer_ = LineBuffer(); // one huge line: do not keep its memory
    if (!first_error.empty())
        report_error_(fmt::format("Logger worker error: {} ({} lines lost)", first_error, lost));
}

void Logger::Impl::switch_sink_(SetSinkCommand &cmd) {
    auto describe = [this](const Sink *s) -> std::string {
        if (!s)
            return "null";
        try {
            return s->description();
        } catch (const std::exception &e) {
            report_error_(fmt::format("Logger worker error: {}", e.what()));
        } catch (...) {
            report_error_("Logger worker error: unknown exception");
        }
        return "null";
    };

    std::lock_guard<std::mutex> lock(sink_mutex);
    const bool announce = log_sink_messages_enabled;
    std::string previous_description;
    if (announce) {
        const std::string next_description = describe(cmd.new_sink.get());
        previous_description = describe(sink.get());
        if (sink) {
            write_own_line_locked_(Level::SYSTEM, fmt::format("Switching log sink to: {}", next_description));
            flush_locked_();
        }
    }
    total_dropped_since_sink_switch.store(0, std::memory_order_relaxed);
    std::unique_ptr<Sink> previous = std::move(sink);
    sink = std::move(cmd.new_sink);
    // The installed syslog sink owns the process's syslog identity; claim it
    // before the previous sink (maybe a syslog sink) decides about closelog.
    if (auto *syslog_sink = dynamic_cast<SyslogSink *>(sink.get()))
        syslog_sink->claim_identity();
    previous.reset();
    if (announce && sink)
        write_own_line_locked_(Level::SYSTEM, fmt::format("Log sink switched from: {}", previous_description));
    promise_set_safe(cmd.promise, true);
}

void Logger::Impl::worker_loop() {
    std::vector<LoggerCommand> &batch = worker_batch_;
    for (;;) {
        std::optional<OverflowReport> overflow;
        bool only_lines = false;
        {
            std::unique_lock<std::mutex> lock = lock_briefly_held(queue_mutex);
            queue_cv.wait(lock, [this] { return !queue.empty() || shutdown_requested.load(std::memory_order_acquire); });
            batch.swap(queue);
            only_lines = queued_commands_ == 0;
            queued_commands_ = 0;
            if (overflow_detected.exchange(false, std::memory_order_acq_rel)) {
                const uint64_t count = dropped_since_report.exchange(0, std::memory_order_acq_rel);
                if (count != 0) {
                    const auto elapsed = std::chrono::system_clock::now() - first_drop_time;
                    overflow = OverflowReport{
                        count, static_cast<double>(
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
                                   1e9};
                }
            }
            if (shutdown_requested.load(std::memory_order_acquire))
                g_logger_state.store(ShuttingDown, std::memory_order_release);
        }

        if (overflow) {
            std::lock_guard<std::mutex> lock(sink_mutex);
            write_own_line_locked_(Level::WARN, "Overflow detected when processing the queue. Messages may have "
                                                "been dropped in the following batch.");
        }

        std::optional<size_t> last_sink_command;
        for (size_t i = 0; i < batch.size() && !only_lines; ++i) {
            if (is_cmd<SetSinkCommand>(batch[i]))
                last_sink_command = i;
        }

        if (only_lines && !batch.empty())
            write_run_(batch, 0, batch.size());
        for (size_t i = 0; i < batch.size() && !only_lines;) {
            if (is_cmd<LogMessage>(batch[i])) {
                size_t end = i + 1;
                while (end < batch.size() && is_cmd<LogMessage>(batch[end]))
                    ++end;
                write_run_(batch, i, end);
                i = end;
                continue;
            }
            // A throwing sink loses its line, never the worker.
            try {
                handle_command_(batch[i], last_sink_command && *last_sink_command == i);
            } catch (const std::exception &e) {
                report_error_(fmt::format("Logger worker error: {}", e.what()));
            } catch (...) {
                report_error_("Logger worker error: unknown exception");
            }
            ++i;
        }

        if (overflow) {
            std::lock_guard<std::mutex> lock(sink_mutex);
            write_own_line_locked_(
                Level::WARN,
                fmt::format("Summary: At this point in time, the Logger dropped {} messages over {:.2f}s due to "
                            "full queue.",
                            overflow->count, overflow->seconds));
        }

        if (last_sink_command) {
            try {
                switch_sink_(std::get<SetSinkCommand>(batch[*last_sink_command]));
            } catch (...) {
                // only allocation can fail here; the caller sees a broken promise
            }
        }

        batch.clear(); // keeps the capacity for the next exchange

        if (shutdown_requested.load(std::memory_order_acquire)) {
            const uint8_t state = logger_state();
            if (state == ShuttingDown || state == Stopped) {
                std::lock_guard<std::mutex> queue_lock(queue_mutex);
                if (queue.empty()) {
                    std::lock_guard<std::mutex> sink_lock(sink_mutex);
                    write_own_line_locked_(Level::SYSTEM, "Logger is shutting down.");
                    flush_locked_();
                    g_logger_state.store(Stopped, std::memory_order_release);
                    return;
                }
            }
        }
    }
}

} // namespace quorvane::utils
