#pragma once
// The latest metrics document of each channel's producer and consumers.
// Ordered by channel name, so that a reply over all channels resumes after
// the last name it wrote whatever changed in between; found by hash, since
// every heartbeat stores a document and an ordered look-up among thousands
// of names costs a cache miss per level.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "broker/broker_limits.hpp"

namespace quorvane::broker {

// The compact text of `document` in `out`; false when it is over the bound
// of a stored document. Throws as dump() does (text that is not UTF-8).
inline bool compact_document(const nlohmann::json &document, std::string &out) {
    out = document.dump();
    return out.size() <= kMaxDocumentBytes;
}

// What the body parser leaves in a message of a "metrics" object it found too
// large to be stored, having freed it on its own thread: an object whose one
// member is a discarded value, which no parsed text can hold. The fact travels
// in the message's own document to the handler that would store the metrics.
inline nlohmann::json unstorable_metrics() {
    return nlohmann::json::object({{"", nlohmann::json(nlohmann::json::value_t::discarded)}});
}
inline bool is_unstorable_metrics(const nlohmann::json &metrics) {
    return metrics.is_object() && metrics.size() == 1 && metrics.begin()->is_discarded();
}

struct ParticipantMetrics {
    uint64_t pid = 0;
    std::string metrics; // the document's compact text; empty: none
};

struct ChannelMetrics {
    ParticipantMetrics producer;
    std::unordered_map<std::string, ParticipantMetrics> consumers;
    bool oversize_warned = false; // the producer's oversized document was logged once
};

class MetricsStore {
public:
    using Ordered = std::map<std::string, ChannelMetrics, std::less<>>;

    ChannelMetrics *find(std::string_view channel) {
        const auto it = index_.find(channel);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const ChannelMetrics *find(std::string_view channel) const {
        const auto it = index_.find(channel);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    // The channel's entry, made empty when it has none.
    ChannelMetrics &operator[](std::string_view channel) {
        if (ChannelMetrics *entry = find(channel)) return *entry;
        const auto it = ordered_.emplace(std::string(channel), ChannelMetrics{}).first;
        index_.emplace(it->first, it); // keyed by the node's own name, which stays put
        return it->second;
    }
    void erase(std::string_view channel) {
        const auto it = index_.find(channel);
        if (it == index_.end()) return;
        const Ordered::iterator node = it->second;
        index_.erase(it);
        ordered_.erase(node);
    }
    const Ordered &ordered() const { return ordered_; }

private:
    Ordered ordered_;
    std::unordered_map<std::string_view, Ordered::iterator> index_;
};

} // namespace quorvane::broker
