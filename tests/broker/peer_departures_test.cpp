// Which ROUTER peers have left, told by the ROUTER's monitor: a real ROUTER,
// real clients over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "broker/peer_departures.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test::peer_departures {
namespace {

using namespace std::chrono_literals;
using broker::internal::PeerDepartures;

struct Heard {
    std::string identity;
    int fd = -1;
};

// The next message's routing id and the descriptor it came on.
Heard next_from(zmq::socket_t &router, std::chrono::milliseconds bound = scaled(10s)) {
    zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::max(bound, 1ms)) <= 0) return {};
    std::vector<zmq::message_t> frames;
    (void)zmq::recv_multipart(router, std::back_inserter(frames));
    if (frames.size() < 2) return {};
    return {frames[0].to_string(), zmq_msg_get(frames[1].handle(), ZMQ_SRCFD)};
}

// A ROUTER watched by PeerDepartures, and its clients over TCP.
struct Watched {
    const RowBudget budget; // made first, with the row
    zmq::context_t context{1};
    zmq::socket_t router{context, zmq::socket_type::router};
    PeerDepartures departures{context, set_up(router)};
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
    // `while_connected` runs before it leaves (the monitor may report its
    // departure at once after).
    Heard leaver(const std::string &routing_id, bool record_now,
                 const std::function<void()> &while_connected = {}) {
        zmq::socket_t s(clients, zmq::socket_type::dealer);
        if (!routing_id.empty()) s.set(zmq::sockopt::routing_id, routing_id);
        s.set(zmq::sockopt::linger, 1000);
        s.connect(endpoint);
        s.send(zmq::str_buffer("hello"));
        const Heard heard = next_from(router, budget.left(10s));
        if (record_now && heard.fd >= 0) departures.heard_from(heard.identity, heard.fd);
        if (while_connected) while_connected();
        return heard;
    }
    // Clients come until one is given descriptor `fd`, once the ROUTER side
    // has closed the leaver's connection (a loaded machine closes it late):
    // that one's message, read here and not recorded. Bounded by time, not
    // by a count of clients; `tried` says how many came before.
    Heard client_on(int fd, const std::string &routing_id, int *tried = nullptr) {
        using Clock = std::chrono::steady_clock;
        const auto end = budget.until(10s);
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
            std::this_thread::sleep_for(1ms); // lets the ROUTER's I/O thread close what has left
        }
        if (tried != nullptr) *tried = clients_made;
        return found;
    }
};

// A client that has left, and whose descriptor already serves another client
// whose message has not been read yet (the broker looks for departures
// between messages): named when ZeroMQ made its routing id, which never comes
// back; not named when the client chose it, since the new connection may be
// that client again.
struct ReuseCase {
    const char *name;
    std::string routing_id; // empty: ZeroMQ's
    bool named;
};

class PeerDeparturesReuse : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(PeerDeparturesReuse, LeaverWhoseDescriptorServesAnotherClient) {
    const ReuseCase &c = GetParam();
    Watched w;
    const Heard leaver =
        w.leaver(c.routing_id, true, [&] { EXPECT_TRUE(w.departures.take_departed().empty()) << "while connected"; });
    ASSERT_GE(leaver.fd, 0);
    int tried = 0;
    ASSERT_EQ(w.client_on(leaver.fd, c.routing_id, &tried).fd, leaver.fd)
        << "no client was given descriptor " << leaver.fd << " in " << tried << " clients";
    const std::vector<std::string> gone = w.departures.take_departed();
    EXPECT_EQ(std::find(gone.begin(), gone.end(), leaver.identity) != gone.end(), c.named);
}

