// Control traffic between a running producer script and consumers on other
// processes: consumer messages and join/leave events in `messages`, directed
// sends and broadcasts from the script, and a consumer that only reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

// Lines of the script's report file that start with `prefix` + " ", prefix removed.
std::vector<std::string> script_lines(const RoleDir &role, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(script_log(role)));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix + " ", 0) == 0) lines.push_back(line.substr(prefix.size() + 1));
    return lines;
}

// The identity of the first event of `kind` ("consumer_joined" or "consumer_left").
std::string event_identity(const RoleDir &role, const std::string &kind) {
    for (const std::string &line : script_lines(role, "event")) {
        const nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        if (e.is_object() && e.value("event", "") == kind) return e.value("identity", "");
    }
    return {};
}

TEST(ProducerRunControl, ConsumerMessageReachesOnProduceWithinOnePeriodAndJoinLeaveAreReported) {
    constexpr int kPeriodMs = 200;
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("ctl");
    RoleDir role(hub, channel);
    role.config["target_period_ms"] = kPeriodMs;
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret()});
    ASSERT_TRUE(consumer.wait_connected()) << consumer.out() << consumer.err();
    ASSERT_TRUE(eventually([&] { return !event_identity(role, "consumer_joined").empty(); }))
        << read_file(script_log(role));
    const std::string identity = event_identity(role, "consumer_joined");
    EXPECT_TRUE(std::regex_match(identity, std::regex("([0-9a-f]{2})+"))) << identity;

    // Non-UTF-8 bytes travel unchanged.
    const std::string payload = std::string("ping\xff\x00\x01", 7);
    consumer.send_ctrl("msg", payload);
    ASSERT_TRUE(consumer.wait_out("sent ok=1"));
    ASSERT_TRUE(wait_script(role, "msg " + identity + " " + to_hex(payload) + " ")) << read_file(script_log(role));
    const auto sent_at = std::stoull(consumer.fields_of("sent").at("at"));
    const std::vector<std::string> msgs = script_lines(role, "msg");
    ASSERT_EQ(msgs.size(), 1u);
    const uint64_t seen_at = std::stoull(msgs[0].substr(msgs[0].rfind(' ') + 1));
    // One period at most, with the usual 2x margin.
    EXPECT_LT(seen_at - sent_at, 2ull * kPeriodMs * 1000000ull) << (seen_at - sent_at) / 1000 << " us";

    consumer.close_stdin();
    EXPECT_EQ(consumer.wait_exit(), 0) << consumer.err();
    EXPECT_TRUE(eventually([&] { return event_identity(role, "consumer_left") == identity; }))
        << read_file(script_log(role));
    EXPECT_TRUE(producer.running());
    stop_and_expect_clean(producer, hub, role);
}

// A consumer killed while reading the Sequential ring: the broker notices the
// dead process and the script hears "consumer_died" with its pid; the ring
// does not stay held by the dead reader, so the next consumer reads on.
TEST(ProducerRunControl, AKilledConsumerIsReportedAndTheNextOneReadsOn) {
    Hub hub({.consumer_liveness_check_s = 1});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("died");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    pid_t dead_pid = -1;
    {
        ConsumerProbe first(hub, {.channel = channel, .secret = role.secret(), .count = 10});
        ASSERT_TRUE(first.wait_connected()) << first.out() << first.err();
        ASSERT_TRUE(first.wait_out("done "));
        dead_pid = first.pid();
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait_exit(), -1);
    }
    const std::string died = "\"event\": \"consumer_died\", \"pid\": " + std::to_string(dead_pid);
    EXPECT_TRUE(wait_script(role, died, 30s)) << read_file(script_log(role)) << hub.log();

    ConsumerProbe next(hub, {.channel = channel, .secret = role.secret(), .count = 20});
    ASSERT_TRUE(next.wait_connected()) << next.out() << next.err();
    ASSERT_TRUE(next.wait_out("done ", 30s)) << next.out() << producer.err();
    const auto f = next.fields_of("done");
    EXPECT_EQ(f.at("gaps"), "0");
    EXPECT_EQ(f.at("bad_payload"), "0");
    EXPECT_EQ(f.at("bad_checksum"), "0");
    next.close_stdin();
    EXPECT_EQ(next.wait_exit(), 0) << next.err();
    stop_and_expect_clean(producer, hub, role);
}

