// The messenger against a scripted broker, over plain TCP and CURVE on
// 127.0.0.1, and the ZMQContext and DataExchangeHub modules. Each scenario runs
// in a forked child with its own lifecycle (one guard per process), logging at
// DEBUG to a file that the scenario reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub_module.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messenger.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/detail/broker_replies.hpp"
#include "hub/notifications.hpp"
#include "hub/zmq_context.hpp"
#include "support/logged_scenario.hpp"
#include "support/scripted_broker.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::Messenger;
using quorvane::test::count_of;
using quorvane::test::LogEcho;
using quorvane::test::run_logged_scenario;
using quorvane::test::ScenarioLog;
using quorvane::test::ScenarioSetup;
using quorvane::test::ScriptedBroker;
using quorvane::test::scaled;
namespace proto = quorvane::hub::protocol;

// A channel entry, as a successful channel creation leaves it, so that the
// messenger has heartbeats to send. Only before the worker starts.
void add_heartbeat_channel(Messenger &m, const std::string &channel, uint64_t pid) {
    quorvane::hub::MessengerAccess::impl(m)->heartbeat_registry.push_back({channel, pid, false, 0});
}

class MessengerTransport : public ::testing::TestWithParam<bool> {
protected:
    bool curve() const { return GetParam(); }
};

TEST_P(MessengerTransport, ConnectRefusalsAndHeartbeatsReachBroker) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &log) {
        ScriptedBroker broker(use_curve);
        Messenger m;
        add_heartbeat_channel(m, "lab.temp", 4242);

        // Refusals leave the worker running and nothing connected.
        EXPECT_FALSE(m.connect("", broker.public_key()));
        EXPECT_TRUE(log.has("Messenger: Broker endpoint cannot be empty."));
        EXPECT_FALSE(m.connect(broker.endpoint(), std::string(39, 'x')));
        EXPECT_TRUE(log.has("Messenger: broker_pubkey must be 40 Z85 chars or empty (plain TCP)."));

        ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
        const std::string mode = use_curve ? "CurveZMQ" : "plain TCP";
        EXPECT_TRUE(log.has("Messenger: Connected to broker at " + broker.endpoint() + " (" + mode + ")."));
        EXPECT_EQ(log.has("Messenger: Using ephemeral CurveZMQ keypair."), use_curve);

        EXPECT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
        EXPECT_TRUE(log.has("Messenger: Already connected."));

        // An immediate heartbeat without metrics, then one with.
        m.enqueue_heartbeat("lab.temp");
        m.enqueue_heartbeat("lab.temp", nlohmann::json{{"slots", 3}});
        m.enqueue_heartbeat("no.such.channel");
        ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 2, 5s));
        const auto beats = broker.received_of("HEARTBEAT_REQ");
        EXPECT_EQ(beats[0].frames[0], "C");
        EXPECT_EQ(beats[0].body_text(), R"({"channel_name":"lab.temp","producer_pid":4242})");
        EXPECT_EQ(beats[1].body_text(), R"({"channel_name":"lab.temp","metrics":{"slots":3},"producer_pid":4242})");

        // The periodic pass follows on the worker's 2000 ms tick.
        EXPECT_TRUE(broker.wait_for("HEARTBEAT_REQ", 3, 5s));
        EXPECT_TRUE(log.wait_for("Messenger: heartbeat sent for 'lab.temp'", 2s));

        m.disconnect();
        EXPECT_TRUE(log.has("Messenger: Disconnected from broker."));
    }, ScenarioSetup().with_zmq_context());
}

TEST(MessengerCurve, ConnectWithActorKeypair) {
    run_logged_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker(true);
        char pub[41] = {};
        char sec[41] = {};
        ASSERT_EQ(zmq_curve_keypair(pub, sec), 0);
        Messenger m;
        add_heartbeat_channel(m, "ch", 1);
        ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key(), pub, sec));
        EXPECT_TRUE(log.has("Messenger: Using actor keypair for CurveZMQ (pubkey: " + std::string(pub, 8) + "...)"));
        m.enqueue_heartbeat("ch");
        EXPECT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s));
    }, ScenarioSetup().with_zmq_context());
}

