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

// "[PID:    p TID:    t] " of the last process and thread seen, kept per
// thread: a run of lines mostly comes from one thread.
std::string_view id_text(uint64_t pid, uint64_t tid) {
    struct IdText {
        uint64_t pid = 0;
        uint64_t tid = 0;
        bool valid = false;
        char text[64] = {};
        std::size_t size = 0;
    };
    thread_local IdText cache;
    if (!cache.valid || cache.pid != pid || cache.tid != tid) {
        const auto r = fmt::format_to_n(cache.text, sizeof cache.text, FMT_COMPILE("[PID:{:5} TID:{:5}] "), pid, tid);
        cache.size = std::min(r.size, sizeof cache.text);
        cache.pid = pid;
        cache.tid = tid;
        cache.valid = true;
    }
    return {cache.text, cache.size};
}

constexpr std::size_t kNameWidth = 6;

char *put(char *at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

} // namespace

// The worker formats every queued line here: the line's length is known
// before a byte is written, so the buffer grows once and the pieces are
// copied straight in.
void Sink::append_line(LineBuffer &out, const LogMessage &msg, bool sync) {
    using namespace std::chrono;
    const int64_t us = duration_cast<microseconds>(msg.timestamp.time_since_epoch()).count();
    int64_t second = us / 1'000'000;
    int64_t frac = us % 1'000'000;
    if (frac < 0) { // before the epoch: borrow one second
        frac += 1'000'000;
        --second;
    }
    // "[LOGGER] [INFO  ] [<time>.uuuuuu] [PID:    p TID:    t] body\n"
    const std::string_view prefix = sync ? "[LOGGER_SYNC] [" : "[LOGGER] [";
    const char *name = level_to_string_internal(static_cast<int>(msg.level));
    const std::size_t name_size = std::min<std::size_t>(std::strlen(name), kNameWidth);
    const std::string_view time = second_text(second);
    const std::string_view ids = id_text(msg.pid, msg.tid);
    const std::string_view body(msg.body.data(), msg.body.size());
    constexpr std::size_t kMicro = 9; // ".uuuuuu] "
    const std::size_t start = out.size();
    out.resize(start + prefix.size() + kNameWidth + 3 + time.size() + kMicro + ids.size() + body.size() + 1);
    char *at = out.data() + start;
    at = put(at, prefix);
    at = put(at, std::string_view(name, name_size)); // padded to six
    std::memset(at, ' ', kNameWidth - name_size);
    at += kNameWidth - name_size;
    at = put(at, "] [");
    at = put(at, time);
    // The microseconds with leading zeros.
    at[0] = '.';
    for (int i = 6; i >= 1; --i) {
        at[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    at[7] = ']';
    at[8] = ' ';
    at = put(at + kMicro, ids);
    at = put(at, body);
    *at = '\n';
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
