// A consumer that attaches under Sequential and never reads: the ring fills,
// the loop must go on (counting what it could not write, heartbeating), the
// consumer's death must free the writer, and the role must stay stoppable.
#include <gtest/gtest.h>

#include <csignal>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

uint64_t base_metric(Hub &hub, const std::string &channel, const char *key) {
    const nlohmann::json m = hub.metrics(channel);
    if (!m.is_object()) return 0;
    return m["producer"]["base"].value(key, uint64_t{0});
}

TEST(ProducerRunStalledReader, SequentialReaderThatNeverReadsStallsNothing) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("stall");
    RoleDir role(hub, channel);
    ASSERT_EQ(role.config["shm"].value("reader_sync_policy", "sequential"), "sequential");
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe stalled(hub, {.channel = channel, .secret = role.secret(), .read = false});
    ASSERT_TRUE(stalled.wait_connected()) << stalled.out() << stalled.err();
    // The ring fills; every cycle after counts a drop and the heartbeats
    // carrying the count go on.
    const uint64_t capacity = role.config["shm"].value("slot_count", uint64_t{0});
    EXPECT_TRUE(eventually([&] { return base_metric(hub, channel, "drops") > 20; }, 15s))
        << hub.metrics(channel).dump() << producer.err();
    const uint64_t drops = base_metric(hub, channel, "drops");
    EXPECT_TRUE(eventually([&] { return base_metric(hub, channel, "drops") > drops + 20; }, 15s))
        << hub.metrics(channel).dump();
    if (capacity != 0) {
        EXPECT_LE(base_metric(hub, channel, "out_written"), capacity + 1);
    }

    // A reader killed mid-stall leaves the role as stoppable as before.
    stalled.signal(SIGKILL);
    EXPECT_EQ(stalled.wait_exit(10s), -1);
    EXPECT_TRUE(producer.running()) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

} // namespace
} // namespace quorvane::test::run
