// Liveness: producer heartbeats, the producer's and a consumer's withdrawal,
// and the three timer checks of every pass (heartbeat time-outs, dead
// consumers, closing deadlines).
//
// Timer cost: heartbeats only stamp the entry. The heartbeat and closing
// checks take what their deadline index says is due and re-check it against
// the registry, so an idle pass walks nothing; the dead-consumer check walks
// the registry once per consumer_liveness_check.
#include <algorithm>
#include <string>
#include <vector>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/detail/broker_replies.hpp"
#include "utils/platform.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;
namespace proto = hub::protocol;

namespace {

// An entry stored without an identity (made in process) answers to anyone.
bool sent_by(const std::string &stored_identity, const zmq::message_t &sender) {
    return stored_identity.empty() || stored_identity == sender.to_string_view();
}

} // namespace

void BrokerServiceImpl::handle_heartbeat_req(const json &req, const zmq::message_t &identity, zmq::socket_t &router) {
    proto::require_object(req);
    const std::string channel = proto::get_string(req, "channel_name");
    if (channel.empty()) {
        blog<LogLevel::WARN>("Broker: HEARTBEAT_REQ missing channel_name");
        return;
    }
    ChannelEntry *entry = registry.find_channel_mutable(channel); // the one look-up of the beat
    if (entry == nullptr) {
        blog<LogLevel::WARN>("Broker: HEARTBEAT_REQ for unknown channel '{}'", channel);
        return;
    }
    if (!sent_by(entry->producer_zmq_identity, identity) && held.holds(identity.to_string_view(), proto::kRegReq)) {
        // Its connection's registration waits to be read: the beat overtook
        // it (beats are never held). The next one counts.
        blog<LogLevel::DEBUG>("Broker: HEARTBEAT_REQ for '{}' ahead of its connection's REG_REQ — dropped", channel);
        return;
    }
    if (!sent_by(entry->producer_zmq_identity, identity)) {
        // A producer replaced by another process (during its start, or over
        // shared memory, where the takeover tells it nothing): the FORCE_SHUTDOWN
        // it is owed, before it runs on writing for nobody.
        blog<LogLevel::WARN>(
            "Broker: HEARTBEAT_REQ for '{}' from a connection other than its producer's — FORCE_SHUTDOWN to it",
            channel);
        try {
            send_to_identity(router, std::string(identity.to_string_view()), proto::kForceShutdown,
                             proto::make_force_shutdown(channel));
        } catch (const zmq::error_t &e) {
            blog<LogLevel::WARN>("Broker: failed to send FORCE_SHUTDOWN to producer: {}", e.what());
        }
        return;
    }
    ChannelRegistry::update_heartbeat(*entry);
    blog<LogLevel::DEBUG>("Broker: heartbeat for channel '{}'", channel);
    if (const auto metrics = req.find("metrics"); metrics != req.end() && metrics->is_object())
        update_producer_metrics(channel, *metrics, proto::get_unsigned(req, "producer_pid"));
}

json BrokerServiceImpl::handle_dereg_req(const json &req, const zmq::message_t &identity, zmq::socket_t &router) {
    const auto [correlation_id, channel] = read_channel_request_head(req);
    if (channel.empty()) return missing_channel_error(correlation_id);
    const uint64_t pid = proto::get_unsigned(req, "producer_pid");
    const std::optional<ChannelEntry> entry = registry.find_channel(channel);
    if (entry && entry->producer_pid == pid && sent_by(entry->producer_zmq_identity, identity)) {
        // Members hear of the closing before the entry goes.
        send_closing_notify(router, channel, *entry, std::string(proto::kReasonProducerDeregistered));
        forget_channel_(channel, pid);
        blog<LogLevel::INFO>("Broker: deregistered channel '{}'", channel);
        return proto::make_dereg_ack(correlation_id);
    }
    blog<LogLevel::WARN>("Broker: DEREG_REQ failed for channel '{}' (pid={})", channel, pid);
    return make_error(correlation_id, proto::kErrNotRegistered,
                      "Channel '" + channel + "' not registered or pid mismatch");
}