// The payload as the consumer reports it, from a directed send or a data frame.
std::vector<std::string> received_payloads(const ConsumerProbe &consumer, const std::string &prefix) {
    std::vector<std::string> found;
    for (const char *kind : {"producer_message", "zmq_data"})
        for (const std::string &line : consumer.lines_of(kind)) {
            const auto f = parse_fields(line);
            const std::string data = from_hex(f.at("data"));
            if (data.rfind(prefix, 0) == 0) found.push_back(data + " at=" + f.at("at"));
        }
    return found;
}

// A consumer that never sends gets the script's directed sends promptly (the
// control thread flushes the endpoint's queue in every pass) and its
// broadcasts on the data callback.
TEST(ProducerRunControl, SendToASilentConsumerAndBroadcastArrive) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("send");
    RoleDir role(hub, channel);
    role.config["target_period_ms"] = 20;
    role.save();
    role.write_script(standard_script(R"PY(    ids = api.consumers()
    if ids:
        state.setdefault("cycles", 0)
        state["cycles"] += 1
        if state["cycles"] % 10 == 0 and state.get("sends", 0) < 5:
            state["sends"] = state.get("sends", 0) + 1
            t = time.monotonic_ns()
            ok = api.send(ids[0], b"direct:%d" % t)
            report("sent %s %d %s" % (ids[0], t, ok))
        if state.get("bcast", 0) < 200:
            state["bcast"] = state.get("bcast", 0) + 1
            api.broadcast(b"bcast:%d" % state["bcast"])
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .read = false});
    ASSERT_TRUE(consumer.wait_connected()) << consumer.out() << consumer.err();
    ASSERT_TRUE(wait_script(role, "sent ", 20s, 5)) << read_file(script_log(role));
    EXPECT_TRUE(eventually([&] { return received_payloads(consumer, "direct:").size() == 5; }))
        << consumer.out() << "\n" << read_file(script_log(role));
    EXPECT_TRUE(eventually([&] { return !received_payloads(consumer, "bcast:").empty(); })) << consumer.out();

    // Latency of the directed sends: script clock to consumer clock (both
    // CLOCK_MONOTONIC). The fastest of five shows the flush per pass; a send
    // waiting for the next consumer message would never arrive at all here.
    uint64_t best = UINT64_MAX;
    for (const std::string &r : received_payloads(consumer, "direct:")) {
        const uint64_t sent = std::stoull(r.substr(7, r.find(' ') - 7));
        const uint64_t at = std::stoull(r.substr(r.rfind('=') + 1));
        best = std::min(best, at - sent);
    }
    EXPECT_LT(best, 50'000'000ull) << best / 1000 << " us";
    for (const std::string &line : script_lines(role, "sent")) EXPECT_NE(line.find(" True"), std::string::npos) << line;

    consumer.close_stdin();
    EXPECT_EQ(consumer.wait_exit(), 0) << consumer.err();
    stop_and_expect_clean(producer, hub, role);
}

// The peer-dead check runs only when a consumer message arrives, so a
// consumer that just reads, silent for longer than peer_dead_timeout_ms,
// never stops the role.
TEST(ProducerRunControl, AReadOnlyConsumerBeyondPeerDeadTimeoutDoesNotStopTheRole) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("peer");
    RoleDir role(hub, channel);
    role.config["peer_dead_timeout_ms"] = 300;
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .count = 150});
    ASSERT_TRUE(consumer.wait_connected()) << consumer.out() << consumer.err();
    // 150 records at 10 ms: well over the time-out, all read without a word.
    ASSERT_TRUE(consumer.wait_out("done ", 30s)) << consumer.out() << producer.err();
    EXPECT_EQ(consumer.fields_of("done").at("gaps"), "0");
    EXPECT_TRUE(producer.running());
    EXPECT_FALSE(wait_script(role, "on_stop", 10ms));
    const uint64_t before = std::stoull(consumer.fields_of("done").at("n"));
    consumer.send_line("stats");
    ASSERT_TRUE(consumer.wait_out("stats "));
    EXPECT_TRUE(eventually([&] {
        consumer.send_line("stats");
        std::this_thread::sleep_for(50ms);
        return std::stoull(consumer.fields_of("stats").at("n")) > before;
    }));

    stop_and_expect_clean(producer, hub, role);
    EXPECT_TRUE(wait_script(role, "on_stop normal")) << read_file(script_log(role));
    consumer.close_stdin();
    EXPECT_EQ(consumer.wait_exit(), 0) << consumer.err();
}

} // namespace
} // namespace quorvane::test::run
