#pragma once
// Frees parsed documents of large bodies on a thread of its own. A document
// read from a body of a megabyte can hold tens of thousands of nodes, each
// freed on its own: on the broker thread that takes milliseconds for which
// every other client's answer waits.
//
// Threads: give() and stop() on the broker thread only; the reclaimer thread
// frees what it is given. At most `max_waiting` documents wait at a time:
// beyond that give() frees the document itself, so a reclaimer that falls
// behind costs time on the broker thread, never unbounded memory.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::broker::internal {

class DocumentReclaimer {
public:
    explicit DocumentReclaimer(std::size_t max_waiting) : max_waiting_(max_waiting) {}
    ~DocumentReclaimer() { stop(); }
    DocumentReclaimer(const DocumentReclaimer &) = delete;
    DocumentReclaimer &operator=(const DocumentReclaimer &) = delete;

    // Takes `document` to be freed later; the thread starts on the first call.
    void give(nlohmann::json document);
    // Frees what waits and ends the thread; a later give() starts it again.
    void stop();

private:
    void run_();

    const std::size_t max_waiting_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::vector<nlohmann::json> waiting_; // under mutex_
    bool stopping_ = false;               // under mutex_
    std::thread thread_;                  // broker thread only
};

} // namespace quorvane::broker::internal