json BrokerServiceImpl::handle_consumer_dereg_req(const json &req, const zmq::message_t &identity) {
    const auto [correlation_id, channel] = read_channel_request_head(req);
    if (channel.empty()) return missing_channel_error(correlation_id);
    const uint64_t pid = proto::get_unsigned(req, "consumer_pid");
    // The first consumer of that pid registered from the sender's connection.
    bool removed = false;
    if (ChannelEntry *entry = registry.find_channel_mutable(channel)) {
        auto &consumers = entry->consumers;
        for (auto it = consumers.begin(); it != consumers.end(); ++it) {
            if (it->consumer_pid == pid && sent_by(it->zmq_identity, identity)) {
                consumers.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) {
        blog<LogLevel::INFO>("Broker: consumer deregistered from channel '{}'", channel);
        return proto::make_consumer_dereg_ack(correlation_id);
    }
    blog<LogLevel::WARN>("Broker: CONSUMER_DEREG_REQ failed for channel '{}' (pid={})", channel, pid);
    return make_error(correlation_id, proto::kErrNotRegistered,
                      "Consumer pid " + std::to_string(pid) + " not registered for channel '" + channel + "'");
}

void BrokerServiceImpl::check_heartbeat_timeouts(zmq::socket_t &router) {
    if (cfg.channel_timeout.count() <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_timeout_pass >= kBrokerStallGap) awake_since = now;
    last_timeout_pass = now;
    // A quarter of the time-out, at least the stall gap: a slow broker may
    // need a while to read what waited.
    const auto catch_up = std::max<std::chrono::milliseconds>(
        kBrokerStallGap, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.channel_timeout) / 4);
    const auto judged_from = awake_since + catch_up;
    for (const std::string &name : heartbeat_due.take_due(now)) {
        ChannelEntry *entry = registry.find_channel_mutable(name);
        if (entry == nullptr || entry->status == ChannelStatus::Closing) continue;
        if (now - entry->last_heartbeat < cfg.channel_timeout) {
            // Beats came since this deadline was set: re-arm from the last one.
            heartbeat_due.schedule(name, entry->last_heartbeat + cfg.channel_timeout);
            continue;
        }
        if (now < judged_from) {
            // Just back from a stall: its beats may be waiting in the ROUTER.
            heartbeat_due.schedule(name, judged_from);
            continue;
        }
        blog<LogLevel::WARN>("Broker: Cat1 channel '{}' timed out (no heartbeat within {}s); closing", name,
                             cfg.channel_timeout.count());
        enter_closing_(router, name, *entry, std::string(proto::kReasonHeartbeatTimeout));
    }
}

void BrokerServiceImpl::check_dead_consumers(zmq::socket_t &router) {
    if (cfg.consumer_liveness_check.count() <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_consumer_check < cfg.consumer_liveness_check) return;
    last_consumer_check = now;
    for (auto &[name, entry] : registry.all_channels()) {
        // Copied first: the list shrinks while the dead are removed.
        // By the pid the consumer reported, which is all the broker has of
        // it (no segment, no lock shared): kill(pid, 0) errs towards alive
        // (a zombie or a reused pid keeps the entry, as a live one must
        // never be dropped). A consumer in another PID namespace reports a
        // pid that names nothing here: such set-ups turn this check off
        // (consumer_liveness_check 0).
        std::vector<ConsumerEntry> dead;
        for (const ConsumerEntry &consumer : entry.consumers)
            if (!platform::is_process_alive(consumer.consumer_pid)) dead.push_back(consumer);
        for (const ConsumerEntry &consumer : dead) {
            blog<LogLevel::WARN>("Broker: Cat2 dead consumer pid={} host='{}' on channel '{}' — removing",
                                 consumer.consumer_pid, consumer.consumer_hostname, name);
            if (!entry.producer_zmq_identity.empty())
                send_to_identity(router, entry.producer_zmq_identity, proto::kConsumerDiedNotify,
                                 proto::make_consumer_died_notify(name, consumer.consumer_pid,
                                                                  consumer.consumer_hostname));
            registry.deregister_consumer(name, consumer.consumer_pid);
        }
    }
}

void BrokerServiceImpl::check_closing_deadlines(zmq::socket_t &router) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> expired;
    for (const std::string &name : closing_due.take_due(now)) {
        const ChannelEntry *entry = registry.find_channel_mutable(name);
        if (entry == nullptr || entry->status != ChannelStatus::Closing || now < entry->closing_deadline) continue;
        blog<LogLevel::WARN>("Broker: channel '{}' — grace period expired with {} consumers still registered, "
                             "sending FORCE_SHUTDOWN",
                             name, entry->consumers.size());
        send_force_shutdown(router, name, *entry);
        expired.push_back(name);
    }
    // Removed after the notices, with the channel's documents.
    for (const std::string &name : expired)
        if (const ChannelEntry *entry = registry.find_channel_mutable(name)) forget_channel_(name, entry->producer_pid);
}

void BrokerServiceImpl::forget_channel_(const std::string &name, uint64_t producer_pid) {
    registry.deregister_channel(name, producer_pid);
    heartbeat_due.cancel(name);
    closing_due.cancel(name);
    erase_channel_metrics(name);
}

} // namespace quorvane::broker
