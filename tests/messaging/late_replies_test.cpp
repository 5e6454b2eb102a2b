// Replies that arrive after their request timed out, against the scripted
// broker: they are never taken for a later request's answer, and a late
// registration success is withdrawn unless a later registration was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hub/broker_messages.hpp"
#include "hub/detail/broker_replies.hpp"
#include "hub/messenger.hpp"
#include "messaging_scenario.hpp"
#include "support/scripted_broker.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quorvane::hub::ChannelRegistrationOptions;
using quorvane::hub::Messenger;
using quorvane::test::ScenarioLog;
using quorvane::test::ScriptedBroker;
using quorvane::test::scaled_ms;
using Frames = ScriptedBroker::Frames;
namespace proto = quorvane::hub::protocol;

ChannelRegistrationOptions within(int timeout_ms) {
    ChannelRegistrationOptions opt;
    opt.timeout_ms = timeout_ms;
    return opt;
}

// A correlated ERROR arriving 400 ms after a schema query that gave up at
// 100 ms is not the answer of the registration that runs meanwhile.
TEST(LateReplies, LateErrorIsNotTakenByTheNextRequest) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker; // silent: the test answers by hand
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));

        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.query_channel_schema("x", 100).has_value());
        EXPECT_TRUE(log.has("Messenger: query_channel_schema('x') timed out."));
        ASSERT_TRUE(broker.wait_for("SCHEMA_REQ", 1, 5s));
        const auto schema_req = broker.received_of("SCHEMA_REQ").at(0);

        auto created = std::async(std::launch::async, [&] { return m.create_channel("ch", within(scaled_ms(5000))); });
        ASSERT_TRUE(broker.wait_for("REG_REQ", 1, 5s));
        const auto reg_req = broker.received_of("REG_REQ").at(0);
        EXPECT_FALSE(reg_req.correlation_id().empty());
        EXPECT_NE(reg_req.correlation_id(), schema_req.correlation_id());

        std::this_thread::sleep_until(t0 + 400ms);
        broker.push("ERROR", proto::make_error_reply("CHANNEL_NOT_FOUND", "Channel 'x' is not registered",
                                                     schema_req.correlation_id()));
        broker.push("REG_ACK", proto::make_reg_ack("ch", reg_req.correlation_id()));
        const auto handle = created.get();
        EXPECT_TRUE(handle.has_value());
        EXPECT_TRUE(log.has("Messenger: create_channel('ch') succeeded; heartbeat registered."));
        EXPECT_FALSE(log.has("REG_ACK failed"));
    });
}

// A role-presence answer owed to a query that timed out is discarded; the
// next query gets the broker's answer for its own uid.
TEST(LateReplies, StaleAcknowledgementIsCounted) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        // A slow broker: it answers A (absent) 300 ms late, then B (present),
        // in order.
        broker.on("ROLE_PRESENCE_REQ", [](const ScriptedBroker::Received &r) {
            if (r.body()["uid"] == "A") {
                std::this_thread::sleep_for(300ms);
                return std::vector<Frames>{
                    ScriptedBroker::control("ROLE_PRESENCE_ACK", proto::make_role_presence_absent())};
            }
            return std::vector<Frames>{
                ScriptedBroker::control("ROLE_PRESENCE_ACK", proto::make_role_presence_found("ch", "consumer"))};
        });
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        EXPECT_FALSE(m.query_role_presence("A", 100));
        EXPECT_TRUE(log.has("Messenger: query_role_presence('A') timed out."));
        EXPECT_TRUE(m.query_role_presence("B", scaled_ms(5000)));

        // Nothing is owed any more: an absent answer now is taken as it is.
        broker.on("ROLE_PRESENCE_REQ", [](const ScriptedBroker::Received &) {
            return std::vector<Frames>{
                ScriptedBroker::control("ROLE_PRESENCE_ACK", proto::make_role_presence_absent())};
        });
        EXPECT_FALSE(m.query_role_presence("C", scaled_ms(5000)));
        EXPECT_FALSE(log.has("Messenger: query_role_presence('C') timed out."));
    });
}

// A late REG_ACK is withdrawn with DEREG_REQ, unless a later registration of
// the channel was sent (a retry that succeeded is never removed).
TEST(LateReplies, LateRegistrationIsWithdrawnUnlessRetried) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };

        // Withdrawn: no later registration of "late.ch".
        EXPECT_FALSE(m.create_channel("late.ch", within(150)).has_value());
        ASSERT_TRUE(broker.wait_for("REG_REQ", 1, 5s));
        const auto first = broker.received_of("REG_REQ").at(0);
        broker.push("REG_ACK", proto::make_reg_ack("late.ch", first.correlation_id()));
        ASSERT_TRUE(log.wait_for("Messenger: late REG_ACK for 'late.ch' after its request timed out — withdrawing "
                                 "it with DEREG_REQ.",
                                 5s, poke));
        ASSERT_TRUE(broker.wait_for("DEREG_REQ", 1, 5s));
        const auto dereg = broker.received_of("DEREG_REQ").at(0);
        EXPECT_EQ(dereg.request_body(), proto::make_dereg_req("late.ch", first.request_body()["producer_pid"].get<uint64_t>()));
        EXPECT_FALSE(dereg.correlation_id().empty());

        // Kept: the retry succeeded before the first reply came.
        EXPECT_FALSE(m.create_channel("again.ch", within(150)).has_value());
        ASSERT_TRUE(broker.wait_for("REG_REQ", 2, 5s));
        const auto timed_out = broker.received_of("REG_REQ").at(1);
        broker.on("REG_REQ", [](const ScriptedBroker::Received &r) {
            const std::string name = r.body()["channel_name"];
            return std::vector<Frames>{ScriptedBroker::control("REG_ACK", proto::make_reg_ack(name))};
        });
        ASSERT_TRUE(m.create_channel("again.ch", within(scaled_ms(5000))).has_value());
        broker.push("REG_ACK", proto::make_reg_ack("again.ch", timed_out.correlation_id()));
        ASSERT_TRUE(log.wait_for("Messenger: late REG_ACK for 'again.ch' after its request timed out — dropped, a "
                                 "later registration of the channel was sent.",
                                 5s, poke));
        EXPECT_EQ(broker.received_of("DEREG_REQ").size(), 1u);
    });
}

// The consumer side: a late CONSUMER_REG_ACK is withdrawn with
// CONSUMER_DEREG_REQ for the same channel and pid.
TEST(LateReplies, LateConsumerRegistrationIsWithdrawn) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };
        m.register_consumer("c.ch", {});
        ASSERT_TRUE(log.wait_for("Messenger: register_consumer('c.ch') timed out.", 15s, poke)); // 5 s wait
        // Sent, yet perhaps not read by a broker thread starved of a core.
        ASSERT_TRUE(broker.wait_for("CONSUMER_REG_REQ", 1, 5s));
        const auto reg = broker.received_of("CONSUMER_REG_REQ").at(0);
        broker.push("CONSUMER_REG_ACK", proto::make_consumer_reg_ack("c.ch", reg.correlation_id()));
        ASSERT_TRUE(broker.wait_for("CONSUMER_DEREG_REQ", 1, 5s));
        EXPECT_EQ(broker.received_of("CONSUMER_DEREG_REQ").at(0).request_body(),
                  proto::make_consumer_dereg_req("c.ch", reg.request_body()["consumer_pid"].get<uint64_t>()));
        EXPECT_EQ(log.count("Messenger: late CONSUMER_REG_ACK for 'c.ch' after its request timed out — withdrawing "
                            "it with CONSUMER_DEREG_REQ."),
                  1u);
    });
}

} // namespace
