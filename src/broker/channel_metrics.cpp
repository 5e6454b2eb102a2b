// The metrics store (latest document per producer and consumer of a channel)
// and the shared-memory block report, with the requests that read them.
#include <chrono>
#include <memory>
#include <utility>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/broker_protocol.hpp"
#include "hub/detail/broker_replies.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;
namespace proto = hub::protocol;

namespace {

// Stores `text` in `slot` at about its own size: thousands of channels keep
// a document each, and a string grown by appending holds up to twice its
// length. A slot already big enough (and not far too big) is reused.
void store_text(std::string &slot, const std::string &text) {
    if (text.size() > slot.capacity() || slot.capacity() > 2 * text.size() + 64)
        slot = std::string(text);
    else
        slot.assign(text);
}

} // namespace

void BrokerServiceImpl::update_producer_metrics(const std::string &channel, const json &metrics,
                                                uint64_t producer_pid) {
    const bool fits = !is_unstorable_metrics(metrics) && compact_document(metrics, document_buf);
    ChannelMetrics &entry = channel_metrics[channel];
    if (!fits) {
        // Heartbeats come every few seconds: one line per channel, not per beat.
        if (!entry.oversize_warned)
            blog<LogLevel::WARN>("Broker: HEARTBEAT_REQ metrics for '{}' not stored: document over 16384 bytes",
                                 channel);
        entry.oversize_warned = true;
        return;
    }
    entry.producer.pid = producer_pid;
    store_text(entry.producer.metrics, document_buf);
    blog<LogLevel::DEBUG>("Broker: stored producer metrics for channel '{}'", channel);
}

void BrokerServiceImpl::update_consumer_metrics(const std::string &channel, const std::string &uid,
                                                const json &metrics) {
    // The store is fed by any connected role, registered or not: both the
    // size of a document and the number of consumer documents are bounded.
    const char *refusal = nullptr;
    if (is_unstorable_metrics(metrics) || !compact_document(metrics, document_buf)) {
        refusal = "document over 16384 bytes";
    } else {
        const ChannelMetrics *entry = channel_metrics.find(channel);
        const bool replaces = entry != nullptr && entry->consumers.count(uid) != 0;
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
    store_text(slot->second.metrics, document_buf);
    blog<LogLevel::DEBUG>("Broker: stored consumer metrics for channel '{}' uid='{}'", channel, uid);
}

void BrokerServiceImpl::erase_channel_metrics(const std::string &channel) {
    const ChannelMetrics *entry = channel_metrics.find(channel);
    if (entry == nullptr) return;
    consumer_document_count -= entry->consumers.size();
    channel_metrics.erase(channel);
}

void BrokerServiceImpl::erase_producer_metrics(const std::string &channel) {
    ChannelMetrics *entry = channel_metrics.find(channel);
    if (entry == nullptr) return;
    entry->producer = ParticipantMetrics{};
    entry->oversize_warned = false;
    if (entry->consumers.empty()) channel_metrics.erase(channel);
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

std::string BrokerServiceImpl::build_reply_text(SlicedReply::Kind kind, const std::string &channel) const {
    SlicedReply reply(kind, channel);
    while (!reply.step(registry, channel_metrics, std::chrono::steady_clock::time_point::max())) {
    }
    return reply.take_text();
}

json BrokerServiceImpl::query_metrics(const std::string &channel) const {
    return json::parse(build_reply_text(SlicedReply::Kind::Metrics, channel));
}

json BrokerServiceImpl::query_shm_blocks(const std::string &channel) const {
    return json::parse(build_reply_text(SlicedReply::Kind::ShmBlocks, channel));
}

json BrokerServiceImpl::handle_metrics_req(const json &req) {
    proto::require_object(req);
    return json::parse(build_reply_text(SlicedReply::Kind::MetricsWithBlocks, proto::get_string(req, "channel_name")));
}

json BrokerServiceImpl::handle_shm_block_query(const json &req) const {
    proto::require_object(req);
    return query_shm_blocks(proto::get_string(req, "channel"));
}

std::string BrokerServiceImpl::query_metrics_json_str(const std::string &channel) {
    std::lock_guard lock(query_mutex);
    return build_reply_text(SlicedReply::Kind::Metrics, channel);
}

std::string BrokerServiceImpl::query_shm_blocks_json_str(const std::string &channel) {
    std::lock_guard lock(query_mutex);
    return build_reply_text(SlicedReply::Kind::ShmBlocks, channel);
}

} // namespace quorvane::broker
