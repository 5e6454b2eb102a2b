// hub::Messenger against a quorvane-hub process, plain and CURVE. The
// client-side expectations are those of the scripted-broker tests; broker
// state is read through the broker's own answers (CHANNEL_LIST, DISC_ACK,
// ROLE_*), and its log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_timing.hpp"
#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/live_hub.hpp"
#include "hub/messenger.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using hub::ChannelRegistrationOptions;
using hub::Messenger;
using nlohmann::json;

uint64_t own_pid() { return static_cast<uint64_t>(::getpid()); }
std::string raw_hash(char fill) { return std::string(32, fill); }

bool eventually(const std::function<bool()> &done, std::chrono::steady_clock::time_point end) {
    return quorvane::test::eventually(done, end, 20ms);
}

// The hub's answer to a request that must succeed, as long as a loaded hub
// may take (the library's defaults are fixed).
int reply_ms() { return scaled_ms(5000); }
ChannelRegistrationOptions registration() {
    ChannelRegistrationOptions opt;
    opt.timeout_ms = reply_ms();
    return opt;
}

void run_live_scenario(const Scenario &scenario) {
    run_logged_scenario(scenario, ScenarioSetup()
                                      .with_zmq_context()
                                      .at_level(utils::Logger::Level::TRACE)
                                      .echoing_log(LogEcho::OnFailure));
}

class LiveMessaging : public ::testing::TestWithParam<bool> {};

// Ready only after a heartbeat, still Ready past channel_timeout while beats
// flow, gone after unregister_channel; suppression leaves it to time out.
TEST_P(LiveMessaging, CreateChannelHeartbeatsAndUnregister) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &log) {
        Observer obs(hub);
        Messenger m;
        ASSERT_TRUE(m.connect(hub.endpoint(), hub.key()));
        auto opt = registration();
        opt.has_shared_memory = true;
        opt.schema_hash = raw_hash('\xab');
        opt.schema_version = 3;
        auto handle = m.create_channel("plain.temp", opt);
        ASSERT_TRUE(handle.has_value());
        EXPECT_TRUE(log.has("Messenger: create_channel('plain.temp') succeeded; heartbeat registered."));
        ASSERT_TRUE(eventually([&] { return obs.status("plain.temp") == "Ready"; }, budget.until(5s)));
        const json disc = json::parse(obs.client().ask("DISC_REQ", json{{"channel_name", "plain.temp"}}).second);
        std::string hex;
        for (int i = 0; i < 32; ++i) hex += "ab";
        EXPECT_EQ(disc["schema_hash"], hex);
        EXPECT_EQ(disc["schema_version"], 3);
        EXPECT_EQ(disc["shm_name"], "plain.temp");
        std::this_thread::sleep_for(std::chrono::seconds(live_channel_timeout_s() + 1)); // past the time-out
        EXPECT_EQ(obs.status("plain.temp"), "Ready");
        m.unregister_channel("plain.temp");
        EXPECT_TRUE(eventually([&] { return obs.status("plain.temp") == "absent"; }, budget.until(5s)));
        EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: deregistered channel 'plain.temp'", budget.until(10s)));
    });
}

// register_producer with a foreign pid: the beats carry it and keep the
// channel Ready; CHANNEL_LIST shows it.
TEST_P(LiveMessaging, RegisterProducerWithForeignPid) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &) {
        Observer obs(hub);
        Messenger m;
        ASSERT_TRUE(m.connect(hub.endpoint(), hub.key()));
        hub::ProducerInfo info;
        info.producer_pid = 1;
        info.shm_name = "foreign";
        info.schema_hash = raw_hash('\x01');
        m.register_producer("foreign.ch", info);
        ASSERT_TRUE(eventually([&] { return obs.status("foreign.ch") == "Ready"; }, budget.until(5s)));
        EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: registered channel 'foreign.ch'", budget.until(10s)));
    });
}

