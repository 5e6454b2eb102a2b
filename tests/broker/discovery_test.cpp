// The read-only requests against an in-process broker: DISC_REQ, SCHEMA_REQ,
// ROLE_PRESENCE_REQ, ROLE_INFO_REQ and CHANNEL_LIST_REQ.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The three settings below leave timers out of the tests' way, and the clients are built without a
// server key, which needs CURVE off. The 60 s grace matters to the first test: it asks for "d1"
// again after requesting its close and expects to find it still Closing.
broker::BrokerService::Config quiet_config() {
    broker::BrokerService::Config cfg;
    cfg.use_curve = false;
    cfg.channel_timeout = std::chrono::seconds(0);
    cfg.consumer_liveness_check = std::chrono::seconds(0);
    cfg.channel_shutdown_grace = std::chrono::seconds(60);
    return cfg;
}

// Compares the reply body as text, so key order counts. nlohmann's default json object sorts its
// keys, which is why the expected literals are written alphabetically and without spaces; a key
// added to a literal has to go in its sorted place.
void expect_reply(Client &client, const std::string &type, const json &body, const std::string &reply_type,
                  const std::string &reply_body) {
    // Many requests fail at the same two EXPECT lines, so the trace names the one at fault.
    SCOPED_TRACE(type + " " + body.dump());
    const auto [t, b] = client.ask(type, body);
    EXPECT_EQ(t, reply_type);
    EXPECT_EQ(b, reply_body);
}

