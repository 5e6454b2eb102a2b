// Heartbeats, deregistration and the liveness timers against an in-process
// broker, with timers of 1 s. Senders are told apart by their connection:
// beats and withdrawals from another connection change nothing.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

broker::BrokerService::Config timer_config(int timeout_s, int grace_s, int liveness_s) {
    broker::BrokerService::Config cfg;
    cfg.use_curve = false;
    cfg.channel_timeout = std::chrono::seconds(timeout_s);
    cfg.channel_shutdown_grace = std::chrono::seconds(grace_s);
    cfg.consumer_liveness_check = std::chrono::seconds(liveness_s);
    return cfg;
}

const json kReg{{"channel_name", "c"}, {"producer_pid", 100}};
// The scenario runs in a forked child: the pid is read at the call.
json cons_req() { return json{{"channel_name", "c"}, {"consumer_pid", static_cast<uint64_t>(::getpid())}}; }

std::string notice(const std::string &reason) { return json{{"channel_name", "c"}, {"reason", reason}}.dump(); }

void expect_notice(Client &client, const std::string &type, const std::string &reason,
                   std::chrono::milliseconds within = quorvane::test::scaled(10s)) {
    const auto msg = client.next(within);
    ASSERT_TRUE(msg) << "no " << type;
    EXPECT_EQ(msg->first, type);
    EXPECT_EQ(msg->second, notice(reason));
}

