#pragma once
// Rate limit for log lines that a peer can repeat at will (one per malformed
// message or frame). Each cause has its own budget per interval: its first
// `burst` lines are written; the lines that follow within the interval are
// only counted, and the count is handed back once the interval has passed, by
// the next line of that cause (admit) or by a periodic flush. A flood therefore
// costs at most burst + 1 lines per cause and interval, whatever its rate.
//
// Not thread-safe: one owner thread, or the owner's lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvane::utils {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration interval, uint32_t burst = 1) : interval_(interval), burst_(burst) {}

    struct Admission {
        bool write = false;      // write this line
        uint64_t suppressed = 0; // lines of this cause held back before it
    };

    // `cause` names the kind of line: its format text, or the text itself
    // when it has no variable part. Past kMaxCauses distinct causes, quiet
    // ones are forgotten and, if that is not enough, the rest share one budget.
    Admission admit(std::string_view cause, Clock::time_point now = Clock::now()) {
        if (entries_.size() >= kMaxCauses && entries_.find(std::string(cause)) == entries_.end()) {
            forget_quiet_(now);
            if (entries_.size() >= kMaxCauses) cause = {};
        }
        auto [it, fresh] = entries_.try_emplace(std::string(cause));
        Entry &e = it->second;
        Admission a{true, 0};
        if (fresh || now - e.window_start >= interval_) {
            a.suppressed = e.suppressed;
            e = Entry{now, 0, 0};
        }
        if (e.written == burst_) {
            ++e.suppressed;
            return {};
        }
        ++e.written;
        return a;
    }

    // report(cause, count) for every cause whose interval has passed with
    // lines held back; their counts start again from zero.
    template <typename Report> void flush(Report &&report, Clock::time_point now = Clock::now()) {
        for (auto &[cause, e] : entries_) {
            if (e.suppressed == 0 || now - e.window_start < interval_) continue;
            const uint64_t n = e.suppressed;
            e = Entry{now, burst_, 0}; // the count line spends this window
            report(std::string_view(cause), n);
        }
    }

    Clock::duration interval() const { return interval_; }

private:
    static constexpr std::size_t kMaxCauses = 64;
    void forget_quiet_(Clock::time_point now) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            const bool quiet = it->second.suppressed == 0 && now - it->second.window_start >= interval_;
            it = quiet ? entries_.erase(it) : std::next(it);
        }
    }
    struct Entry {
        Clock::time_point window_start{};
        uint32_t written = 0;    // lines written in this window
        uint64_t suppressed = 0; // lines held back in this window
    };
    Clock::duration interval_;
    uint32_t burst_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace quorvane::utils
