// The notices that end a channel, pushed to its consumers and its producer.
#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/broker_notices.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;

void BrokerServiceImpl::send_closing_notify(zmq::socket_t &router, const std::string &channel_name,
                                            const ChannelEntry &entry, const std::string &reason) {
    const nlohmann::json body = hub::protocol::make_channel_closing_notify(channel_name, reason);
    // A failed send costs only that recipient its notice; the caller's state
    // change happens whatever the notice's fate.
    for (const ConsumerEntry &consumer : entry.consumers) {
        if (consumer.zmq_identity.empty()) continue;
        try {
            send_to_identity(router, consumer.zmq_identity, hub::protocol::kChannelClosingNotify, body);
            blog<LogLevel::INFO>("Broker: CHANNEL_CLOSING_NOTIFY for '{}' → consumer pid={}", channel_name,
                                 consumer.consumer_pid);
        } catch (const zmq::error_t &e) {
            blog<LogLevel::WARN>("Broker: failed to notify consumer pid={} for '{}': {}", consumer.consumer_pid,
                                 channel_name, e.what());
        }
    }
    if (entry.producer_zmq_identity.empty()) return;
    try {
        send_to_identity(router, entry.producer_zmq_identity, hub::protocol::kChannelClosingNotify, body);
        blog<LogLevel::INFO>("Broker: CHANNEL_CLOSING_NOTIFY for '{}' → producer pid={}", channel_name,
                             entry.producer_pid);
    } catch (const zmq::error_t &e) {
        blog<LogLevel::WARN>("Broker: failed to notify producer for '{}': {}", channel_name, e.what());
    }
}

} // namespace quorvane::broker
