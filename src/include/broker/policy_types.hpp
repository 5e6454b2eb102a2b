#pragma once
// The records a hub's configuration hands to the broker service unchanged:
// connection policies, known actors, per-channel policies and federation
// peers. Declared once here; the hub configuration fills them from hub.json
// and the broker service's configuration holds them.
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::broker {

// Configuration words: "open", "tracked", "required", "verified".
//
// What the policies do not prove: Required and Verified trust the actor name
// and uid that the request states; the connection's CURVE key is not tied to
// them, so any client that holds the hub's public key can claim a known actor.
// Consumer liveness is judged by pid on the broker's host (a consumer on
// another host, or a reused pid, is judged wrongly).
enum class ConnectionPolicy : uint8_t {
    Open = 0,
    Tracked = 1,
    Required = 2,
    Verified = 3,
};

// An actor of the hub, admitted under Verified.
struct KnownActor {
    std::string name;
    std::string uid;
    std::string role = "any";
};

// The policy of the channels whose names match `channel` ('*' matches any run
// of characters).
struct ChannelPolicy {
    std::string channel;
    ConnectionPolicy connection_policy = ConnectionPolicy::Open;
};

} // namespace quorvane::broker

namespace quorvane {

// One federation peer: the peer broker and the channels relayed to it.
struct HubPeerConfig {
    std::string hub_uid;
    std::string broker_endpoint;
    std::string pubkey_z85; // the peer broker's CURVE public key (Z85), or empty
    std::vector<std::string> channels;
};

} // namespace quorvane