// Every notification the broker pushes reaches its callback and its line.
TEST_P(MessengerTransport, NotificationsReachTheirCallbacks) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &log) {
        ScriptedBroker broker(use_curve);
        Messenger m;
        add_heartbeat_channel(m, "ch", 7);

        std::mutex mu;
        std::vector<std::string> calls;
        // Each callback takes a moment, as any may on a loaded machine: the
        // line of a notice is logged before its callback runs.
        auto record = [&](std::string s) {
            std::this_thread::sleep_for(100ms);
            std::lock_guard lock(mu);
            calls.push_back(std::move(s));
        };
        auto has_call = [&](const std::string &s) {
            std::lock_guard lock(mu);
            return std::find(calls.begin(), calls.end(), s) != calls.end();
        };
        m.on_channel_closing("ch", [&] { record("closing:ch"); });
        m.on_channel_closing([&](const std::string &c) { record("global-closing:" + c); });
        m.on_force_shutdown("ch", [&] { record("force:ch"); });
        m.on_consumer_died("ch", [&](uint64_t pid, std::string reason) {
            record("died:" + std::to_string(pid) + ":" + reason);
        });
        m.on_channel_error("ch", [&](std::string event, nlohmann::json body) {
            record("event:" + event + ":" + body.dump());
        });

        ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
        m.enqueue_heartbeat("ch"); // the broker learns our identity
        ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s));
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };

        struct Case {
            std::string type;
            nlohmann::json body;
            std::string call;
            std::string line;
        };
        const nlohmann::json error_body = proto::make_channel_error_notify("ch", "aa", "bb", 8);
        const nlohmann::json checksum_body =
            proto::make_checksum_event_notify(proto::make_checksum_error_report("ch", 4, "bad", 77));
        const nlohmann::json broadcast_body = proto::make_channel_broadcast_notify("ch", "U", "hi");
        const Case cases[] = {
            {"CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify("ch", "heartbeat_timeout"), "closing:ch",
             "Messenger: CHANNEL_CLOSING_NOTIFY for 'ch'"},
            {"CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify("other", "script_requested"),
             "global-closing:other", "Messenger: CHANNEL_CLOSING_NOTIFY for 'other'"},
            {"FORCE_SHUTDOWN", proto::make_force_shutdown("ch"), "force:ch",
             "Messenger: FORCE_SHUTDOWN for 'ch' — broker grace period expired"},
            {"CONSUMER_DIED_NOTIFY", proto::make_consumer_died_notify("ch", 31, "host"), "died:31:process_dead",
             "Messenger: CONSUMER_DIED_NOTIFY 'ch' pid=31 (process_dead)"},
            {"CONSUMER_DIED_NOTIFY", nlohmann::json{{"channel_name", "ch"}}, "died:0:",
             "Messenger: CONSUMER_DIED_NOTIFY 'ch' pid=0 ()"},
            {"CHANNEL_ERROR_NOTIFY", error_body, "event:schema_mismatch_attempt:" + error_body.dump(),
             "Messenger: CHANNEL_ERROR_NOTIFY 'ch' event=schema_mismatch_attempt"},
            {"CHANNEL_EVENT_NOTIFY", checksum_body, "event:CHANNEL_EVENT_NOTIFY:" + checksum_body.dump(),
             "Messenger: CHANNEL_EVENT_NOTIFY 'ch' event=CHANNEL_EVENT_NOTIFY"},
            {"CHANNEL_BROADCAST_NOTIFY", broadcast_body, "event:broadcast:" + broadcast_body.dump(),
             "Messenger: CHANNEL_EVENT_NOTIFY 'ch' event=broadcast"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.call);
            broker.push(c.type, c.body);
            EXPECT_TRUE(log.wait_for(c.line, 5s, poke));
            EXPECT_TRUE(quorvane::test::eventually([&] { return has_call(c.call); }, 5s));
        }
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "global-closing:ch"), 0);
        }
        EXPECT_TRUE(log.has("[ERROR ]")); // CHANNEL_ERROR_NOTIFY is logged at ERROR
    }, ScenarioSetup().with_zmq_context());
}

