#include "peer_departures.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "connection_socket.hpp"

namespace quorvane::broker::internal {

namespace {

// One name per ROUTER of the process (tests run several brokers).
std::string monitor_address(const zmq::socket_t &router) {
    return "inproc://quorvane-broker-departures-" + std::to_string(reinterpret_cast<std::uintptr_t>(router.handle()));
}

// Routing ids remembered with their descriptor at most; beyond it the map
// starts again (a departure then goes unnamed until the id is heard again).
constexpr std::size_t kMaxRoutingIds = 65536;

// A routing id that ZeroMQ made for a connection; clients cannot choose one.
bool ours(std::string_view identity) { return !identity.empty() && identity.front() == '\0'; }

// ZeroMQ's routing ids number a ROUTER's connections in the order they are
// made, from a random start (so modulo 2^32): a zero byte, then the number
// in big-endian order.
bool numbered(std::string_view identity) { return identity.size() == 5 && ours(identity); }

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

PeerDepartures::PeerDepartures(zmq::context_t &context, zmq::socket_t &router)
    : monitor_(context, zmq::socket_type::pair) {
    const std::string address = monitor_address(router);
    if (zmq_socket_monitor(router.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_ACCEPT_FAILED) != 0)
        throw zmq::error_t();
    monitor_.set(zmq::sockopt::linger, 0);
    // Unbounded: a lost event would put the counts out of step.
    monitor_.set(zmq::sockopt::rcvhwm, 0);
    monitor_.connect(address);
}

void PeerDepartures::heard_from(std::string_view identity, int fd) {
    if (fd < 0) return;
    read_events_();
    const uint64_t accepts = accepts_[fd];
    if (accepts != 0 && disconnects_[fd] == accepts) {
        // Read after its connection closed; unless the routing id is in use
        // on another descriptor since.
        const auto last = last_fd_.find(std::string(identity));
        if (last == last_fd_.end() || last->second == fd) gone_.emplace_back(identity);
        return;
    }
    Connection &c = connections_[fd];
    if (c.identity != identity && numbered(c.identity) && numbered(identity)) {
        // Two of ZeroMQ's routing ids on one descriptor: the one made first is
        // of an earlier connection on it, which has ended (a message can be
        // read after its connection is gone, and after the descriptor was
        // accepted again).
        const bool this_one_older = made_before(identity, c.identity);
        std::string older = this_one_older ? std::string(identity) : c.identity;
        if (const auto last = last_fd_.find(older); last != last_fd_.end() && last->second == fd) last_fd_.erase(last);
        gone_.push_back(std::move(older));
        if (this_one_older) return;
    }
    if (c.identity != identity || c.accept_no != accepts) c.socket = {};
    if (c.identity != identity) c.identity.assign(identity);
    c.accept_no = accepts;
    if (c.socket.ino == 0) {
        // Proven the connection's socket only while no disconnect of the
        // descriptor came meanwhile.
        const uint64_t before = disconnect_events_[fd];
        const std::optional<platform::FileIdentity> socket = socket_identity(fd);
        read_events_();
        if (socket && disconnect_events_[fd] == before && accepts_[fd] == accepts) connections_[fd].socket = *socket;
    }
    if (last_fd_.size() > kMaxRoutingIds) last_fd_.clear();
    last_fd_[c.identity] = fd;
}

void PeerDepartures::read_events_() {
    for (;;) {
        zmq::message_t event, address;
        zmq::recv_result_t got;
        try {
            got = monitor_.recv(event, zmq::recv_flags::dontwait);
            if (got && event.more()) (void)monitor_.recv(address);
        } catch (const zmq::error_t &e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        if (!got) return;
        if (event.size() < 6) continue;
        uint16_t id = 0;
        uint32_t value = 0;
        std::memcpy(&id, event.data(), sizeof id);
        std::memcpy(&value, static_cast<const char *>(event.data()) + 2, sizeof value);
        const int fd = static_cast<int>(value); // the errno for a failed accept
        if (id == ZMQ_EVENT_ACCEPTED) ++accepts_[fd];
        if (id == ZMQ_EVENT_DISCONNECTED) {
            ++disconnect_events_[fd];
            const uint64_t number = accepts_[fd];
            disconnects_[fd] = number;
            disconnects_read_.emplace_back(fd, number);
        }
        if (listener_ && (id == ZMQ_EVENT_ACCEPTED || id == ZMQ_EVENT_DISCONNECTED))
            listener_(fd, id == ZMQ_EVENT_ACCEPTED);
        if (accept_failure_listener_ && id == ZMQ_EVENT_ACCEPT_FAILED)
            accept_failure_listener_(static_cast<int>(value));
    }
}

std::vector<std::string> PeerDepartures::take_departed() {
    read_events_();
    std::vector<std::string> gone = std::move(gone_);
    gone_.clear();
    for (const auto &[fd, number] : disconnects_read_) {
        const auto it = connections_.find(fd);
        if (it == connections_.end() || it->second.accept_no != number) continue;
        if (accepts_[fd] != number && !ours(it->second.identity)) continue;
        const auto last = last_fd_.find(it->second.identity);
        if (last != last_fd_.end() && last->second == fd) {
            last_fd_.erase(last);
            gone.push_back(std::move(it->second.identity));
        }
        connections_.erase(it);
    }
    disconnects_read_.clear();
    return gone;
}

bool PeerDepartures::disconnect(const std::string &identity) {
    read_events_();
    const int fd = descriptor_of(identity);
    if (fd < 0) return false;
    return shut_down_recorded_socket(fd, connections_.at(fd).socket);
}

int PeerDepartures::descriptor_of(const std::string &identity) const {
    const auto last = last_fd_.find(identity);
    if (last == last_fd_.end()) return -1;
    const int fd = last->second;
    const auto c = connections_.find(fd);
    if (c == connections_.end() || c->second.identity != identity) return -1;
    const auto disconnected = disconnects_.find(fd);
    if (disconnected != disconnects_.end() && disconnected->second == c->second.accept_no) return -1;
    return fd;
}

} // namespace quorvane::broker::internal
