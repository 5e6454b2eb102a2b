#pragma once
// A broker double for channel tests: the scripted broker with a small
// channel registry. It answers REG_REQ (REG_ACK, recording the registration
// and the producer's routing identity), HEARTBEAT_REQ (no answer; the first
// one makes the channel ready), DISC_REQ ("ERROR" CHANNEL_NOT_FOUND for an
// unknown channel, CHANNEL_NOT_READY until the first heartbeat, then DISC_ACK
// from the recorded REG_REQ), CONSUMER_REG_REQ (CONSUMER_REG_ACK, recording
// the consumer's pid and routing identity), CONSUMER_DEREG_REQ and DEREG_REQ
// (their acknowledgements, forgetting the consumer or the channel). A test
// can push notices to a channel's producer or to one of its consumers.
//
// Threads: the scripted broker's thread runs the script; every query of the
// double may be called from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/detail/broker_replies.hpp"
#include "support/scripted_broker.hpp"

namespace quorvane::test {

class ChannelRegistryDouble {
public:
    // Edits a DISC_ACK before it goes out (e.g. to hand out another endpoint).
    using DiscoveryEdit = std::function<void(hub::protocol::DiscoveryReply &)>;

    ChannelRegistryDouble();
    // Stops the broker's thread before the registry it reads goes away.
    ~ChannelRegistryDouble() { broker_.stop(); }
    ChannelRegistryDouble(const ChannelRegistryDouble &) = delete;
    ChannelRegistryDouble &operator=(const ChannelRegistryDouble &) = delete;

    ScriptedBroker &broker() { return broker_; }
    const std::string &endpoint() const { return broker_.endpoint(); }

    // While held, no channel becomes ready (heartbeats are still recorded);
    // on release, every channel that has had a heartbeat is ready.
    void hold_readiness(bool held);
    void edit_discovery(DiscoveryEdit edit);

    bool registered(const std::string &channel) const;
    bool ready(const std::string &channel) const;
    // The recorded REG_REQ body; null when the channel is not registered.
    nlohmann::json registration(const std::string &channel) const;
    // Pids of the consumers registered on the channel, in pid order.
    std::vector<uint64_t> consumers(const std::string &channel) const;

    // Received messages of `type` for `channel` (by "channel_name").
    size_t count(const std::string &type, const std::string &channel = {}) const;
    bool wait_for(const std::string &type, size_t n, std::chrono::milliseconds timeout,
                  const std::string &channel = {}) const;

    // Pushes a notice to the channel's producer, or to the consumer with
    // `pid` (also after it deregistered). False when that role is not known.
    bool push_to_producer(const std::string &channel, const std::string &type, const nlohmann::json &body);
    bool push_to_consumer(const std::string &channel, uint64_t pid, const std::string &type,
                          const nlohmann::json &body);

private:
    struct Channel {
        nlohmann::json registration;
        std::string producer_identity;
        bool heartbeat_seen = false;
        std::map<uint64_t, std::string> consumers; // registered: pid -> routing identity
        std::map<uint64_t, std::string> seen;      // ever registered (kept after deregistration)
    };

    ScriptedBroker broker_;
    mutable std::mutex mu_;
    std::map<std::string, Channel> channels_;
    bool held_ = false;
    DiscoveryEdit edit_;
};

} // namespace quorvane::test
