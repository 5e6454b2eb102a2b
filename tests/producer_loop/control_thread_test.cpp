// The control thread of a running role (the host's own start, a scripted
// broker, a real endpoint and data block, consumer processes): heartbeats
// only while the loop makes progress, sends that leave without any consumer
// message, a consumer that only reads is not declared dead, and an on_inbox
// holding a spin lock that on_produce waits for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "hub/inbox.hpp"
#include "loop_test_host.hpp"
#include "support/producer_fixture.hpp"
#include "scripting/python/schema_spec.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::producer::ProducerConfig;
namespace test = quorvane::test;
namespace hub = quorvane::hub;
using test::ChannelBroker;
using test::ConsumerPeer;
using test::ConsumerProcess;
using test::ScenarioLog;
using test::TestLoopHost;

// Shared memory by default; with `zmq` the records go to the endpoint's
// ZeroMQ queue (an ipc socket in `dir` that nobody reads; overflow drops)
// while the data block still exists for its spin locks.
ProducerConfig role_config(const std::string &dir, const ChannelBroker &broker, int period_ms, bool zmq = false) {
    ProducerConfig cfg = test::loop_config(dir, period_ms);
    cfg.broker = broker.broker.endpoint();
    cfg.channel = test::unique_channel("loopctl");
    cfg.shm_slot_count = 4;
    if (zmq) {
        cfg.transport = quorvane::producer::Transport::Zmq;
        cfg.zmq_out_endpoint = "ipc://" + dir + "/out.ipc";
        cfg.zmq_out_bind = true;
        cfg.zmq_overflow_policy = "drop";
    }
    return cfg;
}

size_t metric_heartbeats(const ChannelBroker &broker) {
    size_t n = 0;
    for (const auto &r : broker.broker.received_of("HEARTBEAT_REQ")) n += r.body().contains("metrics");
    return n;
}

// A script stuck in on_produce stops the heartbeats although the control
// thread keeps polling; they come back with the loop. While the loop runs
// they keep to their interval.
TEST(ControlThread, HeartbeatsOnlyWhileTheLoopMakesProgress) {
    test::run_host_scenario([](const ScenarioLog &log) {
        test::TempDir dir;
        const std::string block = (dir / "block").string();
        test::write_script(dir.path().string(), "import os, time\n"
                                                "def on_produce(slot, fz, msgs, api):\n"
                                                "    if os.path.exists('" + block + "'):\n"
                                                "        open('" + block + ".seen', 'w').close()\n"
                                                "    while os.path.exists('" + block + "'):\n"
                                                "        time.sleep(0.005)\n"
                                                "    return True\n");
        ChannelBroker broker;
        ProducerConfig cfg = role_config(dir.path().string(), broker, 10);
        cfg.heartbeat_interval_ms = 50;
        TestLoopHost host(std::move(cfg), false);
        host.startup_();
        ASSERT_TRUE(host.core_.role_started) << log.text();

        ASSERT_TRUE(test::wait_until([&] { return metric_heartbeats(broker) >= 3; }));
        const auto t0 = std::chrono::steady_clock::now();
        const size_t c0 = metric_heartbeats(broker);
        std::this_thread::sleep_for(1000ms);
        EXPECT_TRUE(test::wait_until([&] { return metric_heartbeats(broker) >= c0 + 2; }));
        const size_t c1 = metric_heartbeats(broker);
        const auto window = std::chrono::steady_clock::now() - t0;
        EXPECT_LE(static_cast<long>(c1 - c0), window / 50ms + 1);

        test::write_file(block, "x");
        // The script is stuck once it says so; beats for the cycles before
        // may still be on their way for a while.
        ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(block + ".seen"); }));
        const uint64_t iterations = host.iterations();
        std::this_thread::sleep_for(600ms);
        const size_t stuck = metric_heartbeats(broker);
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(metric_heartbeats(broker), stuck);
        EXPECT_EQ(host.iterations(), iterations);

        const size_t before_release = metric_heartbeats(broker);
        std::filesystem::remove(block);
        EXPECT_TRUE(test::wait_until([&] { return metric_heartbeats(broker) > before_release; }, 5s));
        host.shutdown_();
    });
}

