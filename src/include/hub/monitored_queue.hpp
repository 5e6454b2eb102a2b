#pragma once
// hub::MonitoredQueue: the bounded queue of an endpoint's outbound peer
// messages. Any thread pushes a copy of its message; the one thread that owns
// the endpoint's sockets drains the queue and sends. A full queue drops its
// oldest entry (counted), so a pusher never blocks and memory stays bounded.
//
// Threads: push from any thread; drain from the socket owner. Both hold the
// queue's mutex for their whole run, so entries pushed while a drain runs
// wait for the next drain. An endpoint that serialises its socket sends with
// a lock of its own takes this queue's mutex first. The counters are atomic
// and may be read without the lock.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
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

template <typename Entry> class MonitoredQueue {
public:
    static constexpr uint64_t kDefaultMaxDepth = 256;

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

    // Hands every entry, oldest first, to `fn` (by reference) and removes it.
    // `fn` runs under the queue's mutex: it must not push to this queue.
    // A `fn` that throws, or that returns false, counts one send error; the
    // entry is gone either way and the drain goes on.
    template <typename Fn> void drain(Fn &&fn) {
        std::lock_guard lk(mu_);
        while (!items_.empty()) {
            bool sent = true;
            try {
                if constexpr (std::is_convertible_v<std::invoke_result_t<Fn &, Entry &>, bool>) {
                    sent = static_cast<bool>(fn(items_.front()));
                } else {
                    fn(items_.front());
                }
            } catch (...) {
                sent = false;
            }
            if (!sent) send_errors_.fetch_add(1, std::memory_order_relaxed);
            items_.pop_front();
        }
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
