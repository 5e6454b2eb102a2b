/*
 * Plays the broker's side of channel registration and discovery from a small in-memory registry.
 * Handlers set on the scripted broker turn each request into registry changes and a list of
 * replies, while tests read or steer the same registry from their own threads. One mutex guards
 * the channels, the hold flag and the discovery edit. A channel has to be registered and then send
 * a heartbeat before discovery succeeds; consumers can register as soon as the channel exists.
 * Message counts come from the broker's record of received messages, not from the registry.
 */
#include "support/test_timing.hpp"
#include "support/channel_registry_double.hpp"

#include <thread>

#include "hub/broker_protocol.hpp"
#include "hub/registration_records.hpp"

namespace quorvane::test {

using json = nlohmann::json;
using Frames = ScriptedBroker::Frames;
using Received = ScriptedBroker::Received;
namespace proto = hub::protocol;

namespace {
// A body that is not an object, or a name that is not a string, makes value() throw; the catch
// turns that into the empty name, the same result as a missing field.
std::string channel_of(const Received &r) {
    try {
        return r.body().value("channel_name", std::string());
    } catch (const std::exception &) {
        return {};
    }
}
// Handlers return a list of messages, so a single reply is wrapped here; the heartbeat handler
// returns an empty list instead.
std::vector<Frames> one(const std::string &type, const json &body) {
    return {ScriptedBroker::control(type, body)};
}
} // namespace

ChannelRegistryDouble::ChannelRegistryDouble() {
    broker_.on("REG_REQ", [this](const Received &r) {
        const std::string name = channel_of(r);
        std::lock_guard lk(mu_);
        // operator[] creates the channel or reuses the existing one. Registering again replaces
        // the body and the producer identity and asks for a new heartbeat, but keeps the consumers
        // already recorded.
        Channel &c = channels_[name];
        c.registration = r.request_body();
        c.producer_identity = r.identity;
        c.heartbeat_seen = false;
        return one("REG_ACK", proto::make_reg_ack(name));
    });
    broker_.on("HEARTBEAT_REQ", [this](const Received &r) {
        std::lock_guard lk(mu_);
        auto it = channels_.find(channel_of(r));
        // A heartbeat for an unknown channel is dropped; using find rather than operator[] keeps
        // it from creating an entry.
        if (it != channels_.end()) it->second.heartbeat_seen = true;
        return std::vector<Frames>{};
    });
    broker_.on("DISC_REQ", [this](const Received &r) {
        const std::string name = channel_of(r);
        std::lock_guard lk(mu_);
        auto it = channels_.find(name);
        if (it == channels_.end()) {
            return one("ERROR", proto::make_error_reply(proto::kErrChannelNotFound, "channel not registered"));
        }
        // A held channel gets the same answer as one without a heartbeat, so the client cannot
        // tell the two apart.
        if (held_ || !it->second.heartbeat_seen) {
            return one("ERROR", proto::make_error_reply(proto::kErrChannelNotReady, "no heartbeat yet"));
        }
        // Fields absent from the recorded registration take the defaults given here, for example
        // "PubSub" for the pattern and "shm" for the transport.
        const json &reg = it->second.registration;
        proto::DiscoveryReply reply;
        reply.shm_name = reg.value("shm_name", "");
        reply.schema_hash = reg.value("schema_hash", "");
        reply.schema_version = reg.value("schema_version", 0u);
        reply.has_shared_memory = reg.value("has_shared_memory", false);
        reply.channel_pattern = hub::channel_pattern_from_str(reg.value("channel_pattern", "PubSub"));
        reply.zmq_ctrl_endpoint = reg.value("zmq_ctrl_endpoint", "");
        reply.zmq_data_endpoint = reg.value("zmq_data_endpoint", "");
        reply.zmq_pubkey = reg.value("zmq_pubkey", "");
        reply.data_transport = reg.value("data_transport", "shm");
        reply.zmq_node_endpoint = reg.value("zmq_node_endpoint", "");
        reply.consumer_count = static_cast<uint32_t>(it->second.consumers.size());
        // Runs last, so it can override any field, the consumer count included. It is called with
        // mu_ held: an edit that calls a query of this double which locks mu_ would deadlock.
        if (edit_) edit_(reply);
        return one("DISC_ACK", proto::make_disc_ack(reply));
    });
    broker_.on("CONSUMER_REG_REQ", [this](const Received &r) {
        const std::string name = channel_of(r);
        std::lock_guard lk(mu_);
        auto it = channels_.find(name);
        if (it == channels_.end()) {
            return one("ERROR", proto::make_error_reply(proto::kErrChannelNotFound, "channel not registered"));
        }
        const uint64_t pid = r.body().value("consumer_pid", uint64_t{0});
        // Keyed by pid: if pid 7 registers twice, the second identity replaces the first and the
        // consumer count stays 1.
        it->second.consumers[pid] = r.identity;
        it->second.seen[pid] = r.identity;
        return one("CONSUMER_REG_ACK", proto::make_consumer_reg_ack(name));
    });
    broker_.on("CONSUMER_DEREG_REQ", [this](const Received &r) {
        std::lock_guard lk(mu_);
        auto it = channels_.find(channel_of(r));
        if (it == channels_.end()) {
            return one("ERROR", proto::make_error_reply(proto::kErrNotRegistered, "channel not registered"));
        }
        const uint64_t pid = r.body().value("consumer_pid", uint64_t{0});
        // erase returns 0 for a pid that is not registered, so a second deregistration gets the
        // error. The entry in `seen` stays for later pushes.
        if (it->second.consumers.erase(pid) == 0) {
            return one("ERROR", proto::make_error_reply(proto::kErrNotRegistered, "consumer not registered"));
        }
        return one("CONSUMER_DEREG_ACK", proto::make_consumer_dereg_ack());
    });
    broker_.on("DEREG_REQ", [this](const Received &r) {
        std::lock_guard lk(mu_);
        auto it = channels_.find(channel_of(r));
        // Only the identity that sent the latest REG_REQ may remove the channel; another sender
        // gets the same error as for an unknown channel.
        if (it == channels_.end() || it->second.producer_identity != r.identity) {
            return one("ERROR", proto::make_error_reply(proto::kErrNotRegistered, "channel not registered"));
        }
        // This drops `seen` as well, so pushes to the channel's consumers return false from here
        // on.
        channels_.erase(it);
        return one("DEREG_ACK", proto::make_dereg_ack());
    });
}

void ChannelRegistryDouble::hold_readiness(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
}

void ChannelRegistryDouble::edit_discovery(DiscoveryEdit edit) {
    std::lock_guard lk(mu_);
    // Replaces the previous edit for later DISC_REQs; an empty function turns editing off.
    edit_ = std::move(edit);
}

bool ChannelRegistryDouble::registered(const std::string &channel) const {
    std::lock_guard lk(mu_);
    return channels_.count(channel) != 0;
}

bool ChannelRegistryDouble::ready(const std::string &channel) const {
    std::lock_guard lk(mu_);
    auto it = channels_.find(channel);
    // Must stay the same condition as in the DISC_REQ handler, so that true here means discovery
    // would be answered with DISC_ACK.
    return it != channels_.end() && !held_ && it->second.heartbeat_seen;
}

json ChannelRegistryDouble::registration(const std::string &channel) const {
    std::lock_guard lk(mu_);
    auto it = channels_.find(channel);
    return it == channels_.end() ? json() : it->second.registration;
}

std::vector<uint64_t> ChannelRegistryDouble::consumers(const std::string &channel) const {
    std::lock_guard lk(mu_);
    std::vector<uint64_t> pids;
    auto it = channels_.find(channel);
    if (it != channels_.end()) {
        for (const auto &kv : it->second.consumers) pids.push_back(kv.first);
    }
    return pids;
}

// Takes no lock on mu_ because it does not touch the registry; messages for channels that were
// never registered, or are gone, count too. An empty `channel` matches every message of the type.
size_t ChannelRegistryDouble::count(const std::string &type, const std::string &channel) const {
    size_t n = 0;
    for (const auto &r : broker_.received_of(type)) {
        if (channel.empty() || channel_of(r) == channel) ++n;
    }
    return n;
}

bool ChannelRegistryDouble::wait_for(const std::string &type, size_t n, std::chrono::milliseconds timeout,
                                     const std::string &channel) const {
    timeout = scaled(timeout);
    const auto end = std::chrono::steady_clock::now() + timeout;
    // `n` is compared with the total so far, not with messages arriving after the call. The count
    // is checked before the deadline, so a zero timeout still looks once and n = 0 succeeds at
    // once.
    while (count(type, channel) < n) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ChannelRegistryDouble::push_to_producer(const std::string &channel, const std::string &type,
                                             const json &body) {
    std::string identity;
    {
        // The identity is copied under the lock and the push made after it is released, so the
        // handlers, which need mu_, are not held up by the push.
        std::lock_guard lk(mu_);
        auto it = channels_.find(channel);
        if (it == channels_.end()) return false;
        identity = it->second.producer_identity;
    }
    broker_.push(type, body, identity);
    return true;
}

bool ChannelRegistryDouble::push_to_consumer(const std::string &channel, uint64_t pid, const std::string &type,
                                             const json &body) {
    std::string identity;
    {
        std::lock_guard lk(mu_);
        auto it = channels_.find(channel);
        if (it == channels_.end()) return false;
        // Looks in `seen` rather than `consumers`, so a test can still send to a consumer that has
        // deregistered.
        auto c = it->second.seen.find(pid);
        if (c == it->second.seen.end()) return false;
        identity = c->second;
    }
    broker_.push(type, body, identity);
    return true;
}

} // namespace quorvane::test
