/*
 * Builds a JSON reply piece by piece, so that a long one can be spread over several calls of step.
 * Each pass of step runs the current stage once: start_ writes the opening, metrics_row_ and
 * registry_row_ append one row each, and finish_rows_ closes the brackets. All of them append to
 * text_, and the position is kept as a last name or an index instead of an iterator, so the
 * containers may change between calls. Punctuation and outer keys are written by hand, so their
 * order in the code is their order in the reply.
 */
#include "broker/sliced_reply.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "broker/channel_registry.hpp"
#include "broker/metrics_store.hpp"
#include "broker_log.hpp"
#include "hub/data_block_metrics.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;

namespace {

// The order of the members here does not reach the text: the JSON library's default object sorts
// its keys.
json shm_metrics_of(const DataBlockMetrics &m) {
    return json{{"slot_count", m.slot_count},
                {"commit_index", m.commit_index},
                {"total_slots_written", m.total_slots_written},
                {"total_slots_read", m.total_slots_read},
                {"total_bytes_written", m.total_bytes_written},
                {"total_bytes_read", m.total_bytes_read},
                {"writer_timeout_count", m.writer_timeout_count},
                {"writer_lock_timeout_count", m.writer_lock_timeout_count},
                {"writer_reader_timeout_count", m.writer_reader_timeout_count},
                {"writer_blocked_total_ns", m.writer_blocked_total_ns},
                {"write_lock_contention", m.write_lock_contention},
                {"write_generation_wraps", m.write_generation_wraps},
                {"reader_not_ready_count", m.reader_not_ready_count},
                {"reader_race_detected", m.reader_race_detected},
                {"reader_validation_failed", m.reader_validation_failed},
                {"reader_peak_count", m.reader_peak_count},
                {"checksum_failures", m.checksum_failures},
                {"slot_acquire_errors", m.slot_acquire_errors},
                {"slot_commit_errors", m.slot_commit_errors},
                {"schema_mismatch_count", m.schema_mismatch_count},
                {"recovery_actions_count", m.recovery_actions_count},
                {"last_error_code", m.last_error_code},
                {"last_error_timestamp_ns", m.last_error_timestamp_ns},
                {"uptime_seconds", m.uptime_seconds},
                {"creation_timestamp_ns", m.creation_timestamp_ns}};
}

// One channel's entry of the metrics store as the queries show it; null when
// it holds nothing. Stored texts are compact dumps of parsed documents.
json render(const ChannelMetrics &entry) {
    // Assigning by key turns the null into an object, so a document with neither a producer nor a
    // consumer part stays null.
    json doc; // null
    if (!entry.producer.metrics.empty()) {
        doc["producer"] = json::parse(entry.producer.metrics);
        // Added after the parse, so it replaces a "pid" the stored document may carry. The parsed
        // value has to be an object (or null) for this; on another type the library throws.
        doc["producer"]["pid"] = entry.producer.pid;
    }
    json consumers = json::object();
    for (const auto &[uid, participant] : entry.consumers)
        if (!participant.metrics.empty()) consumers[uid] = json::parse(participant.metrics);
    // Consumers without metrics are skipped above; when that leaves none, the key is omitted
    // instead of showing an empty object.
    if (!consumers.empty()) doc["consumers"] = std::move(consumers);
    return doc;
}

json channel_list_row(const std::string &name, const ChannelEntry &entry) {
    json row = {{"name", name},
                {"producer_uid", entry.producer_actor_uid},
                {"schema_id", entry.schema_id},
                {"consumer_count", static_cast<uint64_t>(entry.consumers.size())}};
    switch (entry.status) { // a status of no known value is left out
    case ChannelStatus::PendingReady:
    case ChannelStatus::Ready:
    case ChannelStatus::Closing: row["status"] = channel_status_text(entry.status); break;
    }
    return row;
}

// The block report of one channel; the segment's counters are read from a
// copy of its header (never mapped: its owner may resize it at any time).
json block_row(const std::string &name, const ChannelEntry &entry, bool &readable) {
    json consumers = json::array();
    for (const ConsumerEntry &c : entry.consumers)
        consumers.push_back({{"pid", c.consumer_pid}, {"uid", c.consumer_uid}, {"name", c.consumer_name}});
    // When the read fails, the row still lists the producer and consumers, but "shm_metrics" is
    // null, so missing counters cannot be mistaken for zeros. The caller learns of it through
    // `readable`.
    DataBlockMetrics m{};
    readable = hub::read_datablock_metrics(entry.shm_name, m);
    return {{"channel", name},
            {"shm_name", entry.shm_name},
            {"producer",
             {{"pid", entry.producer_pid}, {"uid", entry.producer_actor_uid}, {"name", entry.producer_actor_name}}},
            {"consumers", std::move(consumers)},
            {"shm_metrics", readable ? shm_metrics_of(m) : json(nullptr)}};
}

} // namespace

SlicedReply::SlicedReply(Kind kind, std::string channel) : kind_(kind), channel_(std::move(channel)) {}

