#pragma once
// broker::SlicedReply: the reply of one query over the whole registry or
// metrics store (CHANNEL_LIST_ACK, SHM_BLOCK_QUERY_ACK, METRICS_ACK, the
// public query texts), written as compact JSON text a few rows at a time.
//
//   Start ──> [Metrics: store entries by name] ──> [Rows: registry names] ──> Done
//
// Between two steps the broker serves other clients, and the registry or the
// store may change: the rows walk a copy of the registry's names taken when
// that stage starts (a channel gone by then is left out) and the store in
// name order from the last name written, so every row is written once and
// shows its channel as it is when written. The text is the JSON library's
// compact serialisation of the whole body: keys ascending, no whitespace.
//
// Threads: the broker thread, or a caller holding query_mutex; one object is
// stepped by one caller at a time.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quorvane::broker {

class ChannelRegistry;
class MetricsStore;

class SlicedReply {
public:
    enum class Kind {
        ChannelList,       // CHANNEL_LIST_ACK
        ShmBlocks,         // SHM_BLOCK_QUERY_ACK
        Metrics,           // the stored documents alone (the public query text)
        MetricsWithBlocks, // METRICS_ACK
    };

    // `channel` filters ShmBlocks and the two Metrics kinds; empty: all.
    SlicedReply(Kind kind, std::string channel);

    // Writes rows from `registry` and `metrics` (the same two on every call)
    // until the reply is complete (true) or `deadline` has passed (false; at
    // least one row is written per call). JSON-library errors pass to the
    // caller.
    bool step(const ChannelRegistry &registry, const MetricsStore &metrics,
              std::chrono::steady_clock::time_point deadline);
    // The complete text; once.
    std::string take_text() { return std::move(text_); }
    std::size_t rows() const { return rows_; }
    // Bytes of the text written so far.
    std::size_t size() const { return text_.size(); }

private:
    enum class Stage { Start, Metrics, Rows, Done };
    void start_(const ChannelRegistry &registry, const MetricsStore &metrics);
    // Copies the names the row stage walks and writes its opening.
    void start_rows_(const ChannelRegistry &registry);
    // One store entry (false: none left).
    bool metrics_row_(const MetricsStore &metrics);
    // One name of the copy (false: none left).
    bool registry_row_(const ChannelRegistry &registry);
    void finish_rows_();

    Kind kind_;
    std::string channel_;
    Stage stage_ = Stage::Start;
    std::string text_;
    std::size_t rows_ = 0;
    std::string last_metrics_name_; // the last store entry written
    bool metrics_started_ = false;
    std::vector<std::string> names_; // the registry's names, in its order
    std::size_t next_name_ = 0;
    std::size_t unreadable_ = 0; // blocks whose counters could not be read
};

} // namespace quorvane::broker
