// The running role as the broker sees it: the heartbeat's metrics document,
// heartbeats that stop while the script is stuck (the channel times out and
// the script later hears of it), and a slow on_init that keeps its channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "producer_run/role_harness.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test::run {
namespace {

const std::set<std::string> kBaseKeys = {"out_written", "drops", "script_errors", "last_cycle_work_us",
                                         "ctrl_queue_dropped", "hub_dropped_count"};
const std::set<std::string> kBlockKeys = {"iteration_count",  "loop_overrun_count", "last_iteration_us",
                                          "max_iteration_us", "last_slot_work_us",  "last_slot_wait_us",
                                          "period_ms"};

struct MetricsCase {
    const char *label;
    bool zmq;
    std::size_t base_keys;
};
void PrintTo(const MetricsCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunMetrics : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(ProducerRunMetrics, HeartbeatCarriesTheMetricsDocument) {
    const MetricsCase param = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("met");
    RoleDir role(hub, channel);
    role.config["heartbeat_interval_ms"] = 50;
    role.save();
    if (param.zmq) role.use_zmq_transport();
    role.write_script(standard_script("    api.report_metric(\"temp_c\", 21.5)\n"
                                      "    api.report_metrics({\"gain\": 2.0, \"n\": float(state[\"n\"])})\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    nlohmann::json doc;
    ASSERT_TRUE(eventually([&] {
        const nlohmann::json m = hub.metrics(channel);
        if (!m.is_object() || !m.contains("producer")) return false;
        doc = m["producer"];
        return doc.contains("custom") && doc["custom"].contains("temp_c") && doc["base"]["out_written"].get<uint64_t>() > 0;
    })) << hub.metrics(channel).dump() << "\n" << producer.err();

    std::set<std::string> keys;
    for (const auto &[k, v] : doc["base"].items()) {
        keys.insert(k);
        EXPECT_TRUE(v.is_number_unsigned()) << k << " " << v.dump();
    }
    std::set<std::string> expected = kBaseKeys;
    if (!param.zmq) expected.insert(kBlockKeys.begin(), kBlockKeys.end());
    EXPECT_EQ(keys, expected) << doc.dump();
    EXPECT_EQ(keys.size(), param.base_keys);
    if (!param.zmq) {
        EXPECT_EQ(doc["base"]["period_ms"], 10);
    }
    EXPECT_EQ(doc["custom"]["temp_c"], 21.5);
    EXPECT_EQ(doc["custom"]["gain"], 2.0);
    EXPECT_TRUE(doc["custom"]["n"].is_number_float());
    EXPECT_EQ(doc["base"]["script_errors"], 0u);
    EXPECT_EQ(doc["pid"], producer.pid());

    // Later documents follow the counters: every cycle either writes or, with
    // no reader to free a slot, counts a drop.
    const auto cycles = [](const nlohmann::json &base) {
        return base["out_written"].get<uint64_t>() + base["drops"].get<uint64_t>();
    };
    const uint64_t first = cycles(doc["base"]);
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json m = hub.metrics(channel);
        return m.is_object() && cycles(m["producer"]["base"]) > first;
    }));
    stop_and_expect_clean(producer, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Transports, ProducerRunMetrics,
                         ::testing::Values(MetricsCase{"shm", false, 13}, MetricsCase{"zmq", true, 6}),
                         [](const auto &info) { return std::string(info.param.label); });

// A script stuck in on_produce: the control thread keeps running, but no
// heartbeat leaves, so the broker times the channel out; once the script
// returns, the closing notice is in its messages. The script sticks only when
// the test asks, once it has seen the channel Ready: stuck earlier, the
// channel could close before the test ever looked, and a stuck script's role
// never ends by itself. The time-out stretches with the scale, so that a
// loaded machine's late beats do not close the channel before the script
// sticks; the grace as well, so that the hub's FORCE_SHUTDOWN does not stop
// the role before the script hears of the closing.
TEST(ProducerRunBrokerView, StuckScriptStopsHeartbeatsAndLaterSeesChannelClosing) {
    Hub hub({.channel_timeout_s = 2 * time_scale(), .channel_shutdown_grace_s = 30 * time_scale()});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("stuck");
    RoleDir role(hub, channel);
    role.config["heartbeat_interval_ms"] = 50;
    role.save();
    const std::string stick = nlohmann::json((role.path() / "run" / "stick").string()).dump();
    const std::string unstick_path = (role.path() / "run" / "unstick").string();
    const std::string unstick = nlohmann::json(unstick_path).dump();
    role.write_script(standard_script("    if os.path.exists(" + stick + ") and not os.path.exists(" + unstick +
                                      "):\n"
                                      "        report(\"stuck\")\n"
                                      "        while not os.path.exists(" + unstick + "):\n"
                                      "            time.sleep(0.01)\n"
                                      "        report(\"unstuck\")\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    const std::string timed_out = "Broker: Cat1 channel '" + channel + "' timed out";
    ASSERT_EQ(hub.log().find(timed_out), std::string::npos) << "timed out before the script stuck:\n" << hub.log();
    write_file(role.path() / "run" / "stick", "");
    ASSERT_TRUE(wait_script(role, "stuck\n")) << read_file(script_log(role)) << producer.err();

    const std::string beat = "Broker: heartbeat for channel '" + channel + "'";
    ASSERT_TRUE(wait_for_text(hub.log_path(), timed_out, 20s)) << hub.log();
    // Nothing more arrives while the script stays stuck.
    const std::size_t beats = count_of(hub.log(), beat);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_of(hub.log(), beat), beats);
    EXPECT_TRUE(producer.running());

    write_file(unstick_path, "");
    ASSERT_TRUE(wait_script(role, "unstuck"));
    EXPECT_TRUE(wait_script(role, "event {\"event\": \"channel_closing\"}")) << read_file(script_log(role));
    stop_and_expect_clean(producer, hub, role);
}

// The messenger keeps the channel alive while on_init runs longer than the
// broker's channel time-out.
TEST(ProducerRunBrokerView, SlowOnInitKeepsTheChannel) {
    // Heartbeats leave every 2 s: the time-out leaves a beat that comes a
    // second or two late on a loaded machine room, a slow (sanitizer) run
    // more, and on_init outlasts it as much.
    const int stretch = std::min(time_scale(), 3);
    Hub hub({.channel_timeout_s = 4 * stretch});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("slowinit");
    RoleDir role(hub, channel);
    role.write_script(standard_script(
        {}, {}, "    report(\"init begins\")\n    time.sleep(" + std::to_string(6 * stretch) + ")\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_script(role, "init begins", 30s)) << producer.err();
    ASSERT_TRUE(wait_role_up(hub, role, producer, 30s));

    nlohmann::json row;
    ASSERT_TRUE(eventually([&] {
        const nlohmann::json m = hub.metrics(channel);
        return m.is_object() && m["producer"].contains("base") && m["producer"]["base"]["out_written"].get<uint64_t>() > 0;
    })) << producer.err();
    row = hub.channel_row(channel);
    EXPECT_EQ(row.value("status", ""), "Ready") << row.dump();
    EXPECT_EQ(hub.log().find("Broker: Cat1 channel '" + channel + "' timed out"), std::string::npos);
    EXPECT_EQ(hub.log().find("CHANNEL_CLOSING_NOTIFY for '" + channel + "'"), std::string::npos);
    stop_and_expect_clean(producer, hub, role);
}

} // namespace
} // namespace quorvane::test::run
