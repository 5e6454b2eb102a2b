// A script's message to the hub past the hub's body bound (a broadcast, a
// notice, metrics that would make the heartbeat too large) raises ValueError
// naming the bound and is never sent; the role runs on with its connection.
#include <gtest/gtest.h>

#include "producer_run/role_harness.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test::run {
namespace {

TEST(ProducerRunOversized, MessagesPastTheHubBoundRaiseAndTheRoleRunsOn) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("oversized");
    RoleDir role(hub, channel);
    role.write_script(standard_script(R"PY(    if state["n"] == 3 and not state.get("tried"):
        state["tried"] = True
        big = "x" * (2 << 20)
        calls = (
            ("broadcast", lambda: api.broadcast_channel(api.channel(), big, "")),
            ("notify", lambda: api.notify_channel(api.channel(), "ev", big)),
            ("keys", lambda: api.report_metrics({"k%06d" % i: 1.5 for i in range(100000)})),
            ("key", lambda: api.report_metric("k" * (2 << 20), 1.0)),
            ("within", lambda: api.notify_channel(api.channel(), "ev", "y" * (512 << 10))),
        )
        for name, call in calls:
            try:
                call()
                report("sent " + name)
            except ValueError as e:
                report("refused %s: %s" % (name, e))
        api.report_metric("after", 2.0)
        report("tried")
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "tried\n", 30s)) << read_file(script_log(role)) << producer.err();

    const std::string log = read_file(script_log(role));
    for (const char *name : {"broadcast", "notify", "keys", "key"}) {
        EXPECT_NE(log.find(std::string("refused ") + name + ": "), std::string::npos) << name << "\n" << log;
        EXPECT_EQ(log.find(std::string("sent ") + name + "\n"), std::string::npos) << name << "\n" << log;
    }
    EXPECT_EQ(count_of(log, "over the hub's bound of 1048576 bytes"), 4u) << log;
    EXPECT_NE(log.find("sent within\n"), std::string::npos) << log;

    // The refused keys were not kept; the heartbeats carry the small metric.
    EXPECT_TRUE(eventually(
        [&] {
            const nlohmann::json m = hub.metrics(channel);
            return m.is_object() && m.contains("producer") && m["producer"].contains("custom") &&
                   m["producer"]["custom"].contains("after");
        },
        30s))
        << hub.metrics(channel).dump();
    const nlohmann::json custom = hub.metrics(channel)["producer"]["custom"];
    EXPECT_FALSE(custom.contains("k000000")) << custom.dump();
    EXPECT_TRUE(producer.running()) << producer.err();
    EXPECT_EQ(producer.err().find("broker connection lost"), std::string::npos) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

} // namespace
} // namespace quorvane::test::run
