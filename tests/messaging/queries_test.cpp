// Broker queries and reports against a scripted broker, each scenario in a
// forked child.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "hub/broker_messages.hpp"
#include "hub/detail/broker_replies.hpp"
#include "hub/messenger.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/notifications.hpp"
#include "messaging_scenario.hpp"
#include "support/scripted_broker.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::Messenger;
using quorvane::test::ScenarioLog;
using quorvane::test::ScriptedBroker;
using quorvane::test::scaled_ms;
using Frames = ScriptedBroker::Frames;
using json = nlohmann::json;
namespace proto = quorvane::hub::protocol;

// One query: what it sends, the broker's answer, and its result as text.
struct QueryCase {
    // Goes into SCOPED_TRACE, so that a failed check inside the shared loop says which query it
    // belongs to.
    std::string name;
    std::string request_type;
    std::string request_body;
    // Whole frames rather than a JSON value, so a case can fix the body's exact bytes. The
    // shm_blocks case needs this: its space after the comma and its unsorted keys would not
    // survive a parse and a dump.
    Frames reply;
    // Flattens the query's own return type (optional, string, list or bool) to text, so that one
    // loop can compare the five queries. The time-out is a parameter because the loop calls it
    // with three different values.
    std::function<std::string(Messenger &, int timeout_ms)> call;
    std::string result;       // with the reply
    std::string empty_result; // the failure result
    // For the 200 ms call. The list query words a zero time-out differently, and that line is
    // checked after the loop.
    std::string timeout_line; // with a silent broker
};

// Builds the table with the reply and the expected text made from the same locals, so the two
// cannot drift apart. The lambdas capture nothing and may outlive those locals. The request types
// differ from row to row, which lets the test count requests per query on one shared broker.
std::vector<QueryCase> query_cases() {
    const std::string hash(64, 'e');
    // One object in an array: {"fields":[{"name":"cmd","type":"u32"}]}. The expected result uses
    // the same value's dump(), so key order cannot make them differ.
    const json inbox_schema = {{"fields", json::array({{{"name", "cmd"}, {"type", "u32"}}})}};
    // The entries differ on purpose: an empty and a set schema_id, 0 and 1 consumers, Ready and
    // PendingReady. The list must come back whole, with neither entry filtered out.
    const json channels = json::array({{{"name", "a"}, {"producer_uid", "P"}, {"schema_id", ""},
                                        {"consumer_count", 0}, {"status", "Ready"}},
                                       {{"name", "b"}, {"producer_uid", "Q"}, {"schema_id", "s"},
                                        {"consumer_count", 1}, {"status", "PendingReady"}}});
    return {
        {"schema", "SCHEMA_REQ", R"({"channel_name":"lab.ch"})",
         ScriptedBroker::control("SCHEMA_ACK", proto::make_schema_ack("lab.ch", "lab.v1", "f64:x", hash)),
         [](Messenger &m, int t) {
             // Joining the three members with '|' makes a swapped pair visible: the expected text
             // is "lab.v1|f64:x|" and then 64 times 'e'.
             const auto r = m.query_channel_schema("lab.ch", t);
             return r ? r->schema_id + "|" + r->blds + "|" + r->schema_hash : std::string("none");
         },
         "lab.v1|f64:x|" + hash, "none", "Messenger: query_channel_schema('lab.ch') timed out."},
        // The body comes back byte for byte, keys in the broker's order.
        {"shm_blocks", "SHM_BLOCK_QUERY_REQ", R"({"channel":"lab.ch"})",
         Frames{"C", "SHM_BLOCK_QUERY_ACK", R"({"status":"success", "blocks":[]})"},
         [](Messenger &m, int t) { return "[" + m.query_shm_blocks("lab.ch", t) + "]"; },
         R"([{"status":"success", "blocks":[]}])", "[]", "Messenger: query_shm_blocks('lab.ch') timed out."},
        {"list", "CHANNEL_LIST_REQ", "{}",
         ScriptedBroker::control("CHANNEL_LIST_ACK", proto::make_channel_list_ack(channels)),
         [](Messenger &m, int t) { return json(m.list_channels(t)).dump(); }, channels.dump(), "[]",
         "Messenger: list_channels() poll timeout."},
        {"presence", "ROLE_PRESENCE_REQ", R"({"uid":"ROLE-1"})",
         ScriptedBroker::control("ROLE_PRESENCE_ACK", proto::make_role_presence_found("lab.ch", "producer")),
         [](Messenger &m, int t) { return std::string(m.query_role_presence("ROLE-1", t) ? "yes" : "no"); }, "yes",
         "no", "Messenger: query_role_presence('ROLE-1') timed out."},
        {"role_info", "ROLE_INFO_REQ", R"({"uid":"ROLE-1"})",
         ScriptedBroker::control("ROLE_INFO_ACK", proto::make_role_info_found("lab.ch", "tcp://127.0.0.1:9",
                                                                              "packed", inbox_schema)),
         [](Messenger &m, int t) {
             // The schema is JSON while its neighbours are strings, hence the dump() before
             // joining. An empty optional becomes "none", which no successful reply in the table
             // yields.
             const auto r = m.query_role_info("ROLE-1", t);
             return r ? r->inbox_endpoint + "|" + r->inbox_schema.dump() + "|" + r->inbox_packing
                      : std::string("none");
         },
         "tcp://127.0.0.1:9|" + inbox_schema.dump() + "|packed", "none",
         "Messenger: query_role_info('ROLE-1') timed out."},
    };
}

