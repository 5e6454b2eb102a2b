// Which ROUTER peers have left, told by the ROUTER's monitor: a real ROUTER,
// real clients over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "support/watched_router.hpp"

namespace quorvane::test::peer_departures {
namespace {

using namespace std::chrono_literals;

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
        w.leaver(c.routing_id, true, [&](const Heard &) { EXPECT_TRUE(w.departures.take_departed().empty()) << "while connected"; });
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
