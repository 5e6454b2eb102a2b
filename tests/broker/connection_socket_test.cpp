// Acting on a connection's socket through a number that another owner may
// close and reuse: only a duplicate proven to name the recorded socket is
// acted on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "broker/connection_socket.hpp"

namespace quorvane::test::connection_socket {
namespace {

using broker::internal::SocketProof;

struct Pair {
    std::array<int, 2> fd{-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd.data()), 0); }
    ~Pair() {
        for (const int f : fd)
            if (f >= 0) ::close(f);
    }
};

// Whether `peer` reads the end of the stream now.
bool peer_sees_end(int peer) {
    char c = 0;
    return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(ConnectionSocket, OnlyTheRecordedSocketIsShutDown) {
    Pair recorded;
    const std::optional<platform::FileIdentity> socket = broker::internal::socket_identity(recorded.fd[0]);
    ASSERT_TRUE(socket);

    // Not a socket: nothing recorded.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    EXPECT_FALSE(broker::internal::socket_identity(pipe_fds[0]));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // The number now names another connection's socket: left alone.
    Pair other;
    const int number = ::fcntl(recorded.fd[0], F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(number, 0);
    ASSERT_GE(::dup3(other.fd[0], number, O_CLOEXEC), 0);
    bool used = false;
    EXPECT_EQ(broker::internal::with_recorded_socket(number, *socket, [&](int) { used = true; }), SocketProof::Other);
    EXPECT_FALSE(used);
    EXPECT_FALSE(broker::internal::shut_down_recorded_socket(number, *socket));
    EXPECT_FALSE(peer_sees_end(other.fd[1]));
    ::close(number);
    // Closed: left alone too.
    EXPECT_FALSE(broker::internal::shut_down_recorded_socket(number, *socket));
    // Never recorded (no identity): never proven.
    EXPECT_FALSE(broker::internal::shut_down_recorded_socket(recorded.fd[0], platform::FileIdentity{}));
    EXPECT_FALSE(peer_sees_end(recorded.fd[1]));

    // The recorded socket: shut down, its peer sees the end.
    EXPECT_TRUE(broker::internal::shut_down_recorded_socket(recorded.fd[0], *socket));
    EXPECT_TRUE(peer_sees_end(recorded.fd[1]));
}

} // namespace
} // namespace quorvane::test::connection_socket
