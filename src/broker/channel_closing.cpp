// The notices that end a channel, pushed to its consumers and its producer.
#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/detail/broker_notices.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;

namespace {

// One notice to every consumer with an identity (list order), then to the
// producer. A failed send costs only that recipient its notice; the caller's
// state change happens whatever the notice's fate.
template <typename Send, typename Sent, typename Failed>
void notify_members(const ChannelEntry &entry, Send send, Sent sent, Failed failed) {
    // Consumers without an identity give the ROUTER nothing to address, so they are passed over
    // and neither callback runs for them.
    for (const ConsumerEntry &consumer : entry.consumers) {
        if (consumer.zmq_identity.empty()) continue;
        // The try sits inside the loop so that one failed send does not end the round. Only
        // zmq::error_t is absorbed; another exception type would leave the function with the
        // remaining members untold.
        try {
            send(consumer.zmq_identity);
            sent("consumer", consumer.consumer_pid);
        } catch (const zmq::error_t &e) {
            // The pointer tells the callback whose send failed: a consumer's entry here, nullptr
            // for the producer below.
            failed(&consumer, e);
        }
    }
    if (entry.producer_zmq_identity.empty()) return;
    try {
        send(entry.producer_zmq_identity);
        sent("producer", entry.producer_pid);
    } catch (const zmq::error_t &e) {
        failed(nullptr, e);
    }
}

} // namespace

// Works from whatever entry it is given and changes nothing in it: enter_closing_ passes the
// registry's own entry, handle_dereg_req a copy taken before the channel is forgotten. The body is
// built once and shared by all recipients.
void BrokerServiceImpl::send_closing_notify(zmq::socket_t &router, const std::string &channel_name,
                                            const ChannelEntry &entry, const std::string &reason) {
    const nlohmann::json body = hub::protocol::make_channel_closing_notify(channel_name, reason);
    notify_members(
        entry,
        [&](const std::string &identity) {
            send_to_identity(router, identity, hub::protocol::kChannelClosingNotify, body);
        },
        [&](const char *who, uint64_t pid) {
            blog<LogLevel::INFO>("Broker: CHANNEL_CLOSING_NOTIFY for '{}' → {} pid={}", channel_name, who, pid);
        },
        [&](const ConsumerEntry *consumer, const zmq::error_t &e) {
            if (consumer != nullptr)
                blog<LogLevel::WARN>("Broker: failed to notify consumer pid={} for '{}': {}", consumer->consumer_pid,
                                     channel_name, e.what());
            else
                blog<LogLevel::WARN>("Broker: failed to notify producer for '{}': {}", channel_name, e.what());
        });
}

// Unlike the closing notice it carries no reason. check_closing_deadlines calls it while the entry
// still exists, since the recipients' identities are read from there.
void BrokerServiceImpl::send_force_shutdown(zmq::socket_t &router, const std::string &channel_name,
                                            const ChannelEntry &entry) {
    const nlohmann::json body = hub::protocol::make_force_shutdown(channel_name);
    notify_members(
        entry,
        [&](const std::string &identity) { send_to_identity(router, identity, hub::protocol::kForceShutdown, body); },
        [&](const char *who, uint64_t pid) {
            blog<LogLevel::INFO>("Broker: FORCE_SHUTDOWN for '{}' → {} pid={}", channel_name, who, pid);
        },
        [&](const ConsumerEntry *consumer, const zmq::error_t &e) {
            if (consumer != nullptr)
                blog<LogLevel::WARN>("Broker: failed to send FORCE_SHUTDOWN to consumer pid={}: {}",
                                     consumer->consumer_pid, e.what());
            else
                blog<LogLevel::WARN>("Broker: failed to send FORCE_SHUTDOWN to producer: {}", e.what());
        });
}

void BrokerServiceImpl::enter_closing_(zmq::socket_t &router, const std::string &name, ChannelEntry &entry,
                                       const std::string &reason) {
    send_closing_notify(router, name, entry, reason);
    entry.status = ChannelStatus::Closing;
    // The same deadline goes into the entry and into the index, because check_closing_deadlines
    // takes the name from closing_due and then tests the entry's copy. With a grace of 5 s, a
    // channel closed at 100 s is forced out by the first pass at or after 105 s.
    entry.closing_deadline = std::chrono::steady_clock::now() + cfg.channel_shutdown_grace;
    closing_due.schedule(name, entry.closing_deadline);
    // From here closing_due alone decides when the channel ends.
    heartbeat_due.cancel(name);
}

} // namespace quorvane::broker