// The hub's word that it cut this client off (fell behind, did not read,
// asked faster than it read) is one WARN line with its text and count each,
// and the counts add up; another ERROR without correlation id is none.
TEST_P(MessengerTransport, CutOffNoticesAreLoggedAndCounted) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &log) {
        ScriptedBroker broker(use_curve);
        Messenger m;
        add_heartbeat_channel(m, "ch", 7);
        ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
        m.enqueue_heartbeat("ch");
        ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s));
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };
        EXPECT_EQ(m.hub_dropped_count(), 0u);

        const struct {
            std::string text;
            uint64_t total;
        } cases[] = {
            {"This client fell behind by 192 deliveries: they were dropped; its answers are kept", 192},
            {"This client did not read its messages: 31 message(s) for it were dropped", 223},
            {"This client asked faster than it read its answers: 5 request(s) were dropped unanswered", 228},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            broker.push("ERROR", proto::make_error_reply(proto::kErrInvalidRequest, c.text, ""));
            EXPECT_TRUE(log.wait_for("Messenger: the hub cut this client off: \"" + c.text + "\" (", 5s, poke));
            EXPECT_TRUE(quorvane::test::eventually([&] { return m.hub_dropped_count() == c.total; }, 5s))
                << m.hub_dropped_count();
            EXPECT_TRUE(log.has("in all)")) << log.text();
        }
        EXPECT_TRUE(log.has("(5 dropped, 228 in all)")) << log.text();
        broker.push("ERROR", proto::make_error_reply(proto::kErrInvalidRequest, "Unknown message type: X", ""));
        broker.push("CONSUMER_DIED_NOTIFY", proto::make_consumer_died_notify("ch", 3, "h"));
        EXPECT_TRUE(log.wait_for("Messenger: CONSUMER_DIED_NOTIFY 'ch' pid=3", 5s, poke));
        EXPECT_EQ(m.hub_dropped_count(), 228u);
        EXPECT_EQ(log.count("the hub cut this client off"), 3u) << log.text();
    }, ScenarioSetup().with_zmq_context());
}

// A body past the hub's bound is never sent: the hub would drop it, or
// ZeroMQ the connection. The report's line names the bound; the link and the
// reports after it are unharmed.
TEST_P(MessengerTransport, BodyPastTheHubBoundIsNotSent) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &log) {
        ScriptedBroker broker(use_curve);
        Messenger m;
        add_heartbeat_channel(m, "ch", 7);
        ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
        m.enqueue_heartbeat("ch");
        ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s));

        m.enqueue_channel_broadcast("ch", "U", std::string(proto::kMaxBodyBytes, 'x'), "");
        m.enqueue_channel_broadcast("ch", "U", "small", "");
        ASSERT_TRUE(broker.wait_for("CHANNEL_BROADCAST_REQ", 1, 5s));
        EXPECT_TRUE(log.has("Messenger: CHANNEL_BROADCAST_REQ failed for 'ch': body of "));
        EXPECT_TRUE(log.has("bytes is over the hub's bound of 1048576 bytes")) << log.text();
        const auto got = broker.received_of("CHANNEL_BROADCAST_REQ");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].body().value("message", ""), "small");
    }, ScenarioSetup().with_zmq_context());
}

