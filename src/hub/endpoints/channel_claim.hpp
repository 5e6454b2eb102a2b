#pragma once
// One live endpoint of a kind per channel on one messenger. The messenger
// keys its channel hooks and its registration by channel name alone: a second
// producer (or consumer) of the same channel on the same messenger would take
// over the first one's hooks, and closing either would clear the other's
// callbacks and withdraw a registration the other still serves.
#include <string>

namespace quorvane::hub {
class Messenger;
}

namespace quorvane::hub::endpoint {

enum class EndpointKind { Producer, Consumer };

// A held claim on (kind, messenger, channel), given back on release or
// destruction.
class ChannelClaim {
public:
    ChannelClaim() = default;
    // Empty, after an ERROR line naming the channel, when another live
    // endpoint of the kind holds it.
    static ChannelClaim take(EndpointKind kind, const Messenger &messenger, const std::string &channel);
    ~ChannelClaim() { release(); }
    ChannelClaim(ChannelClaim &&other) noexcept;
    ChannelClaim &operator=(ChannelClaim &&other) noexcept;
    ChannelClaim(const ChannelClaim &) = delete;
    ChannelClaim &operator=(const ChannelClaim &) = delete;

    explicit operator bool() const { return held_; }
    void release() noexcept;

private:
    EndpointKind kind_ = EndpointKind::Producer;
    const Messenger *messenger_ = nullptr;
    std::string channel_;
    bool held_ = false;
};

} // namespace quorvane::hub::endpoint
