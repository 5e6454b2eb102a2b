/*
 * Moves documents from the broker thread to a worker that swaps out the whole waiting list under
 * the mutex and destroys it unlocked, so give() never waits for a document being freed there.
 */
#include "broker/document_reclaimer.hpp"

#include <utility>

namespace quorvane::broker::internal {

void DocumentReclaimer::give(nlohmann::json document) {
    {
        std::lock_guard lock(mutex_);
        // Only the list counts, not the batch being freed: with a bound of 4, 8 documents can
        // exist here.
        if (waiting_.size() >= max_waiting_) return; // `document` is freed here, on leaving
        waiting_.push_back(std::move(document));
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run_(); });
    work_.notify_one();
}

void DocumentReclaimer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    waiting_.clear();
    // Without this reset, a thread started by a later give() would return as soon as it found the
    // list empty.
    stopping_ = false;
}

void DocumentReclaimer::run_() {
    std::vector<nlohmann::json> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return; // stopping, nothing left
        batch.swap(waiting_);
        lock.unlock();
        batch.clear(); // the documents are freed here, outside the lock
        lock.lock();
    }
}

} // namespace quorvane::broker::internal