// Each query with its reply, with a silent broker, and with a time-out of 0
// (the request still goes out; the answer is the time-out at once).
TEST(Queries, ReplyTimeoutAndZeroTimeout) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        // The broker is declared before the messenger, so it is destroyed after it and the
        // endpoint outlives its client.
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        for (const auto &c : query_cases()) {
            SCOPED_TRACE(c.name);
            // The handler holds its own copy of the reply. It returns a list because one request
            // may be answered with several messages; here it is one.
            broker.on(c.request_type, [reply = c.reply](const ScriptedBroker::Received &) {
                return std::vector<Frames>{reply};
            });
            // This time-out only has to be long enough, so it is scaled for slow runs. The 200
            // further down is meant to run out and stays as it is.
            EXPECT_EQ(c.call(m, scaled_ms(2000)), c.result);
            const auto sent = broker.received_of(c.request_type);
            // Stops here on a wrong count, because the next checks index sent[0].
            ASSERT_EQ(sent.size(), 1u);
            // The expected bodies hold no correlation id, since its value is not fixed; the next
            // check looks at the id by itself.
            EXPECT_EQ(sent[0].request_body_text(), c.request_body);
            EXPECT_FALSE(sent[0].correlation_id().empty()); // so that an ERROR reply can be matched

            // An empty handler makes the broker silent for this type. It still records the
            // requests, which the count of 3 below relies on.
            broker.on(c.request_type, {});
            EXPECT_EQ(c.call(m, 200), c.empty_result);
            EXPECT_TRUE(log.has(c.timeout_line));

            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(c.call(m, 0), c.empty_result);
            // Shows that 0 does not mean "wait for ever" or "use a default": the call has to be
            // back within a second, scaled.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, quorvane::test::scaled(1s));
            // Three requests: the answered one, the silent one and the one with time-out 0. The
            // last call does not wait for an answer, so its request may still be on the way; hence
            // wait_for and not a plain count.
            EXPECT_TRUE(broker.wait_for(c.request_type, 3, 2s));
        }
        EXPECT_TRUE(log.has("Messenger: list_channels() timed out.")); // the zero time-out
        // The time-out shown is what was left of the caller's when it went out.
        EXPECT_TRUE(log.has("Messenger: list_channels sending CHANNEL_LIST_REQ timeout="));
        // The frames are "C", the type and the body, so index 1 is the type and the count is 3.
        EXPECT_TRUE(log.has("Messenger: list_channels recv frame[1]='CHANNEL_LIST_ACK' (3 frames)"));
    });
}

