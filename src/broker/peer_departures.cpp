#include "peer_departures.hpp"

#include <cstdint>
#include <utility>

#include "connection_socket.hpp"

namespace quorvane::broker::internal {

namespace {

// Routing ids remembered with their descriptor at most; beyond it the map
// starts again (a departure then goes unnamed until the id is heard again).
constexpr std::size_t kMaxRoutingIds = 65536;

// A routing id that ZeroMQ made for a connection; clients cannot choose one.
bool zeromq_made(std::string_view identity) { return !identity.empty() && identity.front() == '\0'; }

// ZeroMQ's routing ids number a ROUTER's connections in the order they are
// made, from a random start (so modulo 2^32): a zero byte, then the number
// in big-endian order.
bool numbered(std::string_view identity) { return identity.size() == 5 && zeromq_made(identity); }

// Whether numbered routing id `a` was made before `b`.
bool made_before(std::string_view a, std::string_view b) {
    const auto number = [](std::string_view id) {
        uint32_t n = 0;
        for (std::size_t i = 1; i < 5; ++i) n = (n << 8) | static_cast<unsigned char>(id[i]);
        return n;
    };
    return static_cast<int32_t>(number(a) - number(b)) < 0;
}

} // namespace

void PeerDepartures::heard_from(std::string_view identity, int fd) {
    if (fd < 0) return;
    connections_.read_events();
    RouterConnections::Connection *c = connections_.find(fd);
    if (c == nullptr) {
        if (!connections_.ever_accepted(fd)) return;
        // Read after its connection closed; unless the routing id is in use
        // on another descriptor since.
        const auto last = last_fd_.find(std::string(identity));
        if (last == last_fd_.end() || last->second == fd) gone_.emplace_back(identity);
        return;
    }
    if (c->routing_id != identity && numbered(c->routing_id) && numbered(identity)) {
        // Two of ZeroMQ's routing ids on one descriptor: the one made first is
        // of an earlier connection on it, which has ended (a message can be
        // read after its connection is gone, and after the descriptor was
        // accepted again).
        const bool this_one_older = made_before(identity, c->routing_id);
        std::string older = this_one_older ? std::string(identity) : c->routing_id;
        if (const auto last = last_fd_.find(older); last != last_fd_.end() && last->second == fd) last_fd_.erase(last);
        gone_.push_back(std::move(older));
        if (this_one_older) return;
    }
    if (c->routing_id != identity) c->routing_id.assign(identity);
    if (last_fd_.size() > kMaxRoutingIds) last_fd_.clear();
    last_fd_[c->routing_id] = fd;
}

std::vector<std::string> PeerDepartures::take_departed() {
    connections_.read_events();
    std::vector<std::string> gone = std::move(gone_);
    gone_.clear();
    for (RouterConnections::Ended &ended : connections_.take_ended()) {
        if (connections_.accepted_since(ended.fd, ended.accept_no) && !zeromq_made(ended.routing_id)) continue;
        const auto last = last_fd_.find(ended.routing_id);
        if (last != last_fd_.end() && last->second == ended.fd) {
            last_fd_.erase(last);
            gone.push_back(std::move(ended.routing_id));
        }
    }
    return gone;
}

bool PeerDepartures::disconnect(const std::string &identity) {
    connections_.read_events();
    const int fd = descriptor_of(identity);
    if (fd < 0) return false;
    return shut_down_recorded_socket(fd, connections_.find(fd)->socket);
}

int PeerDepartures::descriptor_of(const std::string &identity) const {
    const auto last = last_fd_.find(identity);
    if (last == last_fd_.end()) return -1;
    const RouterConnections::Connection *c = std::as_const(connections_).find(last->second);
    return c != nullptr && c->routing_id == identity ? last->second : -1;
}

} // namespace quorvane::broker::internal
