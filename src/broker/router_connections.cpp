/*
 * Keeps a table of live connections, keyed by descriptor, by draining ZeroMQ monitor events from
 * an inproc PAIR socket. read_events hands each event to accepted_, end_ or the failure listener;
 * count and give_back then move a record between places and keep served_ and refused_ in step.
 * uncounted_ is cleaned lazily: its entries outlive their connection, and the accept number tells
 * a stale one from a newer connection on the same descriptor.
 */
#include "router_connections.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include "connection_socket.hpp"

namespace quorvane::broker::internal {

namespace {

// One name per ROUTER of the process (tests run several brokers).
std::string monitor_address(const zmq::socket_t &router) {
    return "inproc://quorvane-broker-connections-" +
           std::to_string(reinterpret_cast<std::uintptr_t>(router.handle()));
}

} // namespace

RouterConnections::RouterConnections(zmq::context_t &context, zmq::socket_t &router)
    : monitor_(context, zmq::socket_type::pair) {
    // The monitor must be registered under this name before monitor_ connects to it. The event
    // mask holds just the three kinds that read_events dispatches.
    const std::string address = monitor_address(router);
    if (zmq_socket_monitor(router.handle(), address.c_str(),
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_ACCEPT_FAILED) != 0)
        throw zmq::error_t();
    monitor_.set(zmq::sockopt::linger, 0);
    // Unbounded: a lost event would put the table out of step.
    monitor_.set(zmq::sockopt::rcvhwm, 0);
    monitor_.connect(address);
}

void RouterConnections::read_events() {
    for (;;) {
        zmq::message_t event, address;
        zmq::recv_result_t got;
        try {
            // An event is two frames, the second being the endpoint address, which is read to keep
            // the framing and then dropped. Its blocking read does not wait, since ZeroMQ delivers
            // a multipart message whole.
            got = monitor_.recv(event, zmq::recv_flags::dontwait);
            if (got && event.more()) (void)monitor_.recv(address);
        } catch (const zmq::error_t &e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        if (!got) return;
        // Two bytes of event id and four of value make 6; the value sits at offset 2, unaligned,
        // hence memcpy.
        if (event.size() < 6) continue;
        uint16_t id = 0;
        uint32_t value = 0;
        std::memcpy(&id, event.data(), sizeof id);
        std::memcpy(&value, static_cast<const char *>(event.data()) + 2, sizeof value);
        const int fd = static_cast<int>(value); // the errno for a failed accept
        if (id == ZMQ_EVENT_ACCEPTED) accepted_(fd);
        else if (id == ZMQ_EVENT_DISCONNECTED) end_(fd);
        else if (id == ZMQ_EVENT_ACCEPT_FAILED && accept_failure_listener_) accept_failure_listener_(fd);
    }
}

void RouterConnections::accepted_(int fd) {
    // A connection still recorded on this number ended unreported.
    end_(fd);
    Connection c;
    c.accept_no = ++accepts_;
    c.since = Clock::now();
    if (const std::optional<platform::FileIdentity> socket = socket_identity(fd)) {
        c.socket = *socket;
        uncounted_.emplace_back(fd, c.accept_no);
    } else {
        // Released from the start and not queued, so count ignores it and it takes no place.
        c.place = Place::Released; // closed already: its disconnect follows
    }
    latest_accept_[fd] = c.accept_no;
    connections_.insert_or_assign(fd, std::move(c));
}

void RouterConnections::end_(int fd) {
    const auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    give_back(it->second);
    // Only a connection heard from can be named as gone.
    if (!it->second.routing_id.empty())
        ended_.push_back(Ended{fd, it->second.accept_no, std::move(it->second.routing_id)});
    connections_.erase(it);
}

// Safe to repeat: once Released, a further call leaves both counters alone, so end_ can call it
// for a connection that gave its place back earlier.
void RouterConnections::give_back(Connection &c) {
    if (c.place == Place::Served) --served_;
    else if (c.place == Place::Refused) --refused_;
    c.place = Place::Released;
}

RouterConnections::Connection *RouterConnections::find(int fd) {
    const auto it = connections_.find(fd);
    return it == connections_.end() ? nullptr : &it->second;
}

const RouterConnections::Connection *RouterConnections::find(int fd) const {
    const auto it = connections_.find(fd);
    return it == connections_.end() ? nullptr : &it->second;
}

// latest_accept_ outlives the records, so this still answers after the connection ended. With
// descriptor 9 accepted as 3 and later as 8, accept number 3 gives true and 8 gives false.
bool RouterConnections::accepted_since(int fd, uint64_t accept_no) const {
    const auto it = latest_accept_.find(fd);
    return it != latest_accept_.end() && it->second != accept_no;
}

std::vector<RouterConnections::Ended> RouterConnections::take_ended() {
    std::vector<Ended> ended = std::move(ended_);
    ended_.clear();
    return ended;
}

void RouterConnections::count(int fd, bool refused, Clock::time_point now) {
    Connection *c = find(fd);
    // A second count of the same connection stops here, so it cannot raise a counter twice.
    if (c == nullptr || c->place != Place::Uncounted) return;
    c->place = refused ? Place::Refused : Place::Served;
    c->refused = refused;
    c->since = now;
    ++(refused ? refused_ : served_);
}

void RouterConnections::for_each(const std::function<void(int fd, Connection &c)> &visit) {
    for (auto &[fd, c] : connections_) visit(fd, c);
}

int RouterConnections::oldest_uncounted() {
    while (!uncounted_.empty()) {
        const auto [fd, accept_no] = uncounted_.front();
        const Connection *c = find(fd);
        // With (7,1) and (7,4) queued and descriptor 7 now at accept 4, the first entry is dropped
        // and 7 is returned. The matching entry stays at the front until it is popped or goes
        // stale.
        if (c != nullptr && c->accept_no == accept_no && c->place == Place::Uncounted) return fd;
        uncounted_.pop_front();
    }
    return -1;
}

} // namespace quorvane::broker::internal