// Discovery while the first heartbeat is held back (a raw REG_REQ), then
// consumer registration and the peer talk over the channel sockets.
TEST_P(LiveMessaging, DiscoverAndConnectWithNotReadyRetries) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &log) {
        Observer obs(hub);
        Client raw(hub.endpoint(), "raw-producer", hub.key());
        const std::string hash(64, '2');
        EXPECT_EQ(raw.ask("REG_REQ", json{{"channel_name", "held"}, {"producer_pid", own_pid()},
                                          {"schema_hash", hash}, {"shm_name", "held"}})
                      .first,
                  "REG_ACK");
        Messenger consumer_side;
        ASSERT_TRUE(consumer_side.connect(hub.endpoint(), hub.key()));
        // The first heartbeat only once the hub has answered a discovery "not ready".
        std::thread beat([&] {
            wait_for_text(hub.log_path(), "Broker: DISC_REQ channel 'held' pending first heartbeat",
                          budget.until(10s));
            raw.send("HEARTBEAT_REQ", json{{"channel_name", "held"}});
        });
        const auto info = consumer_side.discover_producer("held", reply_ms());
        beat.join();
        ASSERT_TRUE(info.has_value());
        EXPECT_GE(log.retries_or_late("Messenger: discover_producer('held') CHANNEL_NOT_READY — retrying.", 1), 1u);
        EXPECT_EQ(info->shm_name, "held");
        EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: DISC_REQ channel 'held' pending first heartbeat",
                                  budget.until(10s)));

        // A real producer channel, and a consumer that talks to it.
        Messenger producer_side;
        ASSERT_TRUE(producer_side.connect(hub.endpoint(), hub.key()));
        auto opt = registration();
        opt.has_shared_memory = true;
        opt.schema_hash = raw_hash('\x22');
        auto producer = producer_side.create_channel("pc.ch", opt);
        ASSERT_TRUE(producer.has_value());
        auto consumer =
            consumer_side.connect_channel("pc.ch", reply_ms(), raw_hash('\x22'), "CONS-1", "viewer", "", "shm");
        ASSERT_TRUE(consumer.has_value());
        EXPECT_FALSE(log.has("consumer registration failed"));
        EXPECT_TRUE(eventually([&] { return obs.consumers("pc.ch") == 1; }, budget.until(5s)));
        EXPECT_EQ(obs.client().ask("ROLE_PRESENCE_REQ", json{{"uid", "CONS-1"}}).second,
                  R"({"channel":"pc.ch","present":true,"role":"consumer"})");
        std::vector<std::byte> buf;
        const bool got = eventually(
            [&] {
                EXPECT_TRUE(producer->send("rec", 3));
                return consumer->recv(buf, 100);
            },
            budget.until(10s));
        EXPECT_TRUE(got);
        consumer_side.deregister_consumer("pc.ch");
        EXPECT_TRUE(eventually([&] { return obs.consumers("pc.ch") == 0; }, budget.until(5s)));
    });
}

// A messenger destroyed right after queueing its withdrawals (DEREG_REQ,
// CONSUMER_DEREG_REQ) while its worker is busy still sends them before its
// socket closes, promptly: the channel and the consumer are gone at once,
// not after the broker's time-outs.
TEST_P(LiveMessaging, WithdrawalsQueuedAtDestructionStillLeave) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &log) {
        Observer obs(hub);
        Client raw(hub.endpoint(), "raw-producer", hub.key());
        // A channel that stays not ready keeps a discovery retrying.
        EXPECT_EQ(raw.ask("REG_REQ", json{{"channel_name", "held.ch"}, {"producer_pid", own_pid()},
                                          {"schema_hash", std::string(64, '3')}, {"shm_name", "held.ch"}})
                      .first,
                  "REG_ACK");
        Messenger other;
        ASSERT_TRUE(other.connect(hub.endpoint(), hub.key()));
        auto opt = registration();
        opt.schema_hash = raw_hash('\x33');
        auto watched = other.create_channel("watched.ch", opt);
        ASSERT_TRUE(watched.has_value());

        auto m = std::make_unique<Messenger>();
        ASSERT_TRUE(m->connect(hub.endpoint(), hub.key()));
        auto own = m->create_channel("gone.ch", opt);
        ASSERT_TRUE(own.has_value());
        auto attached =
            m->connect_channel("watched.ch", reply_ms(), raw_hash('\x33'), "CONS-GONE", "viewer", "", "shm");
        ASSERT_TRUE(attached.has_value());
        ASSERT_TRUE(eventually([&] { return obs.status("gone.ch") == "Ready" && obs.consumers("watched.ch") == 1; },
                               budget.until(5s)));

        // Still waiting when the messenger goes, however slow the steps before.
        const int held_ms = static_cast<int>(budget.left(60s).count());
        auto busy = std::async(std::launch::async, [&m, held_ms] { return m->discover_producer("held.ch", held_ms); });
        ASSERT_TRUE(
            log.wait_for("Messenger: discover_producer('held.ch') CHANNEL_NOT_READY — retrying.", budget.until(5s)));
        m->unregister_channel("gone.ch");
        m->deregister_consumer("watched.ch");
        const auto t0 = std::chrono::steady_clock::now();
        own.reset();
        attached.reset();
        m.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(500ms)); // the destructor's own bound
        EXPECT_FALSE(busy.get().has_value());
        EXPECT_EQ(obs.status("gone.ch"), "absent");
        EXPECT_EQ(obs.consumers("watched.ch"), 0);
    });
}

