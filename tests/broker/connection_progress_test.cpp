// What the far end of a stream socket has taken, as the hub reads it to judge
// a client's reading: unchanged while the far end reads nothing, moved once
// it reads (by the bytes taken over TCP), none for a closed descriptor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "broker/connection_progress.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::broker::internal {
namespace {

using namespace std::chrono_literals;

// A connected pair: {writer, reader}.
std::pair<int, int> unix_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
}

std::pair<int, int> tcp_pair() {
    const quorvane::test::TakenPort listener;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener.port()));
    const int writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(writer, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const int reader = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    return {writer, reader};
}

struct ProgressCase {
    const char *name;
    std::pair<int, int> (*make)();
    bool counts_bytes;
};

class ConnectionProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ConnectionProgressTest, MovesOnlyWhenTheFarEndReads) {
    const auto [writer, reader] = GetParam().make();
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    // Full: the far end's buffers hold all they take, so nothing moves
    // until it reads (TCP acknowledges what its kernel took, not what the
    // program read).
    const std::string data(4096, 'x');
    while (::send(writer, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
    // Settled (loopback acknowledgements are quick), then unchanged while unread.
    std::optional<ConnectionProgress> before;
    ASSERT_TRUE(quorvane::test::eventually(
        [&] {
            const auto a = connection_progress(writer);
            std::this_thread::sleep_for(20ms);
            const auto b = connection_progress(writer);
            before = b;
            return a && b && a->mark == b->mark;
        },
        5s));
    EXPECT_EQ(before->counts_bytes, GetParam().counts_bytes);
    std::vector<char> buf(256 * 1024);
    ASSERT_GT(::recv(reader, buf.data(), buf.size(), 0), 0);
    // Reading moves the mark.
    std::optional<ConnectionProgress> after;
    EXPECT_TRUE(quorvane::test::eventually(
        [&] {
            after = connection_progress(writer);
            return after && after->mark != before->mark;
        },
        5s))
        << GetParam().name;
    ::close(writer);
    ::close(reader);
    EXPECT_EQ(connection_progress(writer), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionProgressTest,
                         ::testing::Values(ProgressCase{"Unix", &unix_pair, false},
                                           ProgressCase{"Tcp", &tcp_pair, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::broker::internal
