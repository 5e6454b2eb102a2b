#pragma once
// The record of one log line and the abstract output end of the logger.
// Internal to the library: programs reach sinks only through the logger's
// setters.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/logger.hpp"

namespace quorvane::utils {

// One line: stamped by the thread that logged it. Move-only because the body
// buffer cannot be copied; a move hands over the body's heap block, or copies
// the inline bytes when the text still fits them.
struct LogMessage {
    std::chrono::system_clock::time_point timestamp{};
    uint64_t pid = 0;
    uint64_t tid = 0;
    Logger::Level level = Logger::Level::INFO;
    Logger::MemoryBuffer body;

    LogMessage() = default;
    LogMessage(LogMessage &&) noexcept = default;
    LogMessage &operator=(LogMessage &&) noexcept = default;
    LogMessage(const LogMessage &) = delete;
    LogMessage &operator=(const LogMessage &) = delete;

    // A line stamped now by the calling thread.
    static LogMessage make_now(Logger::Level lvl, Logger::MemoryBuffer &&text);
    static LogMessage make_now(Logger::Level lvl, std::string_view text);
};

// The worker's formatting target: lines are appended to it and handed over
// in runs of at most kMaxBatchBytes.
using LineBuffer = fmt::memory_buffer;
inline constexpr std::size_t kMaxBatchBytes = 64 * 1024;

// Thrown by write_lines when only part of the run was lost: `lost` lines.
// `reported_before`: the cause was already reported (a file still missing).
struct LinesLostError : std::runtime_error {
    LinesLostError(const std::string &what, std::size_t lost_lines, bool reported = false)
        : std::runtime_error(what), lost(lost_lines), reported_before(reported) {}
    std::size_t lost;
    bool reported_before;
};

// Every call into a sink is serialised by the logger's sink mutex, so sinks
// take no lock of their own.
class Sink {
  public:
    virtual ~Sink() = default;
    // Formats `msg` into one line and delivers it; `sync` marks a line written
    // by the calling thread instead of the worker.
    virtual void write(const LogMessage &msg, bool sync) = 0;
    virtual void flush() = 0;
    virtual std::string description() const = 0;

    // Sinks that take a run of lines already formatted by append_line say so;
    // the worker then hands them `text`: `count` whole lines, at most
    // kMaxBatchBytes unless a single line is longer. Throws on a failed write
    // (every line of `text` is then lost, or LinesLostError says how many).
    virtual bool takes_formatted_lines() const { return false; }
    virtual void write_lines(std::string_view /*text*/, std::size_t /*count*/) {}

    // "[LOGGER] [LEVEL ] [time] [PID:    p TID:    t] body\n"
    static std::string format_logmsg(const LogMessage &msg, bool sync);
    // The same line appended to `out`. The time text is built at most once a
    // second per thread; only the microseconds change within it.
    static void append_line(LineBuffer &out, const LogMessage &msg, bool sync);
    static const char *level_to_string_internal(int level);
};

} // namespace quorvane::utils