bool SlicedReply::step(const ChannelRegistry &registry, const MetricsStore &metrics,
                       std::chrono::steady_clock::time_point deadline) {
    // The deadline is tested after a pass, so a call whose deadline has already passed still moves
    // the reply forward. Called again once Done, it returns true and leaves the text alone.
    do {
        switch (stage_) {
        case Stage::Start: start_(registry, metrics); break;
        case Stage::Metrics:
            if (!metrics_row_(metrics)) {
                // Closes the "channels" object. The block report is joined on at this point
                // because "shm_blocks" sorts after "channels" and before "status".
                text_ += '}';
                if (kind_ == Kind::MetricsWithBlocks) {
                    text_ += ',';
                    start_rows_(registry);
                } else {
                    text_ += R"(,"status":"success"})";
                    stage_ = Stage::Done;
                }
            }
            break;
        case Stage::Rows:
            if (!registry_row_(registry)) finish_rows_();
            break;
        case Stage::Done: return true;
        }
    } while (stage_ != Stage::Done && std::chrono::steady_clock::now() < deadline);
    return stage_ == Stage::Done;
}

void SlicedReply::start_(const ChannelRegistry &registry, const MetricsStore &metrics) {
    // These two kinds need nothing from the metrics store and go straight to the registry rows.
    if (kind_ == Kind::ChannelList || kind_ == Kind::ShmBlocks) {
        start_rows_(registry);
        return;
    }
    if (channel_.empty()) {
        text_ = R"({"channels":{)";
        stage_ = Stage::Metrics;
        return;
    }
    // One channel: its document, {} when the store has none.
    const ChannelMetrics *entry = metrics.find(channel_);
    json doc = entry == nullptr ? json() : render(*entry);
    // Covers both a channel the store does not know and an entry that renders to null.
    if (!doc.is_object()) doc = json::object();
    // The name goes through the JSON library so that quotes and control characters in it are
    // escaped.
    text_ = R"({"channel":)" + json(channel_).dump() + R"(,"metrics":)" + doc.dump();
    ++rows_;
    if (kind_ == Kind::MetricsWithBlocks) {
        text_ += ',';
        start_rows_(registry);
    } else {
        text_ += R"(,"status":"success"})";
        stage_ = Stage::Done;
    }
}

void SlicedReply::start_rows_(const ChannelRegistry &registry) {
    const auto &channels = registry.all_channels();
    if (kind_ == Kind::ChannelList) {
        text_ = R"({"channels":[)";
    } else {
        // Appended, not assigned: for MetricsWithBlocks text_ already holds the metrics part and
        // its trailing comma.
        text_ += kind_ == Kind::ShmBlocks ? R"({"blocks":[)" : R"("shm_blocks":{"blocks":[)";
    }
    if (kind_ != Kind::ChannelList && !channel_.empty()) {
        // A filter naming an unregistered channel leaves names_ empty, and the reply then has an
        // empty "blocks" array and still reports success.
        if (channels.count(channel_) != 0) names_.push_back(channel_);
    } else {
        names_.reserve(channels.size());
        for (const auto &[name, entry] : channels) names_.push_back(name);
    }
    stage_ = Stage::Rows;
}

bool SlicedReply::metrics_row_(const MetricsStore &metrics) {
    const auto &store = metrics.ordered();
    // The search by name works even if the last entry written has since been removed. After "b",
    // the next row is the first name above "b"; an "a" added meanwhile is not visited.
    const auto it = metrics_started_ ? store.upper_bound(last_metrics_name_) : store.begin();
    if (it == store.end()) return false;
    if (metrics_started_) text_ += ',';
    text_ += json(it->first).dump();
    text_ += ':';
    text_ += render(it->second).dump();
    last_metrics_name_ = it->first;
    metrics_started_ = true;
    ++rows_;
    return true;
}

bool SlicedReply::registry_row_(const ChannelRegistry &registry) {
    while (next_name_ < names_.size()) {
        // The index moves on before the checks below, so a name that is skipped is not looked at
        // again. One call may pass over several names before it writes a row.
        const std::string &name = names_[next_name_++];
        const ChannelEntry *entry = nullptr;
        if (const auto it = registry.all_channels().find(name); it != registry.all_channels().end())
            entry = &it->second;
        if (entry == nullptr) continue; // gone since the names were copied
        json row;
        if (kind_ == Kind::ChannelList) {
            row = channel_list_row(name, *entry);
        } else {
            if (!entry->has_shared_memory || entry->shm_name.empty()) continue;
            bool readable = false;
            row = block_row(name, *entry, readable);
            if (!readable) ++unreadable_;
        }
        // Before the first row the text ends with the array's '[', and after a row with '}'.
        // Testing the text rather than the index keeps the commas right when leading names were
        // skipped.
        if (text_.back() != '[') text_ += ',';
        text_ += row.dump();
        ++rows_;
        return true;
    }
    return false;
}

void SlicedReply::finish_rows_() {
    // For MetricsWithBlocks this closes the nested "shm_blocks" object and the next line the whole
    // body, so each level has its own status. With no rows it ends as
    // "shm_blocks":{"blocks":[],"status":"success"},"status":"success"}.
    text_ += R"(],"status":"success"})";
    if (kind_ == Kind::MetricsWithBlocks) text_ += R"(,"status":"success"})";
    names_ = {};
    stage_ = Stage::Done;
    // One line per report, not one per channel: a registry of thousands of
    // channels whose segments are gone would otherwise flood the log.
    if (unreadable_ != 0)
        blog<LogLevel::WARN>("Broker: block report: counters of {} segment(s) unreadable, listed with null", unreadable_);
}

} // namespace quorvane::broker