TEST(BrokerLiveness, HeartbeatAndWithdrawalTable) {
    run_logged_scenario([](const ScenarioLog &log) {
        LiveBroker hub(timer_config(0, 60, 0));
        Client prod(hub.endpoint(), "prod"), forger(hub.endpoint(), "forger"), cons(hub.endpoint(), "cons"),
            cons2(hub.endpoint(), "cons2");
        EXPECT_EQ(prod.ask("REG_REQ", kReg).first, "REG_ACK");
        // Heartbeats that change nothing.
        prod.send("HEARTBEAT_REQ", json::object());
        prod.send("HEARTBEAT_REQ", json{{"channel_name", "ghost"}});
        // A heartbeat from another connection (a replaced producer) beats
        // nothing: its sender is told to shut down.
        forger.send("HEARTBEAT_REQ", json{{"channel_name", "c"}, {"producer_pid", 100}});
        expect_notice(forger, "FORCE_SHUTDOWN", "grace_period_expired");
        EXPECT_TRUE(forger.quiet_then_answers(200ms));
        EXPECT_TRUE(prod.quiet_then_answers(100ms));
        EXPECT_EQ(hub.status_of("c"), "PendingReady");
        EXPECT_TRUE(log.has("Broker: HEARTBEAT_REQ missing channel_name"));
        EXPECT_TRUE(log.has("Broker: HEARTBEAT_REQ for unknown channel 'ghost'"));
        EXPECT_TRUE(log.has("Broker: HEARTBEAT_REQ for 'c' from a connection other than its producer's — FORCE_SHUTDOWN to it"));
        prod.send("HEARTBEAT_REQ", json{{"channel_name", "c"}, {"metrics", {{"x", 1}}}});
        EXPECT_TRUE(prod.quiet_then_answers(200ms)); // never answered
        EXPECT_EQ(hub.status_of("c"), "Ready");

        EXPECT_EQ(cons.ask("CONSUMER_REG_REQ", cons_req()).first, "CONSUMER_REG_ACK");
        EXPECT_EQ(cons2.ask("CONSUMER_REG_REQ", cons_req()).first, "CONSUMER_REG_ACK");
        const std::string pid = std::to_string(::getpid());
        const struct {
            Client *from;
            const char *type;
            json body;
            const char *reply_type;
            std::string reply;
        } rows[] = {
            {&prod, "DEREG_REQ", json{{"correlation_id", "e"}}, "ERROR",
             R"({"correlation_id":"e","error_code":"INVALID_REQUEST","message":"Missing or empty 'channel_name'","status":"error"})"},
            {&cons, "CONSUMER_DEREG_REQ", json::object(), "ERROR",
             R"({"error_code":"INVALID_REQUEST","message":"Missing or empty 'channel_name'","status":"error"})"},
            {&prod, "DEREG_REQ", json{{"channel_name", "c"}, {"producer_pid", 101}}, "ERROR",
             R"({"error_code":"NOT_REGISTERED","message":"Channel 'c' not registered or pid mismatch","status":"error"})"},
            {&forger, "DEREG_REQ", json{{"channel_name", "c"}, {"producer_pid", 100}}, "ERROR",
             R"({"error_code":"NOT_REGISTERED","message":"Channel 'c' not registered or pid mismatch","status":"error"})"},
            {&prod, "DEREG_REQ", json{{"channel_name", "ghost"}, {"producer_pid", 100}}, "ERROR",
             R"({"error_code":"NOT_REGISTERED","message":"Channel 'ghost' not registered or pid mismatch","status":"error"})"},
            {&forger, "CONSUMER_DEREG_REQ", cons_req(), "ERROR",
             R"({"error_code":"NOT_REGISTERED","message":"Consumer pid )" + pid +
                 R"( not registered for channel 'c'","status":"error"})"},
            {&cons, "CONSUMER_DEREG_REQ", json{{"channel_name", "c"}, {"consumer_pid", 1}}, "ERROR",
             R"({"error_code":"NOT_REGISTERED","message":"Consumer pid 1 not registered for channel 'c'","status":"error"})"},
            // Same pid on two connections: the sender's own entry goes.
            {&cons2, "CONSUMER_DEREG_REQ", json{{"channel_name", "c"}, {"consumer_pid", ::getpid()}, {"correlation_id", "k"}},
             "CONSUMER_DEREG_ACK", R"({"correlation_id":"k","message":"Consumer deregistered successfully","status":"success"})"},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.type) + " " + row.body.dump());
            const auto [t, b] = row.from->ask(row.type, row.body);
            EXPECT_EQ(t, row.reply_type);
            EXPECT_EQ(b, row.reply);
        }
        EXPECT_TRUE(cons.quiet_then_answers(200ms)); // refused withdrawals send no notice
        EXPECT_TRUE(prod.quiet_then_answers(100ms));
        {
            std::lock_guard lock(hub.impl().query_mutex);
            const auto consumers = hub.impl().registry.find_consumers("c");
            ASSERT_EQ(consumers.size(), 1u);
            EXPECT_EQ(consumers[0].zmq_identity, "cons");
        }
        EXPECT_TRUE(log.has("Broker: DEREG_REQ failed for channel 'c' (pid=101)"));
        EXPECT_TRUE(log.has("Broker: CONSUMER_DEREG_REQ failed for channel 'c' (pid=1)"));
        EXPECT_TRUE(log.has("Broker: consumer deregistered from channel 'c'"));
        // The producer's own withdrawal: notices first, then the channel is gone.
        prod.send("DEREG_REQ", json{{"channel_name", "c"}, {"producer_pid", 100}});
        expect_notice(prod, "CHANNEL_CLOSING_NOTIFY", "producer_deregistered");
        const auto ack = prod.next();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->first, "DEREG_ACK");
        EXPECT_EQ(ack->second, R"({"message":"Producer deregistered successfully","status":"success"})");
        expect_notice(cons, "CHANNEL_CLOSING_NOTIFY", "producer_deregistered");
        EXPECT_EQ(hub.status_of("c"), "absent");
        EXPECT_TRUE(log.has("Broker: deregistered channel 'c'"));
        const std::string text = log.text();
        EXPECT_LT(text.find("Broker: CHANNEL_CLOSING_NOTIFY for 'c' → producer pid=100"),
                  text.find("Broker: deregistered channel 'c'"));
    });
}