// While a query waits, a notification is dispatched to its callback and late
// replies of other requests are dropped with a WARN line.
TEST(Queries, NotificationDuringWaitIsDispatched) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        broker.on("ROLE_PRESENCE_REQ", [](const ScriptedBroker::Received &) {
            // Five messages answer one request, with the real reply last. The query can return
            // true only after getting past the four before it. The ERROR carries the id "old-7",
            // which is not this query's, so it must not end the wait as a refusal.
            return std::vector<Frames>{
                ScriptedBroker::control("CHANNEL_CLOSING_NOTIFY",
                                        proto::make_channel_closing_notify("lab.ch", "heartbeat_timeout")),
                ScriptedBroker::control("REG_ACK", proto::make_reg_ack("old")),
                ScriptedBroker::control("ERROR", proto::make_error_reply("CHANNEL_NOT_FOUND", "stale", "old-7")),
                Frames{"C", "ROLE_PRESENCE_ACK"}, // too short: discarded
                ScriptedBroker::control("ROLE_PRESENCE_ACK", proto::make_role_presence_found("lab.ch", "consumer")),
            };
        });
        Messenger m;
        // Atomic, so the count stays valid whichever thread runs the callback.
        std::atomic<int> closing{0};
        // The callback is bound to the channel named in the notice, while the query asks about the
        // uid "U": dispatch does not depend on what the waiting query is about.
        m.on_channel_closing("lab.ch", [&] { ++closing; });
        ASSERT_TRUE(m.connect(broker.endpoint()));
        EXPECT_TRUE(m.query_role_presence("U", scaled_ms(3000)));
        // Read without waiting: the notice came before the reply, so its callback has to be done
        // when the query returns.
        EXPECT_EQ(closing.load(), 1);
        EXPECT_TRUE(log.has("Messenger: CHANNEL_CLOSING_NOTIFY for 'lab.ch'"));
        EXPECT_TRUE(log.has("Messenger: query_role_presence('U') — dropped 'REG_ACK' message"));
        EXPECT_TRUE(log.has("Messenger: query_role_presence('U') — dropped 'ERROR' message"));
    });
}

// Replies that fail or that hold keys of the wrong type.
TEST(Queries, RefusalsAndBadReplies) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));

        broker.reply_to("SCHEMA_REQ", "ERROR",
                        proto::make_error_reply("CHANNEL_NOT_FOUND", "Channel 'x' is not registered"));
        // Unlike the stale ERROR in the test above, this one ends the query. The log line carries
        // the message text after "failed: ", not the CHANNEL_NOT_FOUND code.
        EXPECT_FALSE(m.query_channel_schema("x", scaled_ms(2000)).has_value());
        EXPECT_TRUE(log.has("Messenger: query_channel_schema('x') failed: Channel 'x' is not registered"));

        // The right reply type is not enough: the status inside the body decides whether the list
        // succeeded.
        broker.reply_to("CHANNEL_LIST_REQ", "CHANNEL_LIST_ACK", json{{"status", "error"}, {"message", "nope"}});
        // An empty list is also what a broker without channels would give, so the log line is what
        // tells the failure apart.
        EXPECT_TRUE(m.list_channels(scaled_ms(2000)).empty());
        EXPECT_TRUE(log.has("Messenger: list_channels() failed: nope"));
        // The status is good, but "channels" is a string and not an array. The result must be
        // empty, not an exception or a list with one item.
        broker.reply_to("CHANNEL_LIST_REQ", "CHANNEL_LIST_ACK", json{{"status", "success"}, {"channels", "x"}});
        EXPECT_TRUE(m.list_channels(scaled_ms(2000)).empty());

        // The string "yes" is not a JSON bool. The query has to turn the type error into false and
        // a log line; the check stops at the colon because the JSON library's own text follows.
        broker.reply_to("ROLE_PRESENCE_REQ", "ROLE_PRESENCE_ACK", json{{"present", "yes"}});
        EXPECT_FALSE(m.query_role_presence("U", scaled_ms(2000)));
        EXPECT_TRUE(log.has("Messenger: JSON error in query_role_presence('U'): "));

        // A well-formed "not found" is an answer, not an error. It gives the same empty optional
        // but has its own log line.
        broker.reply_to("ROLE_INFO_REQ", "ROLE_INFO_ACK", proto::make_role_info_not_found());
        EXPECT_FALSE(m.query_role_info("U", scaled_ms(2000)).has_value());
        EXPECT_TRUE(log.has("Messenger: query_role_info('U') — not found."));
        // Keys missing from a found role are allowed: the schema stays null and the packing is
        // empty.
        broker.reply_to("ROLE_INFO_REQ", "ROLE_INFO_ACK", json{{"found", true}, {"inbox_endpoint", "e"}});
        const auto info = m.query_role_info("U", scaled_ms(2000));
        ASSERT_TRUE(info.has_value());
        EXPECT_TRUE(info->inbox_schema.is_null());
        EXPECT_EQ(info->inbox_packing, "");
        // An empty array differs from a missing schema and must stay an array, not become null.
        broker.reply_to("ROLE_INFO_REQ", "ROLE_INFO_ACK", json{{"found", true}, {"inbox_schema", json::array()}});
        ASSERT_TRUE(m.query_role_info("U", scaled_ms(2000)).has_value());
        EXPECT_TRUE(m.query_role_info("U", scaled_ms(2000))->inbox_schema.is_array());
        // The number 1 is not accepted as true: it counts as a JSON error and gives no result.
        broker.reply_to("ROLE_INFO_REQ", "ROLE_INFO_ACK", json{{"found", 1}});
        EXPECT_FALSE(m.query_role_info("U", scaled_ms(2000)).has_value());
        EXPECT_TRUE(log.has("Messenger: JSON error in query_role_info('U'): "));

        // Not connected: the caller's gate answers at once.
        m.disconnect();
        EXPECT_FALSE(m.query_channel_schema("x", scaled_ms(2000)).has_value());
        // The empty channel name still gets the "not connected" line, with the name quoted as ''.
        EXPECT_EQ(m.query_shm_blocks("", scaled_ms(2000)), "");
        EXPECT_TRUE(m.list_channels(scaled_ms(2000)).empty());
        EXPECT_FALSE(m.query_role_presence("U", scaled_ms(2000)));
        EXPECT_FALSE(m.query_role_info("U", scaled_ms(2000)).has_value());
        for (const char *line : {"Messenger: query_channel_schema('x') — not connected.",
                                 "Messenger: query_shm_blocks('') — not connected.",
                                 "Messenger: list_channels() — not connected.",
                                 "Messenger: query_role_presence('U') — not connected.",
                                 "Messenger: query_role_info('U') — not connected."}) {
            EXPECT_TRUE(log.has(line)) << line;
        }
    });
}

