// quorvane-demo-consumer reading a role's channel when the role is stopped
// in order (SIGTERM): the producer withdraws the channel, so the consumer
// ends on the hub's closing notice and warns of no vanished producer.
#include <gtest/gtest.h>

#include <csignal>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

TEST(DemoConsumerOnARole, OrderlyStopEndsTheReaderWithoutAWarning) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("demoend");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    const std::vector<std::string> demo_args{"--producer-config", (role.path() / "producer.json").string(),
                                             "--print", "0", "--duration", "600", "--timeout-ms",
                                             std::to_string(scaled_ms(30000))};
    ChildProgram reader(QUORVANE_DEMO_CONSUMER_EXE, demo_args);
    ASSERT_TRUE(reader.wait_out("attached to '" + channel + "'", 30s)) << reader.out() << reader.err();

    producer.signal(SIGTERM);
    EXPECT_EQ(producer.wait_exit(30s), 0) << producer.err();
    EXPECT_EQ(reader.wait_exit(30s), 0) << reader.out() << reader.err();
    EXPECT_NE(reader.out().find("channel closed by the producer"), std::string::npos) << reader.out();
    EXPECT_EQ(reader.err().find("the producer is gone"), std::string::npos) << reader.err();
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

} // namespace
} // namespace quorvane::test::run