// No heartbeat: the closing notice at the time-out, FORCE_SHUTDOWN a grace
// later, then the channel is gone. A heartbeat on the Closing channel
// neither revives it nor moves its deadline.
TEST(BrokerLiveness, SilentChannelIsClosedThenForceShut) {
    run_logged_scenario([](const ScenarioLog &log) {
        // The time-out outlasts the registrations and the grace the test's own
        // steps between the notices, also under the sanitizers and on a loaded
        // machine, whose test thread may run a second late.
        const int timeout_s = 2 * quorvane::test::time_scale();
        const int grace_s = 3 * quorvane::test::time_scale();
        LiveBroker hub(timer_config(timeout_s, grace_s, 0));
        Client prod(hub.endpoint(), "prod"), cons(hub.endpoint(), "cons"), forger(hub.endpoint(), "forger");
        const auto t0 = Clock::now();
        EXPECT_EQ(prod.ask("REG_REQ", kReg).first, "REG_ACK");
        EXPECT_EQ(cons.ask("CONSUMER_REG_REQ", cons_req()).first, "CONSUMER_REG_ACK");
        // Beats forged from another connection do not hold the time-out off.
        for (int i = 0; i < 4; ++i) {
            forger.send("HEARTBEAT_REQ", json{{"channel_name", "c"}});
            std::this_thread::sleep_for(150ms);
        }
        expect_notice(cons, "CHANNEL_CLOSING_NOTIFY", "heartbeat_timeout");
        expect_notice(prod, "CHANNEL_CLOSING_NOTIFY", "heartbeat_timeout");
        const auto closed_at = Clock::now();
        EXPECT_GE(closed_at - t0, std::chrono::seconds(timeout_s));
        EXPECT_EQ(hub.status_of("c"), "Closing");
        prod.beat("c");
        EXPECT_EQ(hub.status_of("c"), "Closing");
        expect_notice(cons, "FORCE_SHUTDOWN", "grace_period_expired", quorvane::test::scaled(10s));
        expect_notice(prod, "FORCE_SHUTDOWN", "grace_period_expired", quorvane::test::scaled(10s));
        EXPECT_GE(Clock::now() - t0, std::chrono::seconds(timeout_s + grace_s));
        EXPECT_EQ(hub.status_of("c"), "absent");
        EXPECT_TRUE(log.has("Broker: Cat1 channel 'c' timed out (no heartbeat within " + std::to_string(timeout_s) +
                            "s); closing"));
        EXPECT_TRUE(log.has("Broker: channel 'c' — grace period expired with 1 consumers still registered, sending "
                            "FORCE_SHUTDOWN"));
        EXPECT_TRUE(log.has("Broker: FORCE_SHUTDOWN for 'c' → consumer pid="));
        EXPECT_TRUE(log.has("Broker: FORCE_SHUTDOWN for 'c' → producer pid=100"));
        EXPECT_EQ(log.count("CHANNEL_CLOSING_NOTIFY for 'c' → producer"), 1u);
    });
}

// Grace 0: notice, FORCE_SHUTDOWN and removal in one pass, so a query that
// waits for the end of that pass already finds the channel gone.
TEST(BrokerLiveness, GraceZeroClosesInOnePass) {
    LiveBroker hub(timer_config(1, 0, 0));
    Client prod(hub.endpoint(), "prod");
    EXPECT_EQ(prod.ask("REG_REQ", kReg).first, "REG_ACK");
    expect_notice(prod, "CHANNEL_CLOSING_NOTIFY", "heartbeat_timeout");
    EXPECT_EQ(hub.status_of("c"), "absent");
    expect_notice(prod, "FORCE_SHUTDOWN", "grace_period_expired", quorvane::test::scaled(1s));
}

