#pragma once
// What one ROUTER peer may have waiting in ZeroMQ: replies and pushes that the
// peer has not read yet stay in the hub's memory, so each peer gets a byte
// budget. A message is counted from its send until ZeroMQ's I/O thread has
// written it to the connection (or dropped it with the connection), which is
// when ZeroMQ calls the message's free function. A message to a peer with
// nothing waiting is always sent, whatever its size, so no reply is ever too
// large to be sent; one that would take a peer with bytes waiting past the
// budget is dropped for that peer alone.
//
// Thread: the broker thread sends and prunes; the free functions run on
// ZeroMQ's I/O thread and touch only the atomic counts.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <zmq.hpp>

namespace quorvane::broker::internal {

// A serialised body, shared by every message that carries it (one text for
// all the recipients of a broadcast).
using SharedText = std::shared_ptr<const std::string>;

class PeerSendQueues {
public:
    enum class Outcome {
        Sent,
        OverBudget,  // the peer's waiting bytes would pass the budget
        QueueFull,   // the peer's ZeroMQ queue holds its high-water mark of messages
        Unroutable,  // no connection has this routing id (the peer left)
    };

    explicit PeerSendQueues(std::size_t budget_bytes) : budget_(budget_bytes) {}

    // [identity]["C" kind][type][body] without waiting. The ROUTER is set
    // with ZMQ_ROUTER_MANDATORY, so a full or unknown peer is reported, not
    // silently skipped. ZeroMQ errors other than these pass to the caller.
    Outcome send(zmq::socket_t &router, std::string_view identity, std::string_view kind, std::string_view type,
                 const SharedText &body);

    // Calls of send() so far. A send lets ZeroMQ take the ROUTER's pending
    // commands, so the loop compares this count to know the socket untouched.
    uint64_t sends() const { return sends_; }

    // Bytes waiting for `identity` (sent and not yet written out).
    std::size_t waiting_bytes(std::string_view identity) const;

    // True for the first drop since the peer's last message went out: a peer
    // that stops reading is reported once per run of drops, not per message.
    bool first_drop_of_run(std::string_view identity) const;

private:
    struct Account {
        std::atomic<std::size_t> waiting{0};
        uint64_t drops_in_run = 0; // broker thread only
    };
    // Peers with nothing waiting are forgotten now and then.
    void prune_();
    std::size_t budget_;
    std::unordered_map<std::string, std::shared_ptr<Account>> accounts_;
    std::size_t prune_at_ = 64;
    uint64_t sends_ = 0;
};

} // namespace quorvane::broker::internal
