#include "peer_departures.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvane::broker::internal {

namespace {

// One name per ROUTER of the process (tests run several brokers).
std::string monitor_address(const zmq::socket_t &router) {
    return "inproc://quorvane-broker-departures-" + std::to_string(reinterpret_cast<std::uintptr_t>(router.handle()));
}

} // namespace

PeerDepartures::PeerDepartures(zmq::context_t &context, zmq::socket_t &router)
    : monitor_(context, zmq::socket_type::pair) {
    const std::string address = monitor_address(router);
    if (zmq_socket_monitor(router.handle(), address.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
        throw zmq::error_t();
    monitor_.set(zmq::sockopt::linger, 0);
    // Unbounded: a lost event would put the counts out of step.
    monitor_.set(zmq::sockopt::rcvhwm, 0);
    monitor_.connect(address);
}

void PeerDepartures::heard_from(std::string_view identity, int fd) {
    if (fd < 0) return;
    Connection &c = connections_[fd];
    if (c.identity != identity) c.identity.assign(identity);
    c.accept_no = accepts_[fd];
}

std::vector<std::string> PeerDepartures::take_departed() {
    std::vector<std::pair<int, uint64_t>> disconnects;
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
        if (!got) break;
        if (event.size() < 6) continue;
        uint16_t id = 0;
        uint32_t value = 0;
        std::memcpy(&id, event.data(), sizeof id);
        std::memcpy(&value, static_cast<const char *>(event.data()) + 2, sizeof value);
        const int fd = static_cast<int>(value);
        if (id == ZMQ_EVENT_ACCEPTED) ++accepts_[fd];
        if (id == ZMQ_EVENT_DISCONNECTED) disconnects.emplace_back(fd, ++disconnects_[fd]);
    }
    std::vector<std::string> gone;
    for (const auto &[fd, number] : disconnects) {
        const auto it = connections_.find(fd);
        if (it == connections_.end() || it->second.accept_no != number || accepts_[fd] != number) continue;
        gone.push_back(std::move(it->second.identity));
        connections_.erase(it);
    }
    return gone;
}

} // namespace quorvane::broker::internal
