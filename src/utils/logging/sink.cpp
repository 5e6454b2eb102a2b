#include "utils/logging/sink.hpp"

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

std::string Sink::format_logmsg(const LogMessage &msg, bool sync) {
    const char *name = level_to_string_internal(static_cast<int>(msg.level));
    const std::string when = format_tools::formatted_time(msg.timestamp);
    const fmt::string_view body(msg.body.data(), msg.body.size());
    if (sync)
        return fmt::format("[LOGGER_SYNC] [{:<6}] [{}] [PID:{:5} TID:{:5}] {}\n", name, when, msg.pid, msg.tid, body);
    return fmt::format("[LOGGER] [{:<6}] [{}] [PID:{:5} TID:{:5}] {}\n", name, when, msg.pid, msg.tid, body);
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