// The reports' exact bodies, then their lines once the link is gone.
TEST(Reports, BodiesAndNotConnectedLines) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        // Before connect there is no worker to take commands. The checksum report says so in the
        // log; the notification queued next must be dropped too, which the count of 2 further down
        // proves.
        m.report_checksum_error("early", 1, "bad");
        m.enqueue_channel_notify("early", "U", "ev", "");
        EXPECT_TRUE(log.has("Messenger: report_checksum_error('early') — worker not started."));

        ASSERT_TRUE(m.connect(broker.endpoint()));
        // With empty data the "data" key is left out of the body; the next call, with "payload",
        // must include it.
        m.enqueue_channel_notify("tc", "U1", "refresh", "");
        m.enqueue_channel_notify("tc", "U1", "refresh", "payload");
        m.enqueue_channel_broadcast("tc", "U1", "hello all", "");
        m.enqueue_channel_broadcast("tc", "U1", "hello all", "d");
        m.enqueue_metrics_report("tc", "U1", json{{"reads", 12}});
        m.report_checksum_error("tc", 5, "slot checksum mismatch");
        // The checksum report was queued last and the worker takes commands in order, so once it
        // arrives the earlier reports are there too and can be read without waiting.
        ASSERT_TRUE(broker.wait_for("CHECKSUM_ERROR_REPORT", 1, 5s));
        // The report carries the pid of the process that sends it, so its expected body can only
        // be put together at run time.
        const std::string pid = std::to_string(::getpid());
        const struct {
            std::string type;
            std::vector<std::string> bodies;
        } expected[] = {
            {"CHANNEL_NOTIFY_REQ",
             {R"({"event":"refresh","sender_uid":"U1","target_channel":"tc"})",
              R"({"data":"payload","event":"refresh","sender_uid":"U1","target_channel":"tc"})"}},
            {"CHANNEL_BROADCAST_REQ",
             {R"({"message":"hello all","sender_uid":"U1","target_channel":"tc"})",
              R"({"data":"d","message":"hello all","sender_uid":"U1","target_channel":"tc"})"}},
            {"METRICS_REPORT_REQ", {R"({"channel_name":"tc","metrics":{"reads":12},"uid":"U1"})"}},
            {"CHECKSUM_ERROR_REPORT",
             {R"({"channel_name":"tc","error":"slot checksum mismatch","reporter_pid":)" + pid +
              R"(,"slot_index":5})"}},
        };
        for (const auto &e : expected) {
            const auto got = broker.received_of(e.type);
            ASSERT_EQ(got.size(), e.bodies.size()) << e.type;
            // Bodies are compared in order of arrival, so the report without data has to come
            // before the one with it. The text match also fixes the sorted key order.
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].frames[0], "C");
                EXPECT_EQ(got[i].body_text(), e.bodies[i]) << e.type;
            }
        }
        EXPECT_TRUE(log.has("Messenger: CHANNEL_NOTIFY_REQ sent to 'tc' event='refresh'"));
        EXPECT_TRUE(log.has("Messenger: CHANNEL_BROADCAST_REQ sent to 'tc' msg='hello all'"));
        EXPECT_TRUE(log.has("Messenger: METRICS_REPORT_REQ sent for 'tc'"));
        EXPECT_TRUE(broker.received_of("CHANNEL_NOTIFY_REQ").size() == 2u); // nothing queued before the worker

        m.disconnect();
        // Marks the end of the log so far. The earlier "METRICS_REPORT_REQ sent" line would
        // otherwise break the check that the metrics report logs nothing.
        const size_t mark = log.text().size();
        m.enqueue_metrics_report("tc", "U1", json{{"reads", 13}});
        m.enqueue_channel_notify("tc", "U1", "refresh", "");
        m.enqueue_channel_broadcast("tc", "U1", "hi", "");
        m.report_checksum_error("tc", 6, "x");
        // Again the last command queued: when its line is there, the worker is through the other
        // three, and a missing METRICS line means something.
        EXPECT_TRUE(log.wait_for("Messenger: report_checksum_error('tc') skipped — not connected.", 3s));
        const std::string tail = log.text().substr(mark);
        EXPECT_NE(tail.find("Messenger: channel_notify('tc') skipped — not connected."), std::string::npos) << tail;
        EXPECT_NE(tail.find("Messenger: channel_broadcast('tc') skipped — not connected."), std::string::npos)
            << tail;
        EXPECT_EQ(tail.find("METRICS"), std::string::npos) << tail; // the metrics report logs nothing
        // Still the one report with 12 reads; the one with 13 was dropped.
        EXPECT_EQ(broker.received_of("METRICS_REPORT_REQ").size(), 1u);
    });
}