// The script answers a consumer that never writes after its HELLO: what it
// sends leaves within a control pass, and the consumer, silent for several
// peer-dead time-outs, does not stop the role.
TEST(ControlThread, QueuedSendsLeaveWithoutConsumerTrafficAndReadersStayAlive) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
        std::vector<std::byte> buf;
        std::vector<long long> delays_ms;
        // 30 frames at the 50 ms period outlast several peer-dead time-outs;
        // a slow run (sanitizers, a loaded machine) gets longer to send them.
        const auto end = std::chrono::steady_clock::now() + test::scaled(10s);
        while (std::chrono::steady_clock::now() < end && delays_ms.size() < 30) {
            if (!c.handle.recv(buf, 100)) continue;
            const long long sent = std::stoll(std::string(reinterpret_cast<const char *>(buf.data()), buf.size()));
            const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            delays_ms.push_back((now - sent) / 1000000);
        }
        // The median: one late frame on a loaded sanitizer run says nothing
        // about whether sends wait for consumer traffic (they would never leave).
        std::sort(delays_ms.begin(), delays_ms.end());
        const long long median_ms = delays_ms.empty() ? -1 : delays_ms[delays_ms.size() / 2];
        c.tell(std::to_string(delays_ms.size()) + " " + std::to_string(median_ms));
        EXPECT_EQ(c.wait(), "done");
    });
    test::run_host_scenario([&](const ScenarioLog &log) {
        test::TempDir dir;
        // time.monotonic_ns and steady_clock read the same clock.
        test::write_script(dir.path().string(), R"(
import time
IDS = []
RESULT = {"sent": 0}
def on_produce(slot, fz, msgs, api):
    for m in msgs:
        if isinstance(m, dict) and m.get("event") == "consumer_joined":
            IDS.append(m["identity"])
    for i in IDS:
        api.send(i, str(time.monotonic_ns()).encode())
        RESULT["sent"] += 1
    return True
)");
        ChannelBroker broker;
        ProducerConfig cfg = role_config(dir.path().string(), broker, 50, true);
        cfg.peer_dead_timeout_ms = 300;
        const std::string channel = cfg.channel;
        TestLoopHost host(std::move(cfg), false);
        host.startup_();
        ASSERT_TRUE(host.core_.role_started) << log.text();
        consumer.connect(broker, channel);
        std::istringstream report(consumer.wait());
        int got = 0;
        long long median_ms = -1;
        report >> got >> median_ms;
        EXPECT_GE(got, 10);
        EXPECT_GE(median_ms, 0);
        EXPECT_LT(median_ms, test::scaled(250ms).count());
        EXPECT_FALSE(host.core_.shutdown_requested);
        EXPECT_EQ(host.api_ref().stop_reason(), "normal");
        EXPECT_FALSE(log.has("declaring peer dead"));
        consumer.tell("done");
        host.shutdown_();
        EXPECT_GE(host.result()["sent"].get<int>(), got);
    });
    EXPECT_TRUE(consumer.finished_ok());
}

// on_inbox holds spin lock 0 while running Python; on_produce asks for the
// same lock meanwhile. The waiter lets go of the interpreter, so the holder
// finishes, the sender gets its answer and the loop goes on.
TEST(ControlThread, SpinLockHeldByOnInboxWhileOnProduceWaitsDoesNotDeadlock) {
    test::run_host_scenario([](const ScenarioLog &log) {
        test::TempDir dir;
        const std::string mark = (dir.path() / "after5").string();
        test::write_script(dir.path().string(), "MARK = '" + mark + "'\n" + R"(
import time
STATE = {"inbox_done": False}
RESULT = {"after": 0, "inbox": 0}
def on_produce(slot, fz, msgs, api):
    with api.spinlock(0):
        if STATE["inbox_done"]:
            RESULT["after"] += 1
            if RESULT["after"] == 5:
                open(MARK, "w").close()
    return True
def on_inbox(item, sender, api):
    l = api.spinlock(0)
    l.lock()
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        pass
    l.unlock()
    STATE["inbox_done"] = True
    RESULT["inbox"] += 1
)");
        ChannelBroker broker;
        ProducerConfig cfg = role_config(dir.path().string(), broker, 2);
        cfg.inbox_schema_json = nlohmann::json::parse(R"({"fields":[{"name":"v","type":"int64"}]})");
        TestLoopHost host(std::move(cfg), false);
        host.startup_();
        ASSERT_TRUE(host.core_.role_started) << log.text();
        const auto spec = quorvane::scripting::parse_schema_json(nlohmann::json::parse(R"({"fields":[{"name":"v","type":"int64"}]})"));
        auto client = hub::InboxClient::connect_to(host.inbox_endpoint(), "PROD-LOCKER-1",
                                                   quorvane::scripting::schema_spec_to_zmq_fields(spec, 8), "aligned");
        ASSERT_TRUE(client && client->start());
        ASSERT_NE(client->acquire(), nullptr);
        const int ack = client->send(test::scaled(10000ms));
        client->stop();
        if (ack != 0) {
            // A deadlocked loop cannot be joined: leave without the stop.
            ADD_FAILURE() << "inbox answer " << ack << "; loop iterations " << host.iterations();
            std::_Exit(1);
        }
        // What the test means: on_produce ran five times after on_inbox let
        // go of the lock (loop passes may come without a call).
        EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(30)));
        host.shutdown_();
        EXPECT_EQ(host.result()["inbox"], 1);
        EXPECT_GE(host.result()["after"].get<int>(), 5);
    });
}

} // namespace