// Beats hold the channel Ready past the time-out; 0 switches both checks
// off; a consumer of pid 0 is reported dead to the producer.
TEST(BrokerLiveness, BeatsZeroSettingsAndDeadConsumers) {
    run_logged_scenario([](const ScenarioLog &log) {
        // Beats outlast the time-out, which spans several beats (more under
        // the sanitizers) so a broker or test thread that runs late on a
        // loaded machine never misses one.
        const int timeout_s = 3 * quorvane::test::time_scale();
        LiveBroker beating(timer_config(timeout_s, 0, 0));
        LiveBroker off(timer_config(0, 0, 0));
        LiveBroker checking(timer_config(0, 0, 1));
        Client p1(beating.endpoint(), "p1"), p2(off.endpoint(), "p2"), p3(checking.endpoint(), "p3"),
            c2(off.endpoint(), "c2"), c3(checking.endpoint(), "c3");
        for (Client *p : {&p1, &p2, &p3}) EXPECT_EQ(p->ask("REG_REQ", kReg).first, "REG_ACK");
        EXPECT_EQ(c2.ask("CONSUMER_REG_REQ", json{{"channel_name", "c"}, {"consumer_pid", 0}}).first,
                  "CONSUMER_REG_ACK");
        EXPECT_EQ(c3.ask("CONSUMER_REG_REQ",
                         json{{"channel_name", "c"}, {"consumer_pid", 0}, {"consumer_hostname", "h0"}})
                      .first,
                  "CONSUMER_REG_ACK");
        Client alive(checking.endpoint(), "alive");
        EXPECT_EQ(alive.ask("CONSUMER_REG_REQ", cons_req()).first, "CONSUMER_REG_ACK"); // stays
        const auto until = Clock::now() + std::chrono::seconds(timeout_s) + 1500ms;
        while (Clock::now() < until) {
            p1.send("HEARTBEAT_REQ", json{{"channel_name", "c"}});
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(beating.status_of("c"), "Ready");
        EXPECT_EQ(off.status_of("c"), "PendingReady");
        EXPECT_EQ(off.impl().query_channel_snapshot()[0].consumer_count, 1);
        const auto died = p3.next(quorvane::test::scaled(5s));
        ASSERT_TRUE(died);
        EXPECT_EQ(died->first, "CONSUMER_DIED_NOTIFY");
        EXPECT_EQ(died->second,
                  R"({"channel_name":"c","consumer_hostname":"h0","consumer_pid":0,"reason":"process_dead"})");
        EXPECT_EQ(checking.impl().query_channel_snapshot()[0].consumer_count, 1);
        EXPECT_TRUE(log.has("Broker: Cat2 dead consumer pid=0 host='h0' on channel 'c' — removing"));
        for (Client *p : {&p1, &p2, &p3}) EXPECT_TRUE(p->quiet_then_answers(100ms));
    }, ScenarioSetup().echoing_log(LogEcho::OnFailure));
}

// DEREG of a Closing channel: the notice goes out again and the channel goes
// at once, before its deadline.
TEST(BrokerLiveness, DeregOfAClosingChannel) {
    LiveBroker hub(timer_config(0, 60, 0));
    Client prod(hub.endpoint(), "prod");
    EXPECT_EQ(prod.ask("REG_REQ", kReg).first, "REG_ACK");
    hub.impl().request_close_channel("c");
    expect_notice(prod, "CHANNEL_CLOSING_NOTIFY", "script_requested");
    prod.send("DEREG_REQ", json{{"channel_name", "c"}, {"producer_pid", 100}});
    expect_notice(prod, "CHANNEL_CLOSING_NOTIFY", "producer_deregistered"); // before the answer
    EXPECT_EQ(prod.next()->first, "DEREG_ACK");
    EXPECT_EQ(hub.status_of("c"), "absent");
    // A re-registration under the same hash leaves Closing for good.
    EXPECT_EQ(prod.ask("REG_REQ", kReg).first, "REG_ACK");
    hub.impl().request_close_channel("c");
    expect_notice(prod, "CHANNEL_CLOSING_NOTIFY", "script_requested");
    EXPECT_EQ(prod.ask("REG_REQ", kReg).first, "REG_ACK");
    EXPECT_EQ(hub.status_of("c"), "PendingReady");
}

} // namespace
} // namespace quorvane::test