// A report whose body cannot be serialised (invalid UTF-8) is not sent; each
// kind logs its own ERROR line, and the worker goes on with the next command.
TEST(Reports, UnserialisableBodiesAreLoggedAndNotSent) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        // Neither byte can occur in UTF-8. A JSON string accepts them when it is built, and the
        // error comes only when the body is dumped.
        const std::string bad = "\xff\xfe";
        m.enqueue_channel_notify("tc", "U1", bad, "");
        m.enqueue_channel_broadcast("tc", "U1", bad, "");
        m.enqueue_metrics_report("tc", "U1", json{{"k", bad}});
        m.report_checksum_error("tc", 2, bad);
        // A valid command behind the four bad ones: its arrival shows that the worker survived
        // them.
        m.enqueue_channel_notify("tc", "U1", "after", "");
        ASSERT_TRUE(broker.wait_for("CHANNEL_NOTIFY_REQ", 1, 5s));
        for (const char *line : {"Messenger: CHANNEL_NOTIFY_REQ failed for 'tc': ",
                                 "Messenger: CHANNEL_BROADCAST_REQ failed for 'tc': ",
                                 "Messenger: METRICS_REPORT_REQ failed for 'tc': ",
                                 "Messenger: report_checksum_error('tc') send failed."}) {
            EXPECT_TRUE(log.wait_for(line, 3s)) << line;
        }
        // The one that arrived is "after"; a second would mean that the bad body of the same type
        // had been sent.
        EXPECT_EQ(broker.received_of("CHANNEL_NOTIFY_REQ").size(), 1u);
        EXPECT_TRUE(broker.received_of("CHANNEL_BROADCAST_REQ").empty());
        EXPECT_TRUE(broker.received_of("METRICS_REPORT_REQ").empty());
        EXPECT_TRUE(broker.received_of("CHECKSUM_ERROR_REPORT").empty());
        EXPECT_FALSE(log.has("CHANNEL_BROADCAST_REQ sent"));
    });
}

} // namespace