// The broker's refusals in the messenger's lines, and the holder told of a
// schema clash with the exact notice.
TEST_P(LiveMessaging, RefusalsAndSchemaClash) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &log) {
        Messenger holder, intruder;
        ASSERT_TRUE(holder.connect(hub.endpoint(), hub.key()));
        ASSERT_TRUE(intruder.connect(hub.endpoint(), hub.key()));
        std::promise<std::pair<std::string, json>> error;
        holder.on_channel_error("c1", [&](std::string event, json body) {
            error.set_value({std::move(event), std::move(body)});
        });
        auto a = registration();
        a.schema_hash = raw_hash('\x0a');
        ASSERT_TRUE(holder.create_channel("c1", a).has_value());
        auto b = registration();
        b.schema_hash = raw_hash('\x0b');
        EXPECT_FALSE(intruder.create_channel("c1", b).has_value());
        EXPECT_TRUE(log.has("Messenger: create_channel('c1') REG_ACK failed: Schema hash differs from existing "
                            "registration for channel 'c1'"));
        auto f = error.get_future();
        ASSERT_EQ(f.wait_for(budget.left(5s)), std::future_status::ready);
        const auto [event, body] = f.get();
        EXPECT_EQ(event, "schema_mismatch_attempt");
        std::string ha, hb;
        for (int i = 0; i < 32; ++i) {
            ha += "0a";
            hb += "0b";
        }
        EXPECT_EQ(body.dump(), json({{"channel_name", "c1"},
                                     {"event", "schema_mismatch_attempt"},
                                     {"existing_schema_hash", ha},
                                     {"attempted_schema_hash", hb},
                                     {"attempted_pid", own_pid()}})
                                   .dump());
        // Policy refusal: "lab.*" requires an identity.
        EXPECT_FALSE(intruder.create_channel("lab.x", a).has_value());
        EXPECT_TRUE(log.has("Messenger: create_channel('lab.x') REG_ACK failed: Connection policy 'required' requires "
                            "actor_name and actor_uid"));
        // Consumer refusals: the broker's SCHEMA_ID and transport texts.
        EXPECT_FALSE(intruder.connect_channel("nowhere", 500).has_value());
        EXPECT_FALSE(intruder.connect_channel("c1", reply_ms(), raw_hash('\x0a'), "", "", "ghost@1").has_value());
        EXPECT_TRUE(log.has("Messenger: connect_channel('c1') CONSUMER_REG failed: Expected schema_id 'ghost@1' not "
                            "found in schema library"));
        EXPECT_FALSE(intruder.connect_channel("c1", reply_ms(), raw_hash('\x0a'), "", "", "", "zmq").has_value());
        EXPECT_TRUE(log.has("Messenger: connect_channel('c1') CONSUMER_REG failed: Consumer queue_type 'zmq' does "
                            "not match channel transport 'shm'"));
    });
}

// A messenger without the server key against a CURVE hub is never answered
// and registers nothing; a correct client is still served.
TEST(LiveMessagingCurve, PlainMessengerAgainstCurveHub) {
    const RowBudget budget;
    LiveHub hub(true);
    run_live_scenario([&](const ScenarioLog &log) {
        Observer obs(hub);
        Messenger plain;
        ASSERT_TRUE(plain.connect(hub.endpoint(), ""));
        auto opt = registration();
        opt.timeout_ms = 1000;
        EXPECT_FALSE(plain.create_channel("p.ch", opt).has_value());
        // Which line depends on when the refused handshake drops the pipe:
        // before the send (no peer to send to) or after it (no answer).
        EXPECT_TRUE(log.has("Messenger: create_channel('p.ch') timed out waiting for REG_ACK.") ||
                    log.has("Messenger: create_channel('p.ch') REG_REQ send failed."));
        // The refusal reaches the messenger's monitor on its own time, which a
        // loaded machine can stretch past the request's time-out.
        EXPECT_TRUE(
            log.wait_for("Messenger: broker authentication failed for '" + hub.endpoint() + "'", budget.until(5s)));
        EXPECT_TRUE(obs.channels().empty());
        Messenger good;
        ASSERT_TRUE(good.connect(hub.endpoint(), hub.key()));
        EXPECT_TRUE(good.create_channel("g.ch", registration()).has_value());
    });
}

