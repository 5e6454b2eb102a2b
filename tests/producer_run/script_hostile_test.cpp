// A buggy script against the running role: texts that are not UTF-8 handed
// to the broker-bound calls, values JSON cannot carry, a thread of the
// script's own that keeps using what it kept after the role stopped.
#include <gtest/gtest.h>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

// Bytes that are not UTF-8 where a text goes to the broker: the call refuses
// them at once, and the heartbeats (which carry the custom metrics) keep the
// channel alive.
TEST(ProducerRunHostileScript, NonUtf8TextsAreRefusedAndHeartbeatsGoOn) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("utf");
    RoleDir role(hub, channel);
    role.config["heartbeat_interval_ms"] = 50;
    role.save();
    role.write_script(standard_script(
        {},
        R"PY(
def _try(label, fn):
    try:
        fn()
        report("%s accepted" % label)
    except ValueError as e:
        report("%s refused %s" % (label, type(e).__name__))
)PY",
        R"PY(    _try("metric", lambda: api.report_metric(b"k\xff", 1.0))
    _try("metrics", lambda: api.report_metrics({b"\xc3\x28": 2.0}))
    _try("notify_event", lambda: api.notify_channel(api.channel(), b"ev\xfe", "x"))
    _try("notify_data", lambda: api.notify_channel(api.channel(), "ev", b"\xff"))
    _try("bcast_msg", lambda: api.broadcast_channel(api.channel(), b"\xff", ""))
    _try("bcast_chan", lambda: api.broadcast_channel(b"\xff", "m", ""))
    api.report_metric("ok", 3.0)
    api.report_metric("not_a_number", float("nan"))
    api.report_metric("infinite", float("inf"))
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    for (const char *label : {"metric", "metrics", "notify_event", "notify_data", "bcast_msg", "bcast_chan"}) {
        EXPECT_TRUE(wait_script(role, std::string(label) + " refused ValueError\n", 5s))
            << label << "\n" << read_file(script_log(role));
    }
    ASSERT_TRUE(eventually([&] {
        const nlohmann::json m = hub.metrics(channel);
        return m.is_object() && m.contains("producer") && m["producer"].contains("custom") &&
               m["producer"]["custom"].contains("ok");
    })) << hub.metrics(channel).dump() << "\n" << producer.err();
    const nlohmann::json custom = hub.metrics(channel)["producer"]["custom"];
    EXPECT_EQ(custom["ok"], 3.0);
    // JSON has no NaN or infinity: they arrive as null rather than spoil the document.
    EXPECT_TRUE(custom["not_a_number"].is_null()) << custom.dump();
    EXPECT_TRUE(custom["infinite"].is_null()) << custom.dump();
    EXPECT_EQ(producer.err().find("Unserialisable"), std::string::npos) << producer.err();
    EXPECT_EQ(producer.err().find("heartbeat failed"), std::string::npos) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

} // namespace
} // namespace quorvane::test::run
