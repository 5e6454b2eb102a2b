// The ROUTER's connections table and both rules acting on it (the departures
// and the connection limit): a real ROUTER, real clients over TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "broker/connection_limit.hpp"
#include "support/test_timing.hpp"
#include "support/watched_router.hpp"

namespace quorvane::test::router_connections {
namespace {

using namespace std::chrono_literals;
using broker::internal::ConnectionLimit;
using Verdict = ConnectionLimit::Verdict;

// Nothing waits on the clock: refused connections are due at once, and no
// connection is counted for being open long.
constexpr ConnectionLimit::Timing kAtOnce{0s, 0s, 0s, 5s, 1h};

// A descriptor given to another connection before that connection's first
// message is read: the connection that had it ended for both rules at once.
// Its place is given back (the new one is served under a maximum of one),
// its peer is named as gone and no longer found, and the new connection is
// neither named nor refused.
TEST(RouterConnections, DescriptorReusedBeforeFirstMessageEndsTheOldConnection) {
    Watched w;
    ConnectionLimit limit(w.connections, 1, kAtOnce);
    const Heard leaver = w.leaver("", true, [&](const Heard &h) {
        EXPECT_EQ(limit.judge(h.fd, h.identity), Verdict::Serve);
        EXPECT_EQ(w.connections.served(), 1u);
    });
    ASSERT_GE(leaver.fd, 0);
    int tried = 0;
    const Heard reuser = w.client_on(leaver.fd, "", &tried);
    ASSERT_EQ(reuser.fd, leaver.fd) << "no client was given descriptor " << leaver.fd << " in " << tried
                                    << " clients";
    w.departures.heard_from(reuser.identity, reuser.fd);
    EXPECT_EQ(limit.judge(reuser.fd, reuser.identity), Verdict::Serve);
    EXPECT_EQ(w.connections.served(), 1u);
    EXPECT_EQ(w.connections.refused(), 0u);
    const std::vector<std::string> gone = w.departures.take_departed();
    EXPECT_EQ(std::count(gone.begin(), gone.end(), leaver.identity), 1);
    EXPECT_EQ(std::count(gone.begin(), gone.end(), reuser.identity), 0);
    EXPECT_EQ(w.departures.descriptor_of(leaver.identity), -1);
    EXPECT_EQ(w.departures.descriptor_of(reuser.identity), reuser.fd);
}

} // namespace
} // namespace quorvane::test::router_connections