// Schema, list, presence and role-info queries answered by the broker.
TEST_P(LiveMessaging, Queries) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &) {
        Messenger m;
        ASSERT_TRUE(m.connect(hub.endpoint(), hub.key()));
        auto opt = registration();
        opt.schema_hash = raw_hash('\x33');
        opt.actor_name = "sensor";
        opt.actor_uid = "PROD-1";
        opt.schema_id = "lab.temp@1";
        opt.schema_blds = "value:f64";
        opt.inbox_endpoint = "tcp://127.0.0.1:6001";
        opt.inbox_schema_json = R"({"fields":[]})";
        opt.inbox_packing = "aligned";
        ASSERT_TRUE(m.create_channel("lab.temp", opt).has_value());
        const auto schema = m.query_channel_schema("lab.temp", reply_ms());
        ASSERT_TRUE(schema.has_value());
        const auto list = m.list_channels(reply_ms());
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["name"], "lab.temp");
        EXPECT_EQ(list[0]["producer_uid"], "PROD-1");
        EXPECT_EQ(list[0]["schema_id"], "lab.temp@1");
        EXPECT_TRUE(m.query_role_presence("PROD-1", reply_ms()));
        EXPECT_FALSE(m.query_role_presence("NOBODY", reply_ms()));
        const auto info = m.query_role_info("PROD-1", reply_ms());
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->inbox_endpoint, "tcp://127.0.0.1:6001");
        EXPECT_EQ(info->inbox_packing, "aligned");
        EXPECT_FALSE(m.query_role_info("NOBODY", reply_ms()).has_value());
    });
}

// Notices the broker really sends: a dead consumer reported to the
// producer, the closing notice of a withdrawn channel to its consumer.
TEST_P(LiveMessaging, NoticesFromTheBroker) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &) {
        // The consumer's process: alive when it registers, then killed and
        // reaped (a zombie would still count as alive).
        const pid_t gone = ::fork();
        if (gone == 0) {
            ::pause();
            ::_exit(0);
        }
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid <= 0) return;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reaper{gone};
        Messenger producer_side, consumer_side;
        ASSERT_TRUE(producer_side.connect(hub.endpoint(), hub.key()));
        ASSERT_TRUE(consumer_side.connect(hub.endpoint(), hub.key()));
        std::promise<std::pair<uint64_t, std::string>> died;
        producer_side.on_consumer_died("n.ch", [&](uint64_t pid, std::string reason) {
            died.set_value({pid, std::move(reason)});
        });
        auto opt = registration();
        opt.schema_hash = raw_hash('\x44');
        ASSERT_TRUE(producer_side.create_channel("n.ch", opt).has_value());
        Client ghost(hub.endpoint(), "ghost", hub.key());
        EXPECT_EQ(ghost.ask("CONSUMER_REG_REQ", json{{"channel_name", "n.ch"}, {"consumer_pid", gone}}).first,
                  "CONSUMER_REG_ACK");
        std::this_thread::sleep_for(1500ms); // a consumer check or more while it lives
        ASSERT_EQ(::kill(gone, SIGKILL), 0);
        ::waitpid(gone, nullptr, 0);
        reaper.pid = -1;
        auto f = died.get_future();
        ASSERT_EQ(f.wait_for(budget.left(10s)), std::future_status::ready);
        EXPECT_EQ(f.get(), (std::pair<uint64_t, std::string>{static_cast<uint64_t>(gone), "process_dead"}));
        // The consumer hears of the producer's withdrawal.
        std::promise<void> closing;
        consumer_side.on_channel_closing("n.ch", [&] { closing.set_value(); });
        auto consumer = consumer_side.connect_channel("n.ch", reply_ms());
        ASSERT_TRUE(consumer.has_value());
        producer_side.unregister_channel("n.ch");
        EXPECT_EQ(closing.get_future().wait_for(budget.left(10s)), std::future_status::ready);
    });
}

