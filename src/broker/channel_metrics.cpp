// The metrics store (latest document per producer and consumer of a channel)
// and the shared-memory block report, with the requests that read them.
#include <utility>
#include <vector>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/broker_protocol.hpp"
#include "hub/broker_replies.hpp"
#include "hub/data_block_metrics.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;
namespace proto = hub::protocol;

namespace {

// What query_shm_blocks copies out of the registry before it opens a segment.
struct BlockInfo {
    std::string channel;
    std::string shm_name;
    uint64_t producer_pid = 0;
    std::string producer_actor_uid;
    std::string producer_actor_name;
    std::vector<ConsumerEntry> consumers;
};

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

// One channel's entry as the queries show it; null when it holds nothing.
json render(const BrokerServiceImpl::ChannelMetrics &entry) {
    json doc; // null
    if (!entry.producer.metrics.is_null()) {
        doc["producer"] = entry.producer.metrics;
        doc["producer"]["pid"] = entry.producer.pid;
    }
    json consumers = json::object();
    for (const auto &[uid, participant] : entry.consumers)
        if (!participant.metrics.is_null()) consumers[uid] = participant.metrics;
    if (!consumers.empty()) doc["consumers"] = std::move(consumers);
    return doc;
}

} // namespace

void BrokerServiceImpl::update_producer_metrics(const std::string &channel, const json &metrics,
                                                uint64_t producer_pid) {
    ParticipantMetrics &producer = channel_metrics[channel].producer;
    producer.pid = producer_pid;
    producer.metrics = metrics;
    blog<LogLevel::DEBUG>("Broker: stored producer metrics for channel '{}'", channel);
}

void BrokerServiceImpl::update_consumer_metrics(const std::string &channel, const std::string &uid,
                                                const json &metrics) {
    // The store is fed by any connected role, registered or not: both the
    // size of a document and the number of consumer documents are bounded.
    const std::size_t size = metrics.dump().size();
    const char *refusal = nullptr;
    if (size > kMaxConsumerMetricsBytes) {
        refusal = "document over 16384 bytes";
    } else {
        const auto entry = channel_metrics.find(channel);
        const bool replaces = entry != channel_metrics.end() && entry->second.consumers.count(uid) != 0;
        if (!replaces && consumer_document_count >= kMaxConsumerMetricsDocuments)
            refusal = "store full (4096 consumer documents)";
    }
    if (refusal != nullptr) {
        blog<LogLevel::WARN>("Broker: METRICS_REPORT_REQ for '{}' uid='{}' not stored: {}", channel, uid, refusal);
        return;
    }
    auto &consumers = channel_metrics[channel].consumers;
    const auto [slot, inserted] = consumers.try_emplace(uid);
    if (inserted) ++consumer_document_count;
    slot->second.metrics = metrics;
    blog<LogLevel::DEBUG>("Broker: stored consumer metrics for channel '{}' uid='{}'", channel, uid);
}

void BrokerServiceImpl::erase_channel_metrics(const std::string &channel) {
    const auto entry = channel_metrics.find(channel);
    if (entry == channel_metrics.end()) return;
    consumer_document_count -= entry->second.consumers.size();
    channel_metrics.erase(entry);
}

void BrokerServiceImpl::handle_metrics_report_req(const json &req) {
    proto::require_object(req);
    const std::string channel = proto::get_string(req, "channel_name");
    const std::string uid = proto::get_string(req, "uid");
    if (channel.empty() || uid.empty()) {
        blog<LogLevel::WARN>("Broker: METRICS_REPORT_REQ missing channel_name or uid");
        return;
    }
    const auto metrics = req.find("metrics");
    if (metrics != req.end() && metrics->is_object()) update_consumer_metrics(channel, uid, *metrics);
}

json BrokerServiceImpl::query_metrics(const std::string &channel) const {
    if (!channel.empty()) {
        const auto entry = channel_metrics.find(channel);
        return proto::make_metrics_ack_channel(channel,
                                               entry == channel_metrics.end() ? json::object() : render(entry->second));
    }
    json channels = json::object();
    for (const auto &[name, entry] : channel_metrics) channels[name] = render(entry);
    return proto::make_metrics_ack_all(std::move(channels));
}

json BrokerServiceImpl::query_shm_blocks(const std::string &channel) const {
    // The registry walk ends before the first segment is opened.
    std::vector<BlockInfo> infos;
    for (const auto &[name, entry] : registry.all_channels()) {
        if (!channel.empty() && channel != name) continue;
        if (!entry.has_shared_memory || entry.shm_name.empty()) continue;
        infos.push_back(BlockInfo{name, entry.shm_name, entry.producer_pid, entry.producer_actor_uid,
                                  entry.producer_actor_name, entry.consumers});
    }
    json blocks = json::array();
    for (const BlockInfo &info : infos) {
        json consumers = json::array();
        for (const ConsumerEntry &c : info.consumers)
            consumers.push_back({{"pid", c.consumer_pid}, {"uid", c.consumer_uid}, {"name", c.consumer_name}});
        DataBlockMetrics m{};
        const bool opened = datablock_get_metrics(info.shm_name.c_str(), &m) == 0;
        blocks.push_back({{"channel", info.channel},
                          {"shm_name", info.shm_name},
                          {"producer",
                           {{"pid", info.producer_pid},
                            {"uid", info.producer_actor_uid},
                            {"name", info.producer_actor_name}}},
                          {"consumers", std::move(consumers)},
                          {"shm_metrics", opened ? shm_metrics_of(m) : json(nullptr)}});
    }
    return proto::make_shm_block_query_ack(std::move(blocks));
}

json BrokerServiceImpl::handle_metrics_req(const json &req) {
    proto::require_object(req);
    const std::string channel = proto::get_string(req, "channel_name");
    json reply = query_metrics(channel);
    reply["shm_blocks"] = query_shm_blocks(channel);
    return reply;
}

json BrokerServiceImpl::handle_shm_block_query(const json &req) const {
    proto::require_object(req);
    return query_shm_blocks(proto::get_string(req, "channel"));
}

std::string BrokerServiceImpl::query_metrics_json_str(const std::string &channel) {
    std::lock_guard lock(query_mutex);
    return query_metrics(channel).dump();
}

std::string BrokerServiceImpl::query_shm_blocks_json_str(const std::string &channel) {
    std::lock_guard lock(query_mutex);
    return query_shm_blocks(channel).dump();
}

} // namespace quorvane::broker
