#include "broker/channel_registry.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::broker {

const char *channel_status_text(ChannelStatus status) {
    switch (status) {
    case ChannelStatus::PendingReady:
        return "PendingReady";
    case ChannelStatus::Ready:
        return "Ready";
    case ChannelStatus::Closing:
        return "Closing";
    }
    return "Unknown";
}

bool ChannelRegistry::register_channel(const std::string &name, ChannelEntry entry) {
    const auto it = channels_.find(name);
    if (it == channels_.end()) {
        channels_.emplace(name, std::move(entry));
        return true;
    }
    if (it->second.schema_hash != entry.schema_hash) return false;
    // Same hash: whoever presents it takes the channel over; the consumers stay.
    std::vector<ConsumerEntry> consumers = std::move(it->second.consumers);
    it->second = std::move(entry);
    it->second.consumers = std::move(consumers);
    return true;
}

std::optional<ChannelEntry> ChannelRegistry::find_channel(const std::string &name) const {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return std::nullopt;
    return it->second;
}

ChannelEntry *ChannelRegistry::find_channel_mutable(const std::string &name) {
    const auto it = channels_.find(name);
    return it == channels_.end() ? nullptr : &it->second;
}

bool ChannelRegistry::update_heartbeat(const std::string &name) {
    ChannelEntry *entry = find_channel_mutable(name);
    if (entry == nullptr) return false;
    update_heartbeat(*entry);
    return true;
}

void ChannelRegistry::update_heartbeat(ChannelEntry &entry) {
    entry.last_heartbeat = std::chrono::steady_clock::now();
    if (entry.status == ChannelStatus::PendingReady) entry.status = ChannelStatus::Ready;
}

bool ChannelRegistry::register_consumer(const std::string &name, ConsumerEntry consumer) {
    ChannelEntry *entry = find_channel_mutable(name);
    if (entry == nullptr) return false;
    if (!consumer.zmq_identity.empty()) {
        std::erase_if(entry->consumers,
                      [&consumer](const ConsumerEntry &c) { return c.zmq_identity == consumer.zmq_identity; });
    }
    entry->consumers.push_back(std::move(consumer));
    return true;
}

bool ChannelRegistry::deregister_consumer(const std::string &name, uint64_t consumer_pid) {
    ChannelEntry *entry = find_channel_mutable(name);
    if (entry == nullptr) return false;
    auto &consumers = entry->consumers;
    const auto it = std::find_if(consumers.begin(), consumers.end(),
                                 [consumer_pid](const ConsumerEntry &c) { return c.consumer_pid == consumer_pid; });
    if (it == consumers.end()) return false;
    consumers.erase(it);
    return true;
}

bool ChannelRegistry::deregister_channel(const std::string &name, uint64_t producer_pid) {
    const auto it = channels_.find(name);
    if (it == channels_.end() || it->second.producer_pid != producer_pid) return false;
    channels_.erase(it);
    return true;
}

std::vector<ConsumerEntry> ChannelRegistry::find_consumers(const std::string &name) const {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return {};
    return it->second.consumers;
}

std::vector<std::string> ChannelRegistry::find_timed_out_channels(std::chrono::nanoseconds timeout) const {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    for (const auto &[name, entry] : channels_) {
        if (now - entry.last_heartbeat >= timeout) names.push_back(name);
    }
    return names;
}

std::vector<std::string> ChannelRegistry::list_channels() const {
    std::vector<std::string> names;
    names.reserve(channels_.size());
    for (const auto &[name, entry] : channels_) names.push_back(name);
    return names;
}

} // namespace quorvane::broker
