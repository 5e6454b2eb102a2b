// A ROUTER that hands a routing id over to a new connection while it is half
// way through another peer's message goes on with that message's own frames.
// Over inproc every step is a command the test's own thread processes, so the
// order is exact: no timing is involved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <string>

#include <zmq.hpp>

#include "support/test_timing.hpp"

namespace quorvane::test::libzmq_router_takeover {
namespace {

using namespace std::chrono_literals;

struct Frame {
    std::string text;
    bool more = false;
};

Frame next_frame(zmq::socket_t &socket) {
    zmq::message_t message;
    if (!socket.recv(message)) {
        std::cerr << "no frame in time\n";
        std::exit(2);
    }
    return {message.to_string(), message.more()};
}

// Makes the socket take in every command waiting for it.
void process_commands(zmq::socket_t &socket) { (void)socket.get(zmq::sockopt::events); }

// Receives nothing or exits: every pipe has been read empty.
void expect_nothing(zmq::socket_t &socket) {
    zmq::message_t message;
    if (socket.recv(message, zmq::recv_flags::dontwait)) {
        std::cerr << "unexpected frame '" << message.to_string() << "'\n";
        std::exit(3);
    }
}

void expect_frames(zmq::socket_t &socket, std::initializer_list<const char *> texts) {
    for (const char *expected : texts) {
        const Frame frame = next_frame(socket);
        if (frame.text != expected) {
            std::cerr << "read '" << frame.text << "', expected '" << expected << "'\n";
            std::exit(3);
        }
    }
}

// Peers A, X, B and P. The ROUTER is left reading P's two-frame message,
// X's pipe still among the readable ones after it, when the old X pipe ends
// (a new connection took X over). Exits 0 when the next frame is P's own.
[[noreturn]] void read_across_takeover(bool a_holds_another) {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::router_handover, 1);
    router.set(zmq::sockopt::rcvtimeo, static_cast<int>(scaled(5000ms).count()));
    router.bind("inproc://takeover");
    const auto dealer = [&](const char *id) {
        zmq::socket_t socket(context, zmq::socket_type::dealer);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::routing_id, id);
        socket.connect("inproc://takeover");
        return socket;
    };
    zmq::socket_t a = dealer("A"), x = dealer("X"), b = dealer("B"), p = dealer("P");
    // Every pipe read empty, then made readable again in the order A, X, B
    // (taking in commands also fetches a message ahead when none is).
    expect_nothing(router);
    a.send(zmq::str_buffer("a1"));
    a.send(zmq::str_buffer("a2"));
    if (a_holds_another) a.send(zmq::str_buffer("a3"));
    process_commands(router);
    x.send(zmq::str_buffer("x1"));
    x.send(zmq::str_buffer("x2")); // the old X pipe stays readable
    process_commands(router);
    b.send(zmq::str_buffer("b1"));
    process_commands(router);
    expect_frames(router, {"A", "a1", "A", "a2", "X", "x1"});
    // X taken over while B is next; P readable after the new X.
    zmq::socket_t x_again = dealer("X");
    p.send(zmq::str_buffer("p1"), zmq::send_flags::sndmore);
    p.send(zmq::str_buffer("p2"));
    process_commands(router);
    expect_frames(router, {"B", "b1", "P", "p1"});
    process_commands(x);      // the old X side reads the end and acknowledges
    process_commands(router); // the old X pipe is gone
    const Frame frame = next_frame(router);
    std::cerr << "second frame '" << frame.text << "', more " << frame.more << "\n";
    std::exit(frame.text == "p2" && !frame.more ? 0 : 1);
}

struct Case {
    const char *name;
    bool a_holds_another;
};
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class RouterTakeover : public ::testing::TestWithParam<Case> {};

// Before the mend the ROUTER went on from A's pipe: with nothing there it
// aborted ("!_more", fq.cpp), else it handed A's message out as P's frame.
TEST_P(RouterTakeover, HalfReadMessageGoesOnFromItsOwnPipe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(read_across_takeover(GetParam().a_holds_another), ::testing::ExitedWithCode(0), "second frame 'p2'");
}

INSTANTIATE_TEST_SUITE_P(Cases, RouterTakeover,
                         ::testing::Values(Case{"NextPipeEmpty", false}, Case{"NextPipeHoldsAMessage", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::libzmq_router_takeover
