#pragma once
// hub::MonitoredQueue: the bounded queue of an endpoint's outbound peer
// messages. Any thread pushes a copy of its message; the one thread that owns
// the endpoint's sockets drains the queue and sends. A full queue drops its
// oldest entry (counted), so a pusher never blocks and memory stays bounded.
//
// Threads: push from any thread; drain from the socket owner, one drain at a
// time. The mutex is held only to add entries or to move them in and out:
// a drain takes the whole backlog out, sends it without the lock (so a
// pusher never waits for a send) and puts back in front what could not leave
// before its deadline. An endpoint that serialises its socket sends with a
// lock of its own takes that lock inside the drain's fn, never under this
// queue's mutex. The counters are atomic and may be read without the lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::hub {

// One outbound message of an endpoint.
struct PendingCtrlSend {
    std::string identity;            // routing identity of the target consumer; empty on a consumer's end
    std::string type;                // control message type; empty for data entries
    std::vector<std::byte> payload;  // copy of the message body
    bool is_data = false;            // true: data frame ("A"); false: typed control message ("C")
};

// What a drain's fn made of one entry.
enum class DrainStep {
    Sent,   // gone
    Failed, // gone, counted in send_errors()
    Retry,  // cannot leave now: it and the entries behind it stay queued
};

template <typename Entry> class MonitoredQueue {
public:
    static constexpr uint64_t kDefaultMaxDepth = 256;
    // How long one drain pass sends by default: a pump or peer-thread cycle
    // stays short whatever the backlog.
    static constexpr std::chrono::milliseconds kDrainBudget{3};

    // `max_depth` 0: unbounded.
    explicit MonitoredQueue(uint64_t max_depth = kDefaultMaxDepth) : max_depth_(max_depth) {}
    MonitoredQueue(const MonitoredQueue &) = delete;
    MonitoredQueue &operator=(const MonitoredQueue &) = delete;

    // Appends `entry`; when full, the oldest entry goes first (counted in dropped()).
    void push(Entry entry) {
        std::lock_guard lk(mu_);
        if (max_depth_ != 0 && items_.size() >= max_depth_) {
            items_.pop_front();
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
        items_.push_back(std::move(entry));
        pushed_.fetch_add(1, std::memory_order_relaxed);
    }

    // Hands the entries, oldest first, to `fn` (by reference) until the queue
    // is empty, `deadline` has passed (checked after each entry) or an entry
    // cannot leave now. `fn` returns a DrainStep, a bool (false: Failed) or
    // nothing (Sent); one that throws counts as Failed. Sent and Failed
    // entries are gone (Failed counts one send error); a Retry entry and all
    // behind it stay queued in order, ahead of entries pushed meanwhile, and
    // the depth applies again (oldest dropped, counted). `fn` runs without
    // the queue's mutex and may push.
    template <typename Fn> void drain(Fn &&fn, std::chrono::steady_clock::time_point deadline) {
        std::deque<Entry> batch;
        {
            std::lock_guard lk(mu_);
            batch.swap(items_);
        }
        while (!batch.empty()) {
            DrainStep step = DrainStep::Sent;
            try {
                using R = std::invoke_result_t<Fn &, Entry &>;
                if constexpr (std::is_same_v<R, DrainStep>) {
                    step = fn(batch.front());
                } else if constexpr (std::is_convertible_v<R, bool>) {
                    step = static_cast<bool>(fn(batch.front())) ? DrainStep::Sent : DrainStep::Failed;
                } else {
                    fn(batch.front());
                }
            } catch (...) {
                step = DrainStep::Failed;
            }
            if (step == DrainStep::Retry) break;
            if (step == DrainStep::Failed) send_errors_.fetch_add(1, std::memory_order_relaxed);
            batch.pop_front();
            if (std::chrono::steady_clock::now() >= deadline) break;
        }
        if (batch.empty()) return;
        std::lock_guard lk(mu_);
        items_.insert(items_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        while (max_depth_ != 0 && items_.size() > max_depth_) {
            items_.pop_front();
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // One pass within the default budget.
    template <typename Fn> void drain(Fn &&fn) {
        drain(std::forward<Fn>(fn), std::chrono::steady_clock::now() + kDrainBudget);
    }

    uint64_t max_depth() const { return max_depth_; }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
    uint64_t send_errors() const { return send_errors_.load(std::memory_order_relaxed); }
    size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }

private:
    mutable std::mutex mu_;
    std::deque<Entry> items_; // oldest first
    const uint64_t max_depth_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> send_errors_{0};
};

} // namespace quorvane::hub
