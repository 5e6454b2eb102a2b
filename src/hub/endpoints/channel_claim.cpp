// The process-wide set of claimed (kind, messenger, channel) triples.
#include "channel_claim.hpp"

#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::hub::endpoint {

namespace {

using Key = std::tuple<EndpointKind, const Messenger *, std::string>;

struct Claims {
    // Guards held; a key stays in the set for as long as its claim is held.
    std::mutex mu;
    std::set<Key> held;
};

// Never destroyed: an endpoint closed from a static destructor still finds it.
Claims &claims() {
    static auto *c = new Claims;
    return *c;
}

} // namespace

// The emplace tests and inserts in one step under the mutex, so of two threads asking for the same
// triple just one wins. The kind is part of the key, so a producer and a consumer can share a
// channel on one messenger, which is told apart by address.
ChannelClaim ChannelClaim::take(EndpointKind kind, const Messenger &messenger, const std::string &channel) {
    ChannelClaim claim;
    auto &c = claims();
    std::lock_guard lk(c.mu);
    if (!c.held.emplace(kind, &messenger, channel).second) {
        using utils::Logger;
        if (kind == EndpointKind::Producer) {
            utils::log_escaped<Logger::Level::ERROR>(
                "[producer] channel '{}' already has a live producer on this messenger; create refused", channel);
        } else {
            utils::log_escaped<Logger::Level::ERROR>(
                "[consumer] channel '{}' already has a live consumer on this messenger; connect refused", channel);
        }
        return claim;
    }
    claim.kind_ = kind;
    claim.messenger_ = &messenger;
    claim.channel_ = channel;
    claim.held_ = true;
    return claim;
}

// Clearing the source's held_ leaves one object responsible for erasing the key.
ChannelClaim::ChannelClaim(ChannelClaim &&other) noexcept
    : kind_(other.kind_), messenger_(other.messenger_), channel_(std::move(other.channel_)),
      held_(std::exchange(other.held_, false)) {}

ChannelClaim &ChannelClaim::operator=(ChannelClaim &&other) noexcept {
    if (this != &other) {
        // Our own key goes first, while the fields that spell it are still intact; without the
        // self-move test above, this would give up the very claim being kept.
        release();
        kind_ = other.kind_;
        messenger_ = other.messenger_;
        channel_ = std::move(other.channel_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void ChannelClaim::release() noexcept {
    if (!held_) return;
    // Cleared before the erase, so a second release returns early and cannot remove an entry that
    // a later claim has made for the same triple.
    held_ = false;
    auto &c = claims();
    std::lock_guard lk(c.mu);
    c.held.erase(Key{kind_, messenger_, channel_});
}

} // namespace quorvane::hub::endpoint
