// Two processes on one role directory: the second registers the channel anew
// and creates its data block under the same name. The first must not go on
// writing into a segment nobody can reach any more, and its stop must not
// remove the second's live segment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

constexpr uint64_t kTakeoverRecords = 50;

TEST(ProducerRunSecondInstance, FirstStopsWithAClearLineAndLeavesTheSecondsSegment) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("twice");
    RoleDir role(hub, channel);
    role.write_script(standard_script());

    ProducerRole first(role);
    ASSERT_TRUE(wait_role_up(hub, role, first));
    ASSERT_FALSE(shm_entries_of(channel).empty());

    ProducerRole second(role);
    // The second's own start: its start-up line, then the first notices.
    ASSERT_TRUE(first.wait_err("was taken over", 20s)) << "first:\n" << first.err() << "\nsecond:\n" << second.err();
    EXPECT_NE(first.err().find("[prod] Channel '" + channel + "' was taken over"), std::string::npos) << first.err();
    EXPECT_EQ(first.wait_exit(20s), 0) << first.err();
    EXPECT_TRUE(second.running()) << second.err();

    // The name still leads to the second's block: a new consumer reads it.
    ASSERT_FALSE(shm_entries_of(channel).empty()) << "the first's stop removed the second's segment";
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json row = hub.channel_row(channel);
        return row.is_object() && row.value("status", "") == "Ready";
    })) << hub.channel_row(channel).dump();
    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .count = kTakeoverRecords});
    const auto connected = consumer.wait_connected();
    ASSERT_TRUE(connected) << consumer.out() << consumer.err() << second.err();
    ASSERT_TRUE(consumer.wait_out("done ")) << consumer.out() << consumer.err();
    const auto done = consumer.fields_of("done");
    for (const char *key : {"gaps", "bad_payload", "bad_checksum"}) EXPECT_EQ(done.at(key), "0") << key << consumer.out();

    stop_and_expect_clean(second, hub, role);
}

// A TCP port that nothing listens on now.
int unused_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

class ProducerRunSecondInstanceZmq : public ::testing::TestWithParam<bool> {};

// Over the ZeroMQ transport nothing in the first's own view changes: the hub
// tells it (FORCE_SHUTDOWN), it stops, and a consumer that read from it is
// told the channel ends or goes on reading from the second. On a fixed TCP
// address the second waits for the first to let go of it (it gave up at
// once, and the role was left with no producer).
TEST_P(ProducerRunSecondInstanceZmq, TheFirstIsToldAndItsConsumerIsNotLeftSilent) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("twicezmq");
    RoleDir role(hub, channel);
    role.use_zmq_transport();
    if (GetParam()) {
        const int port = unused_tcp_port();
        ASSERT_NE(port, 0);
        role.config["zmq_out_endpoint"] = "tcp://127.0.0.1:" + std::to_string(port);
        role.save();
    }
    role.write_script(standard_script());

    ProducerRole first(role);
    ASSERT_TRUE(wait_role_up(hub, role, first));
    ConsumerProbe consumer(hub, {.channel = channel, .queue = "zmq", .count = 20});
    ASSERT_TRUE(consumer.wait_connected()) << consumer.out() << consumer.err() << first.err();
    ASSERT_TRUE(consumer.wait_out("done ")) << consumer.out() << consumer.err();

    ProducerRole second(role);
    EXPECT_EQ(first.wait_exit(30s), 0) << "first:\n" << first.err() << "\nsecond:\n" << second.err();
    EXPECT_TRUE(second.running()) << second.err();
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json row = hub.channel_row(channel);
        return row.is_object() && row.value("status", "") == "Ready";
    })) << hub.channel_row(channel).dump();

    // Told, or reading the second's records: never silent.
    const auto records = [&] {
        consumer.send_line("stats");
        const auto f = consumer.fields_of("stats");
        return f.count("n") ? std::stoull(f.at("n")) : 0ULL;
    };
    const unsigned long long after_takeover = records();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string out = consumer.out();
            return out.find("channel_closing") != std::string::npos ||
                   out.find("force_shutdown") != std::string::npos ||
                   out.find("peer_dead") != std::string::npos || records() > after_takeover + 20;
        },
        30s))
        << consumer.out() << consumer.err();

    stop_and_expect_clean(second, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ProducerRunSecondInstanceZmq, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "tcp" : "ipc"; });

} // namespace
} // namespace quorvane::test::run