// Walks one channel through its states in order: unknown, registered without a heartbeat, Ready,
// then Closing. The refusals have to come before the heartbeat, since the same request succeeds
// after it.
TEST(BrokerDiscovery, DiscAckAfterFirstHeartbeatWithItsThirteenKeys) {
    run_logged_scenario([](const ScenarioLog &log) {
        LiveBroker hub(quiet_config());
        Client prod(hub.endpoint(), "prod"), cons(hub.endpoint(), "cons");
        // Registers 16 keys. The acknowledgement leaves out five of them (channel_name,
        // producer_pid, actor_uid, inbox_endpoint, schema_id) and adds consumer_count and status:
        // 16 - 5 + 2 = 13.
        const json reg{{"channel_name", "d1"},          {"producer_pid", 5},
                       {"schema_hash", "HASH"},         {"schema_version", 4},
                       {"shm_name", "/d1"},             {"has_shared_memory", true},
                       {"channel_pattern", "Bidir"},    {"zmq_ctrl_endpoint", "tcp://c:1"},
                       {"zmq_data_endpoint", "tcp://d:2"}, {"zmq_pubkey", "PUB"},
                       {"data_transport", "zmq"},       {"zmq_node_endpoint", "tcp://n:3"},
                       {"metadata", {{"k", "v"}}},      {"actor_uid", "U"},
                       {"inbox_endpoint", "tcp://i:4"}, {"schema_id", "x@1"}};
        EXPECT_EQ(prod.ask("REG_REQ", reg).first, "REG_ACK");
        expect_reply(cons, "DISC_REQ", json::object(), "ERROR",
                     R"({"error_code":"INVALID_REQUEST","message":"Missing or empty 'channel_name'","status":"error"})");
        // The correlation_id comes back in an error as well; the refusals before and after this
        // one send none and get none.
        expect_reply(cons, "DISC_REQ", json{{"channel_name", "nope"}, {"correlation_id", "n"}}, "ERROR",
                     R"({"correlation_id":"n","error_code":"CHANNEL_NOT_FOUND","message":"Channel 'nope' is not registered","status":"error"})");
        expect_reply(cons, "DISC_REQ", json{{"channel_name", "d1"}}, "ERROR",
                     R"({"error_code":"CHANNEL_NOT_READY","message":"Producer has not sent first heartbeat yet for channel 'd1'","status":"error"})");
        prod.beat("d1");
        // Makes consumer_count 1 in the acknowledgement below, and makes this client one of those
        // told when the channel closes.
        EXPECT_EQ(cons.ask("CONSUMER_REG_REQ", json{{"channel_name", "d1"}, {"consumer_pid", 6}}).first,
                  "CONSUMER_REG_ACK");
        const std::string ack =
            R"({"channel_pattern":"Bidir","consumer_count":1,"data_transport":"zmq","has_shared_memory":true,)"
            R"("metadata":{"k":"v"},"schema_hash":"HASH","schema_version":4,"shm_name":"/d1","status":"success",)"
            R"("zmq_ctrl_endpoint":"tcp://c:1","zmq_data_endpoint":"tcp://d:2","zmq_node_endpoint":"tcp://n:3",)"
            R"("zmq_pubkey":"PUB"})";
        expect_reply(cons, "DISC_REQ", json{{"channel_name", "d1"}}, "DISC_ACK", ack);
        // Checks the literal itself, so an edit to it cannot quietly change the number of keys.
        EXPECT_EQ(json::parse(ack).size(), 13u);
        // Parsed and dumped again rather than spliced as text, so that correlation_id lands in its
        // sorted place, between consumer_count and data_transport.
        auto with_cid = json::parse(ack);
        with_cid["correlation_id"] = "q7";
        expect_reply(cons, "DISC_REQ", json{{"channel_name", "d1"}, {"correlation_id", "q7"}}, "DISC_ACK",
                     with_cid.dump());
        // A Closing channel is still handed out.
        hub.impl().request_close_channel("d1");
        // Both notices are taken off before either client asks again, so neither is left waiting
        // ahead of a later reply. Their arrival also shows that the broker has acted on the close
        // before the status is read.
        ASSERT_TRUE(prod.next()); // its closing notice
        ASSERT_TRUE(cons.next());
        EXPECT_EQ(hub.status_of("d1"), "Closing");
        expect_reply(cons, "DISC_REQ", json{{"channel_name", "d1"}}, "DISC_ACK", ack);
        // Pattern words: PubSub, Pipeline, and PubSub for anything else.
        for (const auto &[sent, shown] : {std::pair{"PubSub", "PubSub"}, std::pair{"Pipeline", "Pipeline"},
                                          std::pair{"bidir", "PubSub"}}) {
            // The same channel name is registered again on each pass and must show the new
            // pattern. "bidir" falls back to PubSub because the words are matched by case.
            EXPECT_EQ(prod.ask("REG_REQ", json{{"channel_name", "p"}, {"channel_pattern", sent}}).first, "REG_ACK");
            prod.beat("p");
            const auto [t, b] = cons.ask("DISC_REQ", json{{"channel_name", "p"}});
            // An ERROR reply has no channel_pattern, so value() gives "" and the comparison fails
            // with the word sent, instead of throwing.
            EXPECT_EQ(json::parse(b).value("channel_pattern", ""), shown) << sent;
        }
        {
            // A stored value outside the enumeration.
            std::lock_guard lock(hub.impl().query_mutex);
            // No request can store such a value, as unknown words become PubSub, so it is written
            // straight into the registry under the broker's mutex. The braces release the lock
            // before the next request, whose handling may need it.
            hub.impl().registry.find_channel_mutable("p")->channel_pattern = static_cast<hub::ChannelPattern>(7);
        }
        EXPECT_EQ(json::parse(cons.ask("DISC_REQ", json{{"channel_name", "p"}}).second).value("channel_pattern", ""),
                  "PubSub");
        EXPECT_TRUE(log.has("Broker: DISC_REQ channel 'nope' not found"));
        EXPECT_TRUE(log.has("Broker: DISC_REQ channel 'd1' pending first heartbeat"));
        EXPECT_TRUE(log.has("Broker: discovered channel 'd1'"));
    });
}