// A producer killed by SIGKILL: the consumer's messenger gets the
// "heartbeat_timeout" closing notice, then FORCE_SHUTDOWN, then the channel
// is gone.
TEST_P(LiveMessaging, KilledProducerIsClosedThenForceShut) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    const std::string endpoint = hub.endpoint(), key = hub.key();
    const pid_t producer = spawn_logged_scenario(
        [endpoint, key](const ScenarioLog &) {
            Messenger m;
            ASSERT_TRUE(m.connect(endpoint, key));
            auto opt = registration();
            opt.schema_hash = raw_hash('\x55');
            auto handle = m.create_channel("k.ch", opt);
            ASSERT_TRUE(handle.has_value());
            for (;;) std::this_thread::sleep_for(1s); // until killed
        },
        ScenarioSetup().with_zmq_context().echoing_log(LogEcho::OnFailure));
    run_live_scenario([&](const ScenarioLog &log) {
        Observer obs(hub);
        Messenger m;
        ASSERT_TRUE(m.connect(endpoint, key));
        std::mutex mu;
        std::vector<std::string> events;
        m.on_channel_closing("k.ch", [&] {
            std::lock_guard lock(mu);
            events.push_back("closing");
        });
        m.on_force_shutdown("k.ch", [&] {
            std::lock_guard lock(mu);
            events.push_back("force");
        });
        // The child's channel.
        ASSERT_TRUE(eventually([&] { return obs.status("k.ch") == "Ready"; }, budget.until(15s)));
        auto consumer = m.connect_channel("k.ch", scaled_ms(10000));
        ASSERT_TRUE(consumer.has_value());
        ASSERT_EQ(::kill(producer, SIGKILL), 0);
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard lock(mu);
                return events.size() >= 2;
            },
            budget.until(15s)));
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(events, (std::vector<std::string>{"closing", "force"}));
        }
        EXPECT_TRUE(eventually([&] { return obs.status("k.ch") == "absent"; }, budget.until(5s)));
        const std::string timed_out = "Broker: Cat1 channel 'k.ch' timed out (no heartbeat within " +
                                      std::to_string(live_channel_timeout_s()) + "s); closing";
        EXPECT_TRUE(wait_for_text(hub.log_path(), timed_out, budget.until(10s)));
        (void)log;
    });
    const ChildResult r = wait_child(producer);
    EXPECT_TRUE(r.signaled);
}

// The hub process killed: the messenger's hub-dead callback fires.
TEST_P(LiveMessaging, HubDeadWhenTheProcessIsKilled) {
    const RowBudget budget;
    LiveHub hub(GetParam());
    run_live_scenario([&](const ScenarioLog &) {
        Messenger m;
        std::atomic<int> dead{0};
        m.on_hub_dead([&] { dead.fetch_add(1); });
        ASSERT_TRUE(m.connect(hub.endpoint(), hub.key()));
        ASSERT_TRUE(m.create_channel("d.ch", registration()).has_value());
        ASSERT_EQ(::kill(hub.pid(), SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return dead.load() == 1; }, budget.until(20s)));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(dead.load(), 1);
    });
    hub.reap_killed();
}

// The hub stopped for longer than the channel time-out while the producer
// beats on: the beats wait unread, and the first passes after the stall must
// read them before they judge the channel silent.
TEST(LiveMessagingStall, ChannelOutlivesAStallOfTheHub) {
    const RowBudget budget;
    // Room for a starved producer under the sanitizers; the stall outlasts it.
    const int timeout_s = 2 + time_scale();
    LiveHub hub(false, timeout_s);
    run_live_scenario([&](const ScenarioLog &) {
        Observer obs(hub);
        Messenger m;
        std::atomic<int> closing{0};
        m.on_channel_closing("stall.ch", [&] { closing.fetch_add(1); });
        ASSERT_TRUE(m.connect(hub.endpoint(), hub.key()));
        auto opt = registration();
        opt.schema_hash = raw_hash('\x5a');
        ASSERT_TRUE(m.create_channel("stall.ch", opt).has_value());
        ASSERT_TRUE(eventually([&] { return obs.status("stall.ch") == "Ready"; }, budget.until(5s)));
        const std::string beat = "Broker: heartbeat for channel 'stall.ch'";
        const size_t beats_before = count_of(hub.log(), beat);

        ASSERT_EQ(::kill(hub.pid(), SIGSTOP), 0);
        const struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{hub.pid()};
        std::this_thread::sleep_for(std::chrono::seconds(timeout_s + 2)); // the stall itself
        ASSERT_EQ(::kill(hub.pid(), SIGCONT), 0);

        EXPECT_EQ(obs.status("stall.ch"), "Ready");
        // The beats sent during the stall and a fresh one are read.
        EXPECT_TRUE(eventually([&] { return count_of(hub.log(), beat) >= beats_before + 2; }, budget.until(10s)));
        EXPECT_EQ(obs.status("stall.ch"), "Ready");
        EXPECT_EQ(closing.load(), 0);
        EXPECT_EQ(hub.log().find("Broker: Cat1 channel 'stall.ch' timed out"), std::string::npos) << hub.log();
    });
}

INSTANTIATE_TEST_SUITE_P(Transport, LiveMessaging, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Curve" : "PlainTcp"; });

} // namespace
} // namespace quorvane::test
