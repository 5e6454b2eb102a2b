#include "utils/logging/sink.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/compile.h>

#include "utils/format_tools.hpp"
#include "utils/platform.hpp"

namespace quorvane::utils {

LogMessage LogMessage::make_now(Logger::Level lvl, Logger::MemoryBuffer &&text) {
    LogMessage msg;
    msg.timestamp = std::chrono::system_clock::now();
    msg.pid = platform::get_pid();
    msg.tid = platform::get_native_thread_id();
    msg.level = lvl;
    msg.body = std::move(text);
    return msg;
}

LogMessage LogMessage::make_now(Logger::Level lvl, std::string_view text) {
    Logger::MemoryBuffer buf;
    buf.append(text.data(), text.data() + text.size());
    return make_now(lvl, std::move(buf));
}

namespace {

// "YYYY-MM-DD HH:MM:SS" of one UTC second, kept per thread.
struct SecondText {
    int64_t second = INT64_MIN;
    char text[32] = {};
    std::size_t size = 0;
};

std::string_view second_text(int64_t second) {
    thread_local SecondText cache;
    if (cache.second != second) {
        const std::string t = format_tools::formatted_time(
            std::chrono::system_clock::time_point(std::chrono::seconds(second)));
        // formatted_time ends in ".000000" for a whole second.
        cache.size = std::min(t.size() - 7, sizeof cache.text);
        std::memcpy(cache.text, t.data(), cache.size);
        cache.second = second;
    }
    return {cache.text, cache.size};
}

} // namespace

void Sink::append_line(LineBuffer &out, const LogMessage &msg, bool sync) {
    using namespace std::chrono;
    const int64_t us = duration_cast<microseconds>(msg.timestamp.time_since_epoch()).count();
    int64_t second = us / 1'000'000;
    int64_t frac = us % 1'000'000;
    if (frac < 0) { // before the epoch: borrow one second
        frac += 1'000'000;
        --second;
    }
    const char *name = level_to_string_internal(static_cast<int>(msg.level));
    const std::string_view when = second_text(second);
    const fmt::string_view body(msg.body.data(), msg.body.size());
    const std::string_view tag = sync ? "[LOGGER_SYNC] [" : "[LOGGER] [";
    out.append(tag.data(), tag.data() + tag.size());
    fmt::format_to(fmt::appender(out), FMT_COMPILE("{:<6}] ["), name);
    out.append(when.data(), when.data() + when.size());
    fmt::format_to(fmt::appender(out), FMT_COMPILE(".{:06}] [PID:{:5} TID:{:5}] "), frac, msg.pid, msg.tid);
    out.append(body.data(), body.data() + body.size());
    out.push_back('\n');
}

std::string Sink::format_logmsg(const LogMessage &msg, bool sync) {
    LineBuffer out;
    append_line(out, msg, sync);
    return fmt::to_string(out);
}

const char *Sink::level_to_string_internal(int level) {
    switch (level) {
    case 0: return "TRACE";
    case 1: return "DEBUG";
    case 2: return "INFO";
    case 3: return "WARN";
    case 4: return "ERROR";
    case 5: return "SYSTEM";
    default: return "UNK";
    }
}

} // namespace quorvane::utils
