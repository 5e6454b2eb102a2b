#pragma once
// Reads large message bodies on a thread of its own. The JSON library reads a
// 1 MB body in tens of milliseconds; on the broker thread every other client
// would wait that long for its answer.
//
// Threads: submit, take and clear_wake on the broker thread only; the parse
// thread reads the submitted texts and writes results under mutex_.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace quorvane::broker::internal {

class BodyParser {
public:
    // The document, or the library's error text when the body was refused.
    // A "metrics" object too large to be stored is dropped here, once
    // measured: the broker thread neither holds nor measures the megabytes
    // it parses into, only learns from the document that it was over the
    // bound (unstorable_metrics, metrics_store.hpp).
    struct Result {
        std::optional<nlohmann::json> body;
        std::string error;
    };

    BodyParser();
    ~BodyParser();
    BodyParser(const BodyParser &) = delete;
    BodyParser &operator=(const BodyParser &) = delete;

    // Queues `text` for the bounded strict parse; the bytes must stay valid
    // and unchanged until its result was taken or stop() returned. Texts are
    // read in the order submitted. With `drop_unstorable_metrics`, a top-level
    // "metrics" object over the stored-document bound is dropped (Result).
    // Returns the ticket of the result.
    std::uint64_t submit(std::string_view text, bool drop_unstorable_metrics);
    // The result of `ticket` once its parse is done; taken once.
    std::optional<Result> take(std::uint64_t ticket);
    // Readable (POLLIN) while a finished parse may wait to be taken.
    int wake_fd() const { return wake_fd_; }
    void clear_wake();
    // Ends the thread; texts not yet read are dropped with their tickets.
    void stop();

private:
    void run_();
    static void drop_unstorable_metrics_(Result &result);

    int wake_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable work_;
    struct Job {
        std::uint64_t ticket;
        std::string_view text;
        bool drop_unstorable_metrics;
    };
    std::deque<Job> queue_;                          // under mutex_
    std::unordered_map<std::uint64_t, Result> done_; // under mutex_
    bool stopping_ = false;                          // under mutex_
    std::uint64_t next_ticket_ = 1; // broker thread only
    std::thread thread_;            // started by the first submit
};

} // namespace quorvane::broker::internal