TEST_P(MessengerTransport, MalformedNotificationsAndThrowingCallbacks) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &log) {
        ScriptedBroker broker(use_curve);
        Messenger m;
        add_heartbeat_channel(m, "ch", 7);
        std::atomic<int> died{0};
        std::atomic<int> closing{0};
        m.on_force_shutdown("ch", [] { throw std::runtime_error("boom"); });
        m.on_channel_closing("ch", [] { throw 42; });
        m.on_consumer_died("ch", [&](uint64_t, std::string) { ++died; });
        m.on_channel_closing([&](const std::string &) { ++closing; });
        ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
        m.enqueue_heartbeat("ch");
        ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s));
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };

        const struct {
            ScriptedBroker::Frames frames;
            std::string line;
        } cases[] = {
            {{"C", "CHANNEL_CLOSING_NOTIFY", "not json"}, "Messenger: bad CHANNEL_CLOSING_NOTIFY JSON: "},
            {{"C", "FORCE_SHUTDOWN", R"({"channel_name":5})"}, "Messenger: bad FORCE_SHUTDOWN JSON: "},
            {{"C", "CONSUMER_DIED_NOTIFY", R"({"channel_name":"ch","consumer_pid":-1})"},
             "Messenger: bad CONSUMER_DIED_NOTIFY JSON: "},
            {{"C", "CONSUMER_DIED_NOTIFY", R"({"channel_name":"ch","consumer_pid":1e30})"},
             "Messenger: bad CONSUMER_DIED_NOTIFY JSON: key 'consumer_pid'"},
            {{"C", "CHANNEL_EVENT_NOTIFY", R"({"channel_name":"ch","event":5})"},
             "Messenger: bad CHANNEL_EVENT_NOTIFY JSON: "},
            {{"C", "CHANNEL_ERROR_NOTIFY", "[1]"}, "Messenger: bad CHANNEL_ERROR_NOTIFY JSON: "},
            {{"C", "FORCE_SHUTDOWN", R"({"channel_name":"ch"})"}, "Messenger: on_force_shutdown callback threw: boom"},
            {{"C", "CHANNEL_CLOSING_NOTIFY", R"({"channel_name":"ch"})"},
             "Messenger: on_channel_closing callback threw unknown exception"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line);
            broker.push(c.frames);
            EXPECT_TRUE(log.wait_for(c.line, 5s, poke));
        }
        // Two-frame messages and unknown types are dropped; the worker goes on.
        broker.push({"C", "CONSUMER_DIED_NOTIFY"});
        broker.push("SOMETHING_ELSE", nlohmann::json{{"channel_name", "ch"}});
        broker.push("CONSUMER_DIED_NOTIFY", proto::make_consumer_died_notify("ch", 3, "h"));
        EXPECT_TRUE(log.wait_for("Messenger: CONSUMER_DIED_NOTIFY 'ch' pid=3 (process_dead)", 5s, poke));
        quorvane::test::eventually([&] { return died.load() > 0; }, 5s); // its line comes before its callback
        EXPECT_EQ(died.load(), 1); // malformed ones reached no callback
        EXPECT_EQ(closing.load(), 0);

        // An empty per-channel function removes the entry: the global one runs.
        m.on_channel_closing("ch", {});
        broker.push("CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify("ch", "x"));
        const auto end = std::chrono::steady_clock::now() + scaled(5s);
        while (closing.load() == 0 && std::chrono::steady_clock::now() < end) {
            poke();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(closing.load(), 1);
    }, ScenarioSetup().with_zmq_context());
}

TEST_P(MessengerTransport, BrokerGoingAwayFiresHubDeadOnce) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &log) {
        auto broker = std::make_unique<ScriptedBroker>(use_curve);
        Messenger m;
        add_heartbeat_channel(m, "ch", 7);
        std::atomic<int> dead{0};
        m.on_hub_dead([&] { ++dead; });
        ASSERT_TRUE(m.connect(broker->endpoint(), broker->public_key()));
        m.enqueue_heartbeat("ch");
        ASSERT_TRUE(broker->wait_for("HEARTBEAT_REQ", 1, 5s)); // link is up

        broker->stop();
        EXPECT_TRUE(log.wait_for(
            "Messenger: broker connection lost (ZMQ_EVENT_DISCONNECTED) — firing on_hub_dead callback", 8s));
        std::this_thread::sleep_for(2500ms); // one more tick: reconnect attempts fire nothing
        EXPECT_EQ(dead.load(), 1);

        // With the broker gone, disconnect and destruction return promptly.
        const auto t0 = std::chrono::steady_clock::now();
        m.disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(3s));
    }, ScenarioSetup().with_zmq_context());
}

// The monitor watches the broker socket before it connects: a handshake that
// completed before the monitor was attached went unseen, and the loss of a
// link never seen up fires nothing. Many short links make that window show.
TEST_P(MessengerTransport, EveryLostLinkFiresHubDead) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &) {
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ScriptedBroker broker(use_curve);
            Messenger m;
            add_heartbeat_channel(m, "ch", 7);
            std::atomic<int> dead{0};
            m.on_hub_dead([&] { ++dead; });
            ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
            m.enqueue_heartbeat("ch");
            ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s));
            broker.stop();
            // Each heartbeat wakes the worker, which reads the monitor.
            ASSERT_TRUE(quorvane::test::eventually([&] {
                m.enqueue_heartbeat("ch");
                return dead.load() == 1;
            }, 8s, 20ms));
        }
    }, ScenarioSetup().with_zmq_context());
}

