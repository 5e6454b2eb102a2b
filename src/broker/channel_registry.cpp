/*
 * Keeps the registered channels by name, each with its consumers, and a tally of channels and
 * bytes per producer connection and in total. Registering, taking over and removing a channel go
 * through count_in_ and count_out_, which keep the tally in step with the map; usage_after
 * forecasts it for a registration not yet made. Plain lookups hand out copies, while
 * find_channel_mutable gives access to the stored entry. Nothing here takes a lock, so calls that
 * change the registry must not overlap with others.
 */
#include "broker/channel_registry.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::broker {

// There is no default case, so compilers can warn when a new status is left out. "Unknown" is
// reached by values outside those listed.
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

// Counts text lengths, not allocated capacity, and leaves out the consumers. Null metadata counts
// as 0, though it would dump as the four characters of "null". With metadata {"a":1} (7 bytes) and
// a 5-byte shm_name as the sole text, the result is 12.
std::size_t ChannelRegistry::stored_bytes(const ChannelEntry &entry) {
    std::size_t bytes = entry.metadata.is_null() ? 0 : entry.metadata.dump().size();
    for (const std::string *text :
         {&entry.shm_name, &entry.schema_hash, &entry.producer_hostname, &entry.producer_actor_name,
          &entry.producer_actor_uid, &entry.zmq_ctrl_endpoint, &entry.zmq_data_endpoint, &entry.zmq_pubkey,
          &entry.data_transport, &entry.zmq_node_endpoint, &entry.inbox_endpoint, &entry.inbox_schema_json,
          &entry.inbox_packing, &entry.schema_id, &entry.schema_blds, &entry.producer_zmq_identity})
        bytes += text->size();
    return bytes;
}

// Fails just when the name is held under a different schema hash; the stored channel is then
// untouched. Two empty hashes count as equal.
bool ChannelRegistry::register_channel(const std::string &name, ChannelEntry entry) {
    const auto it = channels_.find(name);
    if (it == channels_.end()) {
        // Counting comes before the move, which would leave the strings to be measured empty.
        count_in_(name, entry);
        channels_.emplace(name, std::move(entry));
        return true;
    }
    if (it->second.schema_hash != entry.schema_hash) return false;
    // Same hash: whoever presents it takes the channel over; the consumers stay.
    count_out_(name);
    // The old footprint must be counted out before this call overwrites it, or its bytes would
    // stay in the tally for good.
    count_in_(name, entry);
    // The consumers are set aside because the assignment below replaces the whole entry; any list
    // that came with the new entry is discarded.
    std::vector<ConsumerEntry> consumers = std::move(it->second.consumers);
    it->second = std::move(entry);
    it->second.consumers = std::move(consumers);
    return true;
}

// Records what was counted, so that count_out_ later subtracts the same identity and bytes even if
// the entry was edited in between. A name already counted must go through count_out_ first.
void ChannelRegistry::count_in_(const std::string &name, const ChannelEntry &entry) {
    const Footprint &footprint = footprints_[name] = {entry.producer_zmq_identity, stored_bytes(entry)};
    for (Usage *usage : {&total_, &by_connection_[footprint.identity]}) {
        ++usage->channels;
        usage->bytes += footprint.bytes;
    }
}

void ChannelRegistry::count_out_(const std::string &name) {
    const auto it = footprints_.find(name);
    if (it == footprints_.end()) return;
    const auto connection = by_connection_.find(it->second.identity);
    for (Usage *usage : {&total_, &connection->second}) {
        --usage->channels;
        usage->bytes -= it->second.bytes;
    }
    // A connection without channels is dropped, so the map doesn't grow with each producer that
    // comes and goes. The footprint goes last because its identity and bytes are needed until
    // here.
    if (connection->second.channels == 0) by_connection_.erase(connection);
    footprints_.erase(it);
}

ChannelRegistry::Usage ChannelRegistry::usage_of(const std::string &producer_zmq_identity) const {
    const auto it = by_connection_.find(producer_zmq_identity);
    return it == by_connection_.end() ? Usage{} : it->second;
}

// Assumes the registration succeeds, without comparing schema hashes. Say the connection has 2
// channels and 300 bytes, the total is 5 and 900, and the name now holds 100 bytes. Registering it
// with 150 gives a total of 5 and 950; the connection ends at 2 and 350 if the name was its own,
// or at 3 and 450 if another connection held it.
ChannelRegistry::UsageAfter ChannelRegistry::usage_after(const std::string &name,
                                                         const std::string &producer_zmq_identity,
                                                         std::size_t bytes) const {
    UsageAfter after{usage_of(producer_zmq_identity), total_};
    if (const auto it = footprints_.find(name); it != footprints_.end()) {
        after.total.channels -= 1;
        after.total.bytes -= it->second.bytes;
        if (it->second.identity == producer_zmq_identity) {
            after.connection.channels -= 1;
            after.connection.bytes -= it->second.bytes;
        }
    }
    for (Usage *usage : {&after.connection, &after.total}) {
        usage->channels += 1;
        usage->bytes += bytes;
    }
    return after;
}

std::optional<ChannelEntry> ChannelRegistry::find_channel(const std::string &name) const {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return std::nullopt;
    return it->second;
}

// Null for an unknown name. Edits made through the pointer don't alter the tally, which keeps the
// size measured at registration.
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
    // The first heartbeat makes a pending channel ready. A closing one keeps its status, so a late
    // beat can't revive it.
    if (entry.status == ChannelStatus::PendingReady) entry.status = ChannelStatus::Ready;
}

bool ChannelRegistry::register_consumer(const std::string &name, ConsumerEntry consumer) {
    ChannelEntry *entry = find_channel_mutable(name);
    if (entry == nullptr) return false;
    // Registering again from the same connection replaces the earlier entry and moves it to the
    // end. Empty identities are exempt: they would all match each other, and one such consumer
    // would push out the rest.
    if (!consumer.zmq_identity.empty()) {
        std::erase_if(entry->consumers,
                      [&consumer](const ConsumerEntry &c) { return c.zmq_identity == consumer.zmq_identity; });
    }
    entry->consumers.push_back(std::move(consumer));
    return true;
}

// Removes the first consumer with this pid; if several share it, the others stay.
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

// The pid must match the current producer, so one that lost the channel to a takeover by another
// pid can't remove it. The consumers go with the entry.
bool ChannelRegistry::deregister_channel(const std::string &name, uint64_t producer_pid) {
    const auto it = channels_.find(name);
    if (it == channels_.end() || it->second.producer_pid != producer_pid) return false;
    count_out_(name);
    channels_.erase(it);
    return true;
}

std::vector<ConsumerEntry> ChannelRegistry::find_consumers(const std::string &name) const {
    const auto it = channels_.find(name);
    if (it == channels_.end()) return {};
    return it->second.consumers;
}

// Only reports: nothing is removed or marked. The names are copies, so the caller can deregister
// channels while walking the list. A silence exactly as long as the timeout already counts.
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