INSTANTIATE_TEST_SUITE_P(Ids, PeerDeparturesReuse,
                         ::testing::Values(ReuseCase{"ZeroMQs", "", true}, ReuseCase{"ClientsOwn", "CLIENT-X", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A client's message read only after it left and its descriptor was given to
// another client (hundreds of clients leaving at once): ZeroMQ numbers the
// routing ids it makes in order, so the earlier connection of the two heard
// on the descriptor is named, whichever message is read first; the other is
// not.
class PeerDeparturesLateRead : public ::testing::TestWithParam<bool> {};

TEST_P(PeerDeparturesLateRead, EarlierConnectionOfADescriptorIsNamed) {
    const bool leaver_read_first = GetParam();
    Watched w;
    // Read to learn its descriptor; told to `departures` only later, as if
    // the broker read it then.
    const Heard leaver = w.leaver("", false);
    ASSERT_GE(leaver.fd, 0);
    int tried = 0;
    const Heard reuser = w.client_on(leaver.fd, "", &tried);
    ASSERT_EQ(reuser.fd, leaver.fd) << "no client was given descriptor " << leaver.fd << " in " << tried
                                    << " clients";
    std::vector<std::string> gone = w.departures.take_departed();
    EXPECT_EQ(std::count(gone.begin(), gone.end(), leaver.identity), 0);
    for (const Heard &h : leaver_read_first ? std::vector{leaver, reuser} : std::vector{reuser, leaver})
        w.departures.heard_from(h.identity, h.fd);
    gone = w.departures.take_departed();
    EXPECT_EQ(std::count(gone.begin(), gone.end(), leaver.identity), 1);
    EXPECT_EQ(std::count(gone.begin(), gone.end(), reuser.identity), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, PeerDeparturesLateRead, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "LeaverReadFirst" : "ReuserReadFirst"; });

// disconnect() ends the connection proven to be the peer's and no other: not
// a client's that now has the descriptor of a peer that left, nor an unknown
// peer's. The clients that stay are still served.
TEST(PeerDeparturesDisconnect, EndsOnlyTheConnectionProvenToBeThePeers) {
    Watched w;
    EXPECT_FALSE(w.departures.disconnect("nobody"));
    const Heard leaver = w.leaver("", true);
    ASSERT_GE(leaver.fd, 0);
    int tried = 0;
    const Heard reuser = w.client_on(leaver.fd, "", &tried);
    ASSERT_EQ(reuser.fd, leaver.fd) << "no client was given descriptor " << leaver.fd << " in " << tried
                                    << " clients";
    EXPECT_FALSE(w.departures.disconnect(leaver.identity)) << "the descriptor serves another client now";

    zmq::socket_t stays(w.clients, zmq::socket_type::dealer);
    stays.set(zmq::sockopt::linger, 0);
    stays.connect(w.endpoint);
    stays.send(zmq::str_buffer("hello"));
    const Heard staying = next_from(w.router);
    ASSERT_GE(staying.fd, 0);
    w.departures.heard_from(staying.identity, staying.fd);
    w.departures.heard_from(reuser.identity, reuser.fd);
    ASSERT_TRUE(w.departures.disconnect(reuser.identity));
    std::vector<std::string> gone;
    ASSERT_TRUE(eventually(
        [&] {
            for (std::string &id : w.departures.take_departed()) gone.push_back(std::move(id));
            return std::count(gone.begin(), gone.end(), reuser.identity) == 1;
        },
        scaled(10s), 10ms));
    EXPECT_EQ(std::count(gone.begin(), gone.end(), staying.identity), 0);
    w.router.set(zmq::sockopt::router_mandatory, 1);
    w.router.send(zmq::buffer(staying.identity), zmq::send_flags::sndmore);
    w.router.send(zmq::str_buffer("still served"));
    zmq::pollitem_t item{stays.handle(), 0, ZMQ_POLLIN, 0};
    ASSERT_EQ(zmq::poll(&item, 1, scaled(10s)), 1);
    zmq::message_t got;
    ASSERT_TRUE(stays.recv(got));
    EXPECT_EQ(got.to_string(), "still served");
}

} // namespace
} // namespace quorvane::test::peer_departures
