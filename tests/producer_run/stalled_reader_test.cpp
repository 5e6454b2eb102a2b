// A consumer that attaches under Sequential and never reads: the ring fills,
// the loop must go on (counting what it could not write, heartbeating), the
// consumer's death must free the writer, and the role must stay stoppable.
// A live reader that holds a record past the channel time-out keeps the
// writer waiting but not the channel from its heartbeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "hub/data_block_recovery.hpp"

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

// Slot `index` of the channel's segment has a writer waiting on its readers.
bool writer_waits_on(const std::string &channel, uint32_t index) {
    const std::vector<std::string> names = shm_entries_of(channel);
    if (names.size() != 1) return false;
    SlotDiagnostic d{};
    return datablock_diagnose_slot(("/" + names.front()).c_str(), index, &d) == 0 && d.writer_waiting == 1 &&
           d.reader_count > 0;
}

// A reader that keeps a record stalls the writer once the ring comes round
// to it. Killed, its count is released and the writer goes on; alive, it is
// never taken from it, and the role still stops at once on SIGTERM.
TEST(ProducerRunStalledReader, AReaderKilledHoldingARecordIsReleasedAndALiveOneNeverStopsTheRole) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("hold");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.config["target_period_ms"] = 5;
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    const auto hold_one = [&](ConsumerProbe &probe) -> uint32_t {
        EXPECT_TRUE(probe.wait_connected()) << probe.out() << probe.err();
        EXPECT_TRUE(probe.wait_out("holding ")) << probe.out() << probe.err();
        const uint32_t index = static_cast<uint32_t>(std::stoul(probe.fields_of("holding").at("slot")));
        EXPECT_TRUE(eventually([&] { return writer_waits_on(channel, index); }, 30s)) << producer.err();
        return index;
    };
    {
        ConsumerProbe dead(hub, {.channel = channel, .secret = role.secret(), .hold = true});
        const uint32_t index = hold_one(dead);
        const uint64_t written = base_metric(hub, channel, "out_written");
        dead.signal(SIGKILL);
        EXPECT_EQ(dead.wait_exit(10s), -1);
        // Within the readers' liveness time-out (5 s), with room for a loaded machine.
        EXPECT_TRUE(eventually([&] { return !writer_waits_on(channel, index); }, 30s)) << producer.err();
        EXPECT_TRUE(eventually([&] { return base_metric(hub, channel, "out_written") > written + 50; }, 30s))
            << hub.metrics(channel).dump() << producer.err();
    }
    ConsumerProbe alive(hub, {.channel = channel, .secret = role.secret(), .hold = true});
    hold_one(alive);
    const auto t0 = std::chrono::steady_clock::now();
    stop_and_expect_clean(producer, hub, role);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(20s));
    EXPECT_TRUE(alive.running()) << alive.err();
}

// A live reader that keeps one record longer than the channel time-out (a
// debugger, Ctrl-Z) holds the writer, not the channel: the heartbeats go on,
// the channel stays Ready, a WARN names the reader, and records resume once
// it lets go.
struct SlowReaderCase {
    const char *name;
    bool stopped; // SIGSTOP while it holds, SIGCONT before the release
};

class ProducerRunSlowReader : public ::testing::TestWithParam<SlowReaderCase> {};

std::string channel_status(Hub &hub, const std::string &channel) {
    const nlohmann::json row = hub.channel_row(channel);
    return row.is_object() ? row.value("status", "") : "(not listed)";
}

TEST_P(ProducerRunSlowReader, HoldingARecordPastTheChannelTimeOutKeepsTheChannel) {
    const int timeout_s = 2 * std::min(time_scale(), 3);
    Hub hub({.channel_timeout_s = timeout_s});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("slow");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.config["target_period_ms"] = 5;
    role.config["heartbeat_interval_ms"] = 200;
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe reader(hub, {.channel = channel, .secret = role.secret(), .hold = true});
    ASSERT_TRUE(reader.wait_connected()) << reader.out() << reader.err();
    ASSERT_TRUE(reader.wait_out("holding ")) << reader.out() << reader.err();
    const uint32_t index = static_cast<uint32_t>(std::stoul(reader.fields_of("holding").at("slot")));
    ASSERT_TRUE(eventually([&] { return writer_waits_on(channel, index); }, 30s)) << producer.err();
    if (GetParam().stopped) reader.signal(SIGSTOP);

    // Twice the channel's time-out with the writer waiting all along.
    const auto held_until = std::chrono::steady_clock::now() + 2 * std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < held_until) {
        ASSERT_EQ(channel_status(hub, channel), "Ready") << hub.log() << producer.err();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(writer_waits_on(channel, index));
    EXPECT_EQ(hub.log().find("Broker: Cat1 channel '" + channel + "' timed out"), std::string::npos) << hub.log();
    EXPECT_TRUE(producer.wait_err("for a live reader that holds its record (pid " + std::to_string(reader.pid()) + ")"))
        << producer.err();

    if (GetParam().stopped) reader.signal(SIGCONT);
    const uint64_t written = base_metric(hub, channel, "out_written");
    reader.send_line("release");
    ASSERT_TRUE(reader.wait_out("released")) << reader.out() << reader.err();
    EXPECT_TRUE(eventually([&] { return base_metric(hub, channel, "out_written") > written + 50; }, 30s))
        << hub.metrics(channel).dump() << producer.err();
    EXPECT_TRUE(eventually(
        [&] {
            reader.send_line("stats");
            const auto stats = reader.fields_of("stats");
            return stats.count("n") != 0 && std::stoull(stats.at("n")) >= 20;
        },
        30s, 100ms))
        << reader.out();
    EXPECT_EQ(channel_status(hub, channel), "Ready");
    stop_and_expect_clean(producer, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Readers, ProducerRunSlowReader,
                         ::testing::Values(SlowReaderCase{"Holding", false}, SlowReaderCase{"Stopped", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::run
