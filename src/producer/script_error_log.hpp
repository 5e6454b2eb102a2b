#pragma once
// producer::ScriptErrorLog: the log lines of repeated script errors. A script
// that fails every cycle would otherwise write a line (a traceback) per
// cycle, gigabytes a day. Per cause (a callback), the first error is written
// in full; the ones that follow within the interval are only counted, and
// the first error after the interval writes one line with the count and its
// own text. The role's error counters count every error; this only decides
// what is written.
//
// Threads: any (the loop, inbox and interpreter threads); one mutex.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/logging/log_throttle.hpp"

namespace quorvane::producer {

class ScriptErrorLog {
public:
    static constexpr std::chrono::seconds kInterval{5};

    explicit ScriptErrorLog(std::chrono::steady_clock::duration interval = kInterval) : throttle_(interval) {}

    // One error of `cause` ("on_produce"): `line` is the full line as it
    // always read, `text` the error's own text, whose first line a count
    // line carries.
    void error(std::string_view cause, const std::string &line, std::string_view text);
    // Writes the counts still held back (at the role's stop).
    void flush();

private:
    void write_count_(std::string_view cause, uint64_t count);

    std::mutex mu_;
    utils::LogThrottle throttle_;                             // guarded by mu_
    std::unordered_map<std::string, std::string> last_text_; // guarded by mu_
};

} // namespace quorvane::producer