// Sets up three channels that differ in what the replies show: "in" has a schema and an inbox,
// "bad" an inbox whose schema is not JSON, "none" no inbox but a consumer and a heartbeat.
TEST(BrokerDiscovery, SchemaPresenceInfoAndListTables) {
    run_logged_scenario(
        [](const ScenarioLog &log) {
            LiveBroker hub(quiet_config());
            Client a(hub.endpoint(), "a"), q(hub.endpoint(), "q");
            // Empty registry first.
            expect_reply(q, "CHANNEL_LIST_REQ", json::object(), "CHANNEL_LIST_ACK",
                         R"({"channels":[],"status":"success"})");
            EXPECT_EQ(a.ask("REG_REQ", json{{"channel_name", "in"},
                                            {"actor_uid", "P1"},
                                            {"schema_hash", "H"},
                                            {"schema_id", "s@1"},
                                            {"schema_blds", "t:f64"},
                                            {"inbox_endpoint", "tcp://in:1"},
                                            {"inbox_packing", "aligned"},
                                            {"inbox_schema_json", R"({"fields":[{"name":"x"}]})"}})
                          .first,
                      "REG_ACK");
            // Registration accepts the broken schema text; the fault shows later, where
            // ROLE_INFO_REQ answers with an empty inbox_schema list and, as no packing was given,
            // an empty inbox_packing.
            EXPECT_EQ(a.ask("REG_REQ", json{{"channel_name", "bad"},
                                            {"actor_uid", "P2"},
                                            {"inbox_endpoint", "tcp://in:2"},
                                            {"inbox_schema_json", "{not json"}})
                          .first,
                      "REG_ACK");
            EXPECT_EQ(a.ask("REG_REQ", json{{"channel_name", "none"}, {"actor_uid", "P3"}}).first, "REG_ACK");
            // A consumer is accepted while the channel still waits for its first heartbeat, which
            // is sent just after.
            EXPECT_EQ(a.ask("CONSUMER_REG_REQ", json{{"channel_name", "none"}, {"consumer_uid", "C1"}}).first,
                      "CONSUMER_REG_ACK");
            a.beat("none");
            // The two role requests report a missing uid inside their normal acknowledgement, not
            // as ERROR, and ROLE_PRESENCE_ACK does not echo the correlation_id. Uids match by
            // case: "P1" is found, "p1" is not. ROLE_INFO_REQ looks at producers' inboxes: P3 has
            // none, so found is false though its channel is named, while the consumer C1 gets a
            // bare found:false.
            const struct {
                const char *type;
                json body;
                const char *reply_type;
                std::string reply;
            } rows[] = {
                {"SCHEMA_REQ", json::object(), "ERROR",
                 R"({"error_code":"INVALID_REQUEST","message":"Missing 'channel_name'","status":"error"})"},
                {"SCHEMA_REQ", json{{"channel_name", "zz"}, {"correlation_id", "c"}}, "ERROR",
                 R"({"correlation_id":"c","error_code":"CHANNEL_NOT_FOUND","message":"Channel 'zz' is not registered","status":"error"})"},
                // PendingReady is answered all the same.
                {"SCHEMA_REQ", json{{"channel_name", "in"}, {"correlation_id", "c"}}, "SCHEMA_ACK",
                 R"({"blds":"t:f64","channel_name":"in","correlation_id":"c","schema_hash":"H","schema_id":"s@1","status":"success"})"},
                {"ROLE_PRESENCE_REQ", json::object(), "ROLE_PRESENCE_ACK", R"({"error":"missing uid","present":false})"},
                {"ROLE_PRESENCE_REQ", json{{"uid", ""}}, "ROLE_PRESENCE_ACK", R"({"error":"missing uid","present":false})"},
                {"ROLE_PRESENCE_REQ", json{{"uid", "P1"}, {"correlation_id", "c"}}, "ROLE_PRESENCE_ACK",
                 R"({"channel":"in","present":true,"role":"producer"})"},
                {"ROLE_PRESENCE_REQ", json{{"uid", "C1"}}, "ROLE_PRESENCE_ACK",
                 R"({"channel":"none","present":true,"role":"consumer"})"},
                {"ROLE_PRESENCE_REQ", json{{"uid", "p1"}}, "ROLE_PRESENCE_ACK", R"({"present":false})"},
                {"ROLE_INFO_REQ", json::object(), "ROLE_INFO_ACK", R"({"error":"missing uid","found":false})"},
                {"ROLE_INFO_REQ", json{{"uid", "P1"}}, "ROLE_INFO_ACK",
                 R"({"channel":"in","found":true,"inbox_endpoint":"tcp://in:1","inbox_packing":"aligned","inbox_schema":{"fields":[{"name":"x"}]}})"},
                {"ROLE_INFO_REQ", json{{"uid", "P2"}}, "ROLE_INFO_ACK",
                 R"({"channel":"bad","found":true,"inbox_endpoint":"tcp://in:2","inbox_packing":"","inbox_schema":[]})"},
                {"ROLE_INFO_REQ", json{{"uid", "P3"}}, "ROLE_INFO_ACK",
                 R"({"channel":"none","found":false,"inbox_endpoint":"","inbox_packing":"","inbox_schema":[]})"},
                {"ROLE_INFO_REQ", json{{"uid", "C1"}}, "ROLE_INFO_ACK", R"({"found":false})"},
            };
            for (const auto &row : rows) expect_reply(q, row.type, row.body, row.reply_type, row.reply);
            // Malformed keys: no reply.
            for (const char *type : {"DISC_REQ", "SCHEMA_REQ", "ROLE_PRESENCE_REQ", "ROLE_INFO_REQ"}) {
                SCOPED_TRACE(type);
                // Sent as raw text with numbers where strings belong; one body serves the four
                // types, whichever of the keys they read.
                q.send_text(type, R"({"channel_name":5,"uid":5,"correlation_id":5})");
                // Silence alone could also come from a broker that had stopped, so the client must
                // get an answer afterwards too.
                EXPECT_TRUE(q.quiet_then_answers(200ms));
            }
            // The list: one row per channel, in the registry's order.
            const json list = json::parse(q.ask("CHANNEL_LIST_REQ", json{{"ignored", 1}}).second);
            EXPECT_EQ(list["status"], "success");
            // Keyed by name so that the checks do not depend on the registry's order. A channel
            // missing from the list reads as an empty string and fails its comparison.
            std::map<std::string, std::string> rows_by_name;
            for (const json &row : list["channels"]) rows_by_name[row["name"]] = row.dump();
            EXPECT_EQ(rows_by_name["in"],
                      R"({"consumer_count":0,"name":"in","producer_uid":"P1","schema_id":"s@1","status":"PendingReady"})");
            EXPECT_EQ(rows_by_name["none"],
                      R"({"consumer_count":1,"name":"none","producer_uid":"P3","schema_id":"","status":"Ready"})");
            EXPECT_EQ(rows_by_name.size(), 3u);
            {
                std::lock_guard lock(hub.impl().query_mutex);
                // A status outside the enumeration drops the status key from the row, checked
                // below, rather than showing a made-up word.
                hub.impl().registry.find_channel_mutable("bad")->status = static_cast<broker::ChannelStatus>(9);
            }
            const json list2 = json::parse(q.ask("CHANNEL_LIST_REQ", json::object()).second);
            for (const json &row : list2["channels"]) {
                if (row["name"] == "bad") {
                    EXPECT_FALSE(row.contains("status")) << row.dump();
                }
            }
            EXPECT_TRUE(log.has("Broker: ROLE_PRESENCE_REQ uid='P1' found as producer on 'in'"));
            EXPECT_TRUE(log.has("Broker: ROLE_PRESENCE_REQ uid='C1' found as consumer on 'none'"));
            EXPECT_TRUE(log.has("Broker: ROLE_PRESENCE_REQ uid='p1' not found"));
            EXPECT_TRUE(log.has("Broker: ROLE_INFO_REQ uid='P1' found on 'in', inbox='tcp://in:1'"));
            EXPECT_TRUE(log.has("Broker: ROLE_INFO_REQ uid='C1' not found"));
            EXPECT_TRUE(log.has("Broker: SCHEMA_REQ channel 'zz' not found"));
            // Counts the rows themselves, where the map above counts distinct names.
            EXPECT_TRUE(log.has("Broker: CHANNEL_LIST_ACK channels=3"));
        },
        ScenarioSetup().at_level(utils::Logger::Level::TRACE));
}

} // namespace
} // namespace quorvane::test
