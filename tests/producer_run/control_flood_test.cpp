// A consumer that floods the producer's control socket with messages of its
// own type and bytes that are not text, then sends a BYE it never announced
// and a HELLO that is not JSON: the role drops what does not fit its bounded
// message queue (with a log line), stays up, and still obeys a later message.
#include <gtest/gtest.h>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

constexpr int kFlood = 300;

TEST(ProducerRunControlFlood, FloodOfForgedControlFramesLeavesTheRoleResponsive) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("flood");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .read = false});
    ASSERT_TRUE(consumer.wait_connected()) << consumer.out() << consumer.err();
    for (int i = 0; i < kFlood; ++i) consumer.send_ctrl("msg", std::string("\xff\x00junk", 6) + std::to_string(i));
    consumer.send_ctrl("WHATEVER", std::string(4096, '\x80'));
    consumer.send_ctrl("HELLO", "{not json");
    consumer.send_ctrl("BYE", "");
    consumer.send_ctrl("BYE", "");
    ASSERT_TRUE(consumer.wait_out("sent ", 30s, kFlood + 4)) << consumer.out() << consumer.err();
    EXPECT_TRUE(wait_script(role, "msg ", 20s, 64)) << read_file(script_log(role));
    EXPECT_TRUE(producer.running()) << producer.err();

    // Once the queue has room again a plain request is obeyed. A full queue
    // drops what comes, so the request goes again until the script says so.
    ASSERT_TRUE(eventually(
        [&] {
            consumer.send_ctrl("msg", "stop");
            return wait_script(role, "stopping", 1s);
        },
        20s))
        << read_file(script_log(role)) << producer.err();
    EXPECT_EQ(producer.wait_exit(20s), 0) << producer.err();
    EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); }));
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

} // namespace
} // namespace quorvane::test::run
