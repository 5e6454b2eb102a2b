#pragma once
// Due times of named timers, earliest first, so the broker's pass looks at a
// channel only when its deadline has come instead of walking the registry.
//
// One live due time per name: schedule() replaces it, and an older heap item
// left behind is recognised as stale when it reaches the top and dropped.
// take_due() hands out each name whose live due time has come and forgets it;
// the caller re-checks the registry entry and schedules again if need be.
#include <chrono>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane::broker {

class DeadlineIndex {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void schedule(const std::string &name, TimePoint due) {
        live_[name] = due;
        heap_.emplace(due, name);
    }

    void cancel(const std::string &name) { live_.erase(name); }

    // True when some name is due at `now` (stale heap items are dropped).
    bool any_due(TimePoint now) {
        drop_stale_();
        return !heap_.empty() && heap_.top().first <= now;
    }

    // Names whose live due time is at or before `now`, earliest first.
    std::vector<std::string> take_due(TimePoint now) {
        std::vector<std::string> names;
        while (any_due(now)) {
            names.push_back(heap_.top().second);
            live_.erase(heap_.top().second);
            heap_.pop();
        }
        return names;
    }

    std::size_t size() const { return live_.size(); }

private:
    using Item = std::pair<TimePoint, std::string>;

    void drop_stale_() {
        while (!heap_.empty()) {
            const auto it = live_.find(heap_.top().second);
            if (it != live_.end() && it->second == heap_.top().first) return;
            heap_.pop();
        }
    }

    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap_;
    std::unordered_map<std::string, TimePoint> live_;
};

} // namespace quorvane::broker
