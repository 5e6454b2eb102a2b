// Notifications, broadcasts and checksum reports against an in-process broker
// over raw DEALERs, checked at each receiver: exact bodies, the reserved admin
// uid, queued broadcasts, and both checksum error policies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test::broker_notify {
namespace {

using namespace std::chrono_literals;
using broker::ChecksumErrorPolicy;
using nlohmann::json;

// A broker with channel "lab.n": producer P, consumers C1 and C2, and a
// bystander X that sends the requests.
struct Channel {
    // Each registration is done with ask(), so its answer has been read before the next begins,
    // and the channel has all its members once a test has its Channel. The checks are EXPECT
    // because a constructor cannot use ASSERT; a refused registration is recorded as a failure and
    // construction goes on.
    explicit Channel(ChecksumErrorPolicy policy)
        : broker(config(policy)),
          producer(broker.endpoint(), "P"),
          c1(broker.endpoint(), "C1"),
          c2(broker.endpoint(), "C2"),
          x(broker.endpoint(), "X") {
        const auto [rt, rb] = producer.ask(
            "REG_REQ", {{"channel_name", "lab.n"}, {"producer_pid", static_cast<uint64_t>(::getpid())}});
        EXPECT_EQ(rt, "REG_ACK") << rb;
        int pid = 100;
        for (Client *c : {&c1, &c2}) {
            // The pid is raised before use, so C1 registers as 101 and C2 as 102. The checksum
            // report below names 101, the pid C1 registered with.
            const auto [t, b] = c->ask("CONSUMER_REG_REQ", {{"channel_name", "lab.n"}, {"consumer_pid", ++pid}});
            EXPECT_EQ(t, "CONSUMER_REG_ACK") << b;
        }
    }
    static broker::BrokerService::Config config(ChecksumErrorPolicy policy) {
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        cfg.checksum_error_policy = policy;
        // The producer never beats and the consumers' pids are made up: a
        // loaded machine would outrun either check and close the channel or
        // drop its consumers under the row, which tests neither.
        cfg.channel_timeout = std::chrono::seconds(0);
        cfg.consumer_liveness_check = std::chrono::seconds(0);
        return cfg;
    }
    // Members are built in declaration order, so the broker must stay above the clients, which
    // take its endpoint. Destruction runs in reverse and closes the clients first.
    LiveBroker broker;
    Client producer, c1, c2, x;
};

// Compares the whole serialized body. nlohmann::json sorts object keys, so the order in which a
// caller lists the fields does not matter, but an extra, missing or differently typed field fails.
void expect_next(Client &client, const std::string &type, const json &body) {
    const auto got = client.next(scaled(5s));
    // Guards the dereferences below. It leaves only this helper, so the calling test carries on
    // after a failure.
    ASSERT_TRUE(got) << "no " << type;
    EXPECT_EQ(got->first, type);
    EXPECT_EQ(got->second, body.dump());
}

TEST(BrokerNotify, NotifyAndBroadcastBodies) {
    run_logged_scenario([](const ScenarioLog &log) {
        Channel ch(ChecksumErrorPolicy::Log);
        // Notify: the producer only, with the request's "data" when it is a string.
        ch.x.send("CHANNEL_NOTIFY_REQ",
                  {{"target_channel", "lab.n"}, {"sender_uid", "UID-X"}, {"event", "ping"}, {"data", "d"}});
        expect_next(ch.producer, "CHANNEL_EVENT_NOTIFY",
                    {{"channel_name", "lab.n"},
                     {"event", "ping"},
                     {"sender_uid", "UID-X"},
                     {"originator_uid", ""},
                     {"data", "d"}});
        // Neither an object nor a number is a string: the event is still delivered, but without
        // its "data" field.
        for (const json &data : {json{{"a", 1}}, json(7)}) {
            ch.x.send("CHANNEL_NOTIFY_REQ",
                      {{"target_channel", "lab.n"}, {"sender_uid", "UID-X"}, {"event", "e"}, {"data", data}});
            expect_next(ch.producer, "CHANNEL_EVENT_NOTIFY",
                        {{"channel_name", "lab.n"}, {"event", "e"}, {"sender_uid", "UID-X"}, {"originator_uid", ""}});
        }
        ch.x.send("CHANNEL_NOTIFY_REQ", {{"target_channel", "lab.n"}, {"sender_uid", "UID-X"}, {"event", ""}});
        ch.x.send("CHANNEL_NOTIFY_REQ", {{"target_channel", "nowhere"}, {"event", "e"}});
        EXPECT_TRUE(ch.producer.quiet_then_answers());
        // These two checks take no timeout, unlike the wait_for() calls below, so they belong
        // after the quiet check, which gives the broker time to handle both requests.
        EXPECT_TRUE(log.has("Broker: CHANNEL_NOTIFY_REQ with empty target_channel or event"));
        EXPECT_TRUE(log.has("Broker: CHANNEL_NOTIFY_REQ for 'nowhere' — channel not found or no producer"));

        // Broadcast: every consumer, then the producer.
        ch.x.send("CHANNEL_BROADCAST_REQ",
                  {{"target_channel", "lab.n"}, {"sender_uid", "UID-X"}, {"message", "m"}, {"data", "d"}});
        // The request carries no "event"; the broker fills in "broadcast". Unlike a notify, the
        // body has no "originator_uid".
        const json bcast{{"channel_name", "lab.n"},
                         {"event", "broadcast"},
                         {"sender_uid", "UID-X"},
                         {"message", "m"},
                         {"data", "d"}};
        // Each client reads its own connection, so this proves that all three got the body, not
        // the order in which the broker sent it.
        for (Client *c : {&ch.c1, &ch.c2, &ch.producer}) expect_next(*c, "CHANNEL_BROADCAST_NOTIFY", bcast);
        EXPECT_TRUE(log.wait_for("Broker: CHANNEL_BROADCAST_REQ 'lab.n' msg='m' → 2 consumers + producer", 5s));
        EXPECT_TRUE(ch.x.quiet_then_answers(50ms)); // the sender, not a member, gets nothing

        // A role cannot pose as the hub program; the hub program's own broadcast
        // carries the reserved uid and, with empty data, no "data".
        for (const char *type : {"CHANNEL_NOTIFY_REQ", "CHANNEL_BROADCAST_REQ"}) {
            // One body serves both types: "event" satisfies the notify and "message" the
            // broadcast, so the claimed uid is the reason left for the drop.
            ch.x.send(type, {{"target_channel", "lab.n"},
                             {"sender_uid", "admin_shell"},
                             {"event", "e"},
                             {"message", "forged"}});
            EXPECT_TRUE(log.wait_for(std::string("Broker: ") + type +
                                         " from a role claims sender_uid 'admin_shell' — dropped",
                                     5s));
        }
        // Called on the broker object, not sent by a client, and given no uid: the broker supplies
        // it. Both drops have been logged by now, so a forged message that got through would
        // arrive ahead of this one and fail the body check.
        ch.broker.impl().request_broadcast_channel("lab.n", "hello", "");
        const json admin{
            {"channel_name", "lab.n"}, {"event", "broadcast"}, {"sender_uid", "admin_shell"}, {"message", "hello"}};
        for (Client *c : {&ch.c1, &ch.c2, &ch.producer}) expect_next(*c, "CHANNEL_BROADCAST_NOTIFY", admin);
        for (Client *c : {&ch.c1, &ch.c2, &ch.producer}) EXPECT_TRUE(c->quiet_then_answers(100ms));
    });
}

TEST(BrokerNotify, ChecksumReportsUnderBothPolicies) {
    for (const ChecksumErrorPolicy policy : {ChecksumErrorPolicy::Log, ChecksumErrorPolicy::NotifyOnly}) {
        SCOPED_TRACE(policy == ChecksumErrorPolicy::Log ? "log" : "notify_only");
        run_logged_scenario([policy](const ScenarioLog &log) {
            Channel ch(policy);
            // The last four fields are ones a reporter must not control. In the forwarded copy the
            // first three of them are gone and "broker_action" is the broker's own, while the
            // unknown "extra" passes through and "slot_index" stays 2.9.
            ch.c1.send("CHECKSUM_ERROR_REPORT", {{"channel_name", "lab.n"},
                                                 {"slot_index", 2.9},
                                                 {"reporter_pid", 101},
                                                 {"error", "bad digest"},
                                                 {"extra", {{"k", 1}}},
                                                 {"event", "broadcast"},
                                                 {"sender_uid", "admin_shell"},
                                                 {"originator_uid", "HUB-Z"},
                                                 {"broker_action", "mine"}});
            // Carries nothing but a channel name, and one that has no members: the report is still
            // logged, with defaults, but goes to nobody.
            ch.x.send("CHECKSUM_ERROR_REPORT", {{"channel_name", "unregistered"}});
            if (policy == ChecksumErrorPolicy::NotifyOnly) {
                const json copy{{"channel_name", "lab.n"},       {"slot_index", 2.9},
                                {"reporter_pid", 101},           {"error", "bad digest"},
                                {"extra", {{"k", 1}}},           {"broker_action", "notify_only"}};
                // The reporter (C1) gets its own report back.
                for (Client *c : {&ch.c1, &ch.c2, &ch.producer}) expect_next(*c, "CHANNEL_EVENT_NOTIFY", copy);
            }
            // Under Log this is the proof that the report was not forwarded; under NotifyOnly,
            // that each member got it once. X shows that a reporter gets no reply.
            for (Client *c : {&ch.c1, &ch.c2, &ch.producer, &ch.x}) EXPECT_TRUE(c->quiet_then_answers(100ms));
            // The log line takes the slot as an integer, so 2.9 is cut to 2.
            EXPECT_EQ(log.count("Broker: Cat2 checksum error on 'lab.n' slot=2 pid=101 err='bad digest'"), 1u);
            // The values logged for absent fields: slot -1, pid 0 and an empty error.
            EXPECT_EQ(log.count("Broker: Cat2 checksum error on 'unregistered' slot=-1 pid=0 err=''"), 1u);
            // The total catches an additional line whose details differ from the two above.
            EXPECT_EQ(log.count("Cat2 checksum error"), 2u);
        });
    }
}

TEST(BrokerNotify, MalformedReportsSendNothing) {
    run_logged_scenario([](const ScenarioLog &log) {
        // NotifyOnly, so that a malformed report which got through would show up at the members.
        Channel ch(ChecksumErrorPolicy::NotifyOnly);
        // All four are valid JSON with a wrong type or range: a string slot, a negative pid, a
        // numeric event, and an array in place of an object.
        const std::vector<std::pair<const char *, json>> cases{
            {"CHECKSUM_ERROR_REPORT", {{"channel_name", "lab.n"}, {"slot_index", "2"}}},
            {"CHECKSUM_ERROR_REPORT", {{"channel_name", "lab.n"}, {"reporter_pid", -4}}},
            {"CHANNEL_NOTIFY_REQ", {{"target_channel", "lab.n"}, {"event", 5}}},
            {"CHANNEL_BROADCAST_REQ", json::array({1})},
        };
        for (const auto &[type, body] : cases) ch.x.send(type, body);
        for (Client *c : {&ch.x, &ch.c1, &ch.c2, &ch.producer}) EXPECT_TRUE(c->quiet_then_answers(100ms));
        // One line for each case, so none was passed over in silence.
        EXPECT_EQ(log.count("Broker: malformed JSON"), cases.size());
        // A slot index beyond 32 bits saturates rather than wrapping.
        ch.x.send("CHECKSUM_ERROR_REPORT", {{"channel_name", "q"}, {"slot_index", 1e12}});
        // The largest signed 32-bit value; wrapping 1e12 to 32 bits would give -727379968.
        EXPECT_TRUE(log.wait_for("slot=2147483647", 5s));
    });
}

} // namespace
} // namespace quorvane::test::broker_notify
