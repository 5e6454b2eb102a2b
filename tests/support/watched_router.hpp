#pragma once
// A real ROUTER with its connections table and the departures read from it,
// and clients over TCP that land on a chosen descriptor: for the tests of the
// rules acting on the ROUTER's connections.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "broker/peer_departures.hpp"
#include "broker/router_connections.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test {

using broker::internal::PeerDepartures;
using broker::internal::RouterConnections;

struct Heard {
    std::string identity;
    int fd = -1;
};

// The next message's routing id and the descriptor it came on.
inline Heard next_from(zmq::socket_t &router, std::chrono::milliseconds bound = scaled(std::chrono::seconds(10))) {
    zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::max(bound, std::chrono::milliseconds(1))) <= 0) return {};
    std::vector<zmq::message_t> frames;
    (void)zmq::recv_multipart(router, std::back_inserter(frames));
    if (frames.size() < 2) return {};
    return {frames[0].to_string(), zmq_msg_get(frames[1].handle(), ZMQ_SRCFD)};
}

// A ROUTER whose connections table the departures read, and its clients over TCP.
struct Watched {
    const RowBudget budget; // made first, with the row
    zmq::context_t context{1};
    zmq::socket_t router{context, zmq::socket_type::router};
    RouterConnections connections{context, set_up(router)};
    PeerDepartures departures{connections};
    std::string endpoint = bind(router);
    zmq::context_t clients{1};
    std::vector<zmq::socket_t> others;

    static zmq::socket_t &set_up(zmq::socket_t &r) {
        r.set(zmq::sockopt::linger, 0);
        r.set(zmq::sockopt::router_handover, true);
        return r;
    }
    static std::string bind(zmq::socket_t &r) {
        r.bind("tcp://127.0.0.1:0");
        return r.get(zmq::sockopt::last_endpoint);
    }
    // A client (`routing_id` empty: ZeroMQ's) that sends one message, read
    // here, and leaves; recorded before it leaves when `record_now`, and then
    // `while_connected` runs on its message before it leaves (the monitor may report its
    // departure at once after).
    Heard leaver(const std::string &routing_id, bool record_now,
                 const std::function<void(const Heard &)> &while_connected = {}) {
        zmq::socket_t s(clients, zmq::socket_type::dealer);
        if (!routing_id.empty()) s.set(zmq::sockopt::routing_id, routing_id);
        s.set(zmq::sockopt::linger, 1000);
        s.connect(endpoint);
        s.send(zmq::str_buffer("hello"));
        const Heard heard = next_from(router, budget.left(std::chrono::seconds(10)));
        if (record_now && heard.fd >= 0) departures.heard_from(heard.identity, heard.fd);
        if (while_connected) while_connected(heard);
        return heard;
    }
    // Clients come until one is given descriptor `fd`, once the ROUTER side
    // has closed the leaver's connection (a loaded machine closes it late):
    // that one's message, read here and not recorded. Bounded by time, not
    // by a count of clients; `tried` says how many came before.
    Heard client_on(int fd, const std::string &routing_id, int *tried = nullptr) {
        using Clock = std::chrono::steady_clock;
        const auto end = budget.until(std::chrono::seconds(10));
        int clients_made = 0;
        Heard found;
        while (Clock::now() < end) {
            others.emplace_back(clients, zmq::socket_type::dealer);
            ++clients_made;
            if (!routing_id.empty()) others.back().set(zmq::sockopt::routing_id, routing_id);
            others.back().set(zmq::sockopt::linger, 0);
            others.back().connect(endpoint);
            others.back().send(zmq::str_buffer("hello"));
            const Heard other =
                next_from(router, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (other.fd < 0 || other.fd == fd) {
                found = other;
                break;
            }
            others.pop_back(); // its descriptor comes free again
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // lets the ROUTER's I/O thread close what has left
        }
        if (tried != nullptr) *tried = clients_made;
        return found;
    }
};

} // namespace quorvane::test
