// The role that --init writes, run as written (its layout, its script) against
// a hub with consumers attached: a reader that never reads fills the ring and
// gives cycles without a slot, a reader killed gives a "consumer_died" event, and the
// script raises on neither. The reader that reads is quorvane-demo-consumer,
// which takes the layout from producer.json as any user's consumer would.
#include <gtest/gtest.h>

#include <csignal>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

uint64_t base_metric(Hub &hub, const std::string &channel, const char *key) {
    const nlohmann::json m = hub.metrics(channel);
    if (!m.is_object() || !m.contains("producer") || !m["producer"].contains("base")) return 0;
    return m["producer"]["base"].value(key, uint64_t{0});
}

TEST(ProducerRunInitTemplate, RunsCleanWithConsumersAttached) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("template");
    RoleDir role(hub, channel);
    // Back to the template's own layout; the script is the template's.
    role.config["slot_schema"] = {{"fields", nlohmann::json::array({{{"name", "value"}, {"type", "float32"}}})}};
    role.config["flexzone_schema"] = nullptr;
    role.save();
    ProducerRole producer(role);
    ASSERT_TRUE(eventually(
        [&] {
            const nlohmann::json row = hub.channel_row(channel);
            return row.is_object() && row.value("status", "") == "Ready";
        },
        30s))
        << producer.err();

    // A reader that never reads, the only one: the ring fills and cycles come
    // without a slot (Sequential readers share one read position).
    const std::string schema_hash = hub.discover(channel).value("schema_hash", "");
    ConsumerProbe stalled(hub,
                          {.channel = channel, .secret = role.secret(), .read = false, .schema_hash = schema_hash});
    ASSERT_TRUE(stalled.wait_connected()) << stalled.out() << stalled.err();
    const uint64_t drops = base_metric(hub, channel, "drops");
    EXPECT_TRUE(eventually([&] { return base_metric(hub, channel, "drops") > drops + 20; }, 30s))
        << hub.metrics(channel).dump() << producer.err();

    // Killed, it is reported to the script as an event; a reader that reads
    // then sees the ring move again.
    stalled.signal(SIGKILL);
    EXPECT_EQ(stalled.wait_exit(10s), -1);
    // quorvane-demo-consumer reads the role's own producer.json: layout, hub, secret.
    const std::vector<std::string> demo_args{"--producer-config", (role.path() / "producer.json").string(),
                                             "--duration", "600", "--timeout-ms",
                                             std::to_string(scaled_ms(30000))};
    ChildProgram reader(QUORVANE_DEMO_CONSUMER_EXE, demo_args);
    ASSERT_TRUE(reader.wait_out("attached to '" + channel + "'", 30s)) << reader.out() << reader.err();

    const uint64_t written = base_metric(hub, channel, "out_written");
    EXPECT_TRUE(eventually([&] { return base_metric(hub, channel, "out_written") > written + 50; }, 60s))
        << hub.metrics(channel).dump() << producer.err();

    // At the 10 ms period of the test, 1000 records are 10 s of running.
    EXPECT_TRUE(eventually([&] { return base_metric(hub, channel, "out_written") >= 1000; }, 120s))
        << hub.metrics(channel).dump();
    EXPECT_EQ(base_metric(hub, channel, "script_errors"), 0u) << hub.metrics(channel).dump() << producer.err();
    EXPECT_EQ(producer.err().find("Traceback"), std::string::npos) << producer.err();
    EXPECT_TRUE(reader.running());
    stop_and_expect_clean(producer, hub, role);
}

} // namespace
} // namespace quorvane::test::run