// libzmq sends a socket's monitor events from its I/O thread with a blocking
// send: one sent after the reading end closed blocks that thread, and with it
// every socket of the process's context. A broker that leaves while the
// messenger disconnects drops the connection during the socket's teardown,
// which makes such an event; each next messenger must still reach its broker.
TEST_P(MessengerTransport, ABrokerLeavingDuringDisconnectLeavesTheContextWorking) {
    const bool use_curve = curve();
    run_logged_scenario([use_curve](const ScenarioLog &) {
        for (int round = 0; round < 150; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ScriptedBroker broker(use_curve);
            Messenger m;
            add_heartbeat_channel(m, "ch", 7);
            ASSERT_TRUE(m.connect(broker.endpoint(), broker.public_key()));
            m.enqueue_heartbeat("ch");
            ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s)) << "the context's I/O thread is stuck";
            std::thread leave([&broker] { broker.stop(); });
            m.disconnect();
            leave.join();
        }
    }, ScenarioSetup().with_zmq_context());
}

INSTANTIATE_TEST_SUITE_P(Transport, MessengerTransport, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Curve" : "PlainTcp"; });

TEST(MessengerLifecycle, NotStartedMessengerDoesNothing) {
    run_logged_scenario([](const ScenarioLog &) {
        Messenger m;
        m.enqueue_heartbeat("ch");
        m.suppress_periodic_heartbeat("ch", true);
        m.disconnect(); // not connected: returns at once
        Messenger moved(std::move(m));
        Messenger target;
        target = std::move(moved);
    }, ScenarioSetup().with_zmq_context());
}

// After the context is terminated the worker ends; the messenger is no longer
// connected and connect fails at once instead of waiting.
TEST(MessengerLifecycle, ContextTerminationEndsWorker) {
    run_logged_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        quorvane::hub::zmq_context_shutdown(); // waits for the worker to close its sockets
        EXPECT_TRUE(log.has("Messenger: ZMQ context terminated; worker exiting."));
        EXPECT_EQ(quorvane::hub::get_zmq_context(), nullptr);
        EXPECT_FALSE(m.connect(broker.endpoint()));
        EXPECT_TRUE(log.has("Messenger: connect() — ZeroMQ context is not running."));
        m.enqueue_heartbeat("ch");
        m.disconnect();
    }, ScenarioSetup().with_zmq_context());
}

TEST(ZmqContextModule, StartupTwiceMakesOneContext) {
    const std::string output = run_logged_scenario(
        [](const ScenarioLog &) {
            zmq::context_t *ctx = quorvane::hub::get_zmq_context();
            ASSERT_NE(ctx, nullptr);
            quorvane::hub::zmq_context_startup();
            EXPECT_EQ(quorvane::hub::get_zmq_context(), ctx);
        },
        ScenarioSetup().with_zmq_context().echoing_log(LogEcho::Always));
    EXPECT_EQ(count_of(output, "ZMQContext: ZeroMQ context created."), 1u) << output;
}

// Both modules share one context; the hub flag and the process-wide
// messenger exist only while the hub module runs.
TEST(HubModule, ContextAndMessengerLiveOnlyWhileModulesRun) {
    const auto before = quorvane::test::run_in_child([] {
        const bool ok = Messenger::get_instance() == nullptr && !quorvane::hub::lifecycle_initialized() &&
                        quorvane::hub::get_zmq_context() == nullptr;
        return ok ? 0 : 1;
    });
    EXPECT_EQ(before.exit_code, 0);

    const std::string output = run_logged_scenario(
        [](const ScenarioLog &) {
            EXPECT_TRUE(quorvane::hub::lifecycle_initialized());
            Messenger *instance = Messenger::get_instance();
            ASSERT_NE(instance, nullptr);
            EXPECT_EQ(Messenger::get_instance(), instance);
            EXPECT_NE(quorvane::hub::get_zmq_context(), nullptr);
            // Stopping the hub with its messenger connected closes it first.
            static ScriptedBroker broker; // outlives the guard
            EXPECT_TRUE(instance->connect(broker.endpoint()));
        },
        ScenarioSetup()
            .with_zmq_context()
            .with_hub()
            .echoing_log(LogEcho::Always)
            .then_after_guard([] {
                EXPECT_EQ(Messenger::get_instance(), nullptr);
                EXPECT_FALSE(quorvane::hub::lifecycle_initialized());
                EXPECT_EQ(quorvane::hub::get_zmq_context(), nullptr);
            }));
    for (const char *line : {"ZMQContext: ZeroMQ context created.", "ZMQContext: ZeroMQ context destroyed.",
                             "Data Exchange Hub: Module initialized and ready.", "Data Exchange Hub: Module shut down.",
                             "Messenger: Connected to broker at "}) {
        EXPECT_EQ(count_of(output, line), 1u) << line << "\n" << output;
    }
}

} // namespace
