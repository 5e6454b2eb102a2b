// The broker link going wrong: a wrong broker key, a broker process killed, a
// send pipe that fills because the broker stops reading, and a request body
// that cannot be serialised.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "hub/messaging/messenger_impl.hpp"
#include "hub/messenger.hpp"
#include "messaging_scenario.hpp"
#include "support/scripted_broker.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::Messenger;
using quorvane::hub::MessengerAccess;
using quorvane::test::ScenarioLog;
using quorvane::test::ScriptedBroker;
using quorvane::test::scaled;
using quorvane::test::scaled_ms;

const std::string kAuthLine = "Messenger: broker authentication failed for '";
const std::string kHubDeadLine =
    "Messenger: broker connection lost (ZMQ_EVENT_DISCONNECTED) — firing on_hub_dead callback";

// A valid Z85 key that is not the broker's: one ERROR naming authentication
// per outage, and no hub-dead callback (the link never came up).
TEST(BrokerLink, WrongBrokerKeyIsReportedOnce) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker(/*curve=*/true);
        char other_pub[41] = {};
        char other_sec[41] = {};
        ASSERT_EQ(zmq_curve_keypair(other_pub, other_sec), 0);
        Messenger m;
        std::atomic<int> dead{0};
        m.on_hub_dead([&] { ++dead; });
        ASSERT_TRUE(m.connect(broker.endpoint(), std::string(other_pub, 40)));
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };
        ASSERT_TRUE(log.wait_for(kAuthLine + broker.endpoint() + "' — check the broker public key.", 10s, poke));
        // libzmq keeps reconnecting; wait for several more failed handshakes.
        const auto end = std::chrono::steady_clock::now() + scaled(10s);
        while (log.count("Messenger: broker handshake failed at") < 4 && std::chrono::steady_clock::now() < end) {
            poke();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GE(log.count("Messenger: broker handshake failed at"), 4u);
        EXPECT_EQ(log.count(kAuthLine), 1u);
        EXPECT_FALSE(log.has(kHubDeadLine));
        EXPECT_EQ(dead.load(), 0);
        EXPECT_TRUE(broker.received().empty());
    });
}

// A broker process that had completed its handshake is killed: the hub-dead
// callback fires once.
TEST(BrokerLink, KilledBrokerFiresHubDeadOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t broker_pid = fork();
    ASSERT_GE(broker_pid, 0);
    if (broker_pid == 0) {
        close(fds[0]);
        ScriptedBroker broker(/*curve=*/true);
        const std::string line = broker.endpoint() + "\n" + broker.public_key() + "\n";
        (void)!write(fds[1], line.data(), line.size());
        close(fds[1]);
        for (;;) {
            pause(); // until killed
        }
    }
    close(fds[1]);
    std::string text;
    char c = 0;
    while (read(fds[0], &c, 1) == 1) {
        text += c;
    }
    close(fds[0]);
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string endpoint = text.substr(0, nl);
    const std::string key = text.substr(nl + 1, 40);

    quorvane::test::run_messaging_scenario([&](const ScenarioLog &log) {
        Messenger m;
        std::atomic<int> dead{0};
        m.on_hub_dead([&] { ++dead; });
        ASSERT_TRUE(m.connect(endpoint, key));
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };
        ASSERT_TRUE(log.wait_for("Messenger: broker link up at '", 10s, poke));
        kill(broker_pid, SIGKILL);
        ASSERT_TRUE(log.wait_for(kHubDeadLine, 10s, poke));
        // Reconnect attempts to the dead port report no handshake; nothing
        // more is recorded, so look a little longer.
        for (int i = 0; i < 10; ++i) {
            poke();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(dead.load(), 1);
        EXPECT_EQ(log.count(kHubDeadLine), 1u);
        EXPECT_FALSE(log.has(kAuthLine));
    });
    kill(broker_pid, SIGKILL); // also when the scenario failed before
    int status = 0;
    waitpid(broker_pid, &status, 0);
}

// The broker stops reading and the send pipe fills: heartbeats are dropped
// with one ERROR line and resume with one INFO line once the broker reads
// again; immediate heartbeats warn once; a request fails within its
// time-out.
TEST(BrokerLink, FullSendPipe) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker(/*curve=*/false, /*small_pipe=*/true);
        Messenger m;
        auto *impl = MessengerAccess::impl(m);
        impl->send_high_water_mark = 1;
        impl->send_buffer_bytes = 4096;
        impl->heartbeat_registry.push_back({"full.ch", 99, false, 0});
        ASSERT_TRUE(m.connect(broker.endpoint()));
        m.enqueue_heartbeat("full.ch");
        ASSERT_TRUE(broker.wait_for("HEARTBEAT_REQ", 1, 5s));

        broker.pause_reading(true);
        // Large reports fill the broker's pipe, both kernel buffers and ours.
        const nlohmann::json big = {{"blob", std::string(64 << 10, 'x')}};
        for (int i = 0; i < 64; ++i) {
            m.enqueue_metrics_report("full.ch", "U", big);
        }
        const auto poke = [&] { m.suppress_periodic_heartbeat("none", false); };
        const std::string dropped = "Messenger: heartbeat send failed for 'full.ch': ";
        ASSERT_TRUE(log.wait_for(dropped, 10s, poke));
        m.enqueue_heartbeat("full.ch");
        m.enqueue_heartbeat("full.ch");
        ASSERT_TRUE(log.wait_for("Messenger: immediate heartbeat failed for 'full.ch': ", 5s, poke));

        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.query_role_presence("uid", 300));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(1500ms)); // 300 ms time-out, with margin
        EXPECT_TRUE(log.has("Messenger: query_role_presence('uid') send failed."));

        broker.pause_reading(false);
        // One ERROR line an outage, however many beats it drops, and one INFO
        // line when it ends. A starved machine may see more than one outage
        // (our one-message pipe full for a moment before the broker's is),
        // each with its pair of lines.
        const std::string resumed = "Messenger: heartbeats resumed for 'full.ch' after ";
        ASSERT_TRUE(log.wait_for(resumed, 15s, poke));
        EXPECT_TRUE(quorvane::test::eventually([&] {
            poke();
            return log.count(resumed) >= log.count(dropped);
        }, 15s));
        EXPECT_EQ(log.count(dropped), log.count(resumed));
        EXPECT_EQ(log.count("Messenger: immediate heartbeat failed for 'full.ch': "), 1u);
    });
}

// A body that cannot be serialised fails the one call at once with one
// ERROR line; discovery does not retry it.
TEST(BrokerLink, UnserialisableRequestFailsAtOnce) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.discover_producer("bad\xff", scaled_ms(1000)).has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(500ms)); // half the time-out
        EXPECT_EQ(log.count("[ERROR ]"), 1u);
        EXPECT_TRUE(log.has("Messenger: JSON error in discover_producer('bad"));
        EXPECT_TRUE(broker.received_of("DISC_REQ").empty());
    });
}

} // namespace
