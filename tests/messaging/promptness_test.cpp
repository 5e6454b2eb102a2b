// The messenger never hangs its caller: disconnect, destruction and the hub
// module's shut-down return promptly whatever is queued or waiting, and calls
// from its own callbacks are refused instead of waiting for themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/messenger.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/notifications.hpp"
#include "messaging_scenario.hpp"
#include "support/logged_scenario.hpp"
#include "support/scripted_broker.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelRegistrationOptions;
using quorvane::hub::Messenger;
using quorvane::test::ScenarioLog;
using quorvane::test::ScenarioSetup;
using quorvane::test::ScriptedBroker;
using quorvane::test::scaled;
using quorvane::test::scaled_ms;
namespace proto = quorvane::hub::protocol;

// Disconnect and stop take about 100 ms at most. The bound leaves room for a
// loaded machine and the sanitizers, and stretches only up to 4 s: it must
// stay below the 5 s reply wait it proves is not waited for.
const auto kPrompt = std::min<std::chrono::milliseconds>(scaled(2s), 4s);

// Something the messenger is busy with when it is told to stop: the caller's
// future (if any) must be answered promptly with its failure value.
struct Busy {
    const char *name;
    std::function<std::future<bool>(ScriptedBroker &, Messenger &)> start;
};

const Busy kBusyCases[] = {
    {"broker_gone_two_deregistrations_queued",
     [](ScriptedBroker &broker, Messenger &m) {
         broker.stop();
         m.unregister_channel("a.ch"); // each waits up to 5 s for a reply
         m.unregister_channel("b.ch");
         std::this_thread::sleep_for(50ms); // the first is under way
         return std::future<bool>();
     }},
    {"create_channel_without_limit_silent_broker",
     [](ScriptedBroker &broker, Messenger &m) {
         auto f = std::async(std::launch::async, [&m] {
             ChannelRegistrationOptions opt;
             opt.timeout_ms = -1;
             return m.create_channel("silent.ch", opt).has_value();
         });
         EXPECT_TRUE(broker.wait_for("REG_REQ", 1, 5s));
         return f;
     }},
    {"pending_query",
     [](ScriptedBroker &broker, Messenger &m) {
         auto f = std::async(std::launch::async, [&m] { return m.query_role_presence("uid", 60000); });
         EXPECT_TRUE(broker.wait_for("ROLE_PRESENCE_REQ", 1, 5s));
         return f;
     }},
};

void expect_prompt_answer(std::future<bool> &pending) {
    if (pending.valid()) {
        ASSERT_EQ(pending.wait_for(kPrompt), std::future_status::ready);
        EXPECT_FALSE(pending.get());
    }
}

TEST(Promptness, DisconnectAndDestructorReturnPromptly) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &) {
        for (const auto &busy : kBusyCases) {
            for (const bool destroy : {false, true}) {
                SCOPED_TRACE(std::string(busy.name) + (destroy ? " / destructor" : " / disconnect"));
                ScriptedBroker broker;
                auto m = std::make_unique<Messenger>();
                ASSERT_TRUE(m->connect(broker.endpoint()));
                auto pending = busy.start(broker, *m);

                const auto t0 = std::chrono::steady_clock::now();
                if (destroy) {
                    m.reset();
                } else {
                    m->disconnect();
                }
                EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
                expect_prompt_answer(pending);
                m.reset();
            }
        }
    });
}

// A request's time-out counts from when it was queued, and a withdrawal
// waits for its reply only while nothing else is queued: behind a
// deregistration that a silent broker never answers, create_channel with
// 1000 ms returns after about that long (it took 6 s: the withdrawal's 5 s
// wait first).
TEST(Promptness, RequestTimeOutCoversTheWaitBehindEarlierCommands) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        broker.pause_reading(true);
        m.unregister_channel("old.ch");
        ChannelRegistrationOptions opt;
        opt.timeout_ms = 1000;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.create_channel("new.ch", opt).has_value());
        // Far below the 6 s seen, and below the 5 s withdrawal wait.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::min<std::chrono::milliseconds>(scaled(3s), 4500ms));
        EXPECT_TRUE(log.has("Messenger: create_channel('new.ch') timed out waiting for REG_ACK."));
        broker.pause_reading(false);
        EXPECT_TRUE(broker.wait_for("DEREG_REQ", 1, 5s));
    });
}

// Behind another caller's long query that the broker never answers, a
// request whose time-out passes while it is still queued returns then (it
// waited the query's whole 8 s before) and is never sent.
TEST(Promptness, RequestQueuedBehindAnotherCallersLongQueryKeepsItsTimeOut) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        auto slow = std::async(std::launch::async, [&m] { return m.query_role_presence("uid", 8000); });
        ASSERT_TRUE(broker.wait_for("ROLE_PRESENCE_REQ", 1, 5s));
        ChannelRegistrationOptions opt;
        opt.timeout_ms = 500;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(m.create_channel("late.ch", opt).has_value());
        // Not scaled: the bound must stay below the query's 8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_TRUE(log.has("Messenger: create_channel() timed out (500ms) waiting behind earlier requests; not sent."));
        EXPECT_FALSE(slow.get());
        // A later request reaches the broker; the abandoned one, queued
        // before it, never did.
        broker.reply_to("CHANNEL_LIST_REQ", "CHANNEL_LIST_ACK", {{"status", "success"}, {"channels", nlohmann::json::array()}});
        m.list_channels(scaled_ms(5000));
        EXPECT_TRUE(broker.wait_for("CHANNEL_LIST_REQ", 1, 5s));
        EXPECT_TRUE(broker.received_of("REG_REQ").empty());
    });
}

// The hub module's shut-down deletes its messenger while a query waits: the
// query is answered (its failure) within the bound of the guard starting to
// stop the modules.
TEST(Promptness, HubModuleShutdownReturnsPromptly) {
    static ScriptedBroker *broker = nullptr;
    static std::future<bool> pending;
    static std::chrono::steady_clock::time_point t0;
    static std::atomic<std::chrono::steady_clock::rep> answered_at{0};
    quorvane::test::run_logged_scenario(
        [](const ScenarioLog &) {
            broker = new ScriptedBroker(); // outlives the guard
            Messenger *m = Messenger::get_instance();
            ASSERT_NE(m, nullptr);
            ASSERT_TRUE(m->connect(broker->endpoint()));
            pending = std::async(std::launch::async, [m] {
                const bool present = m->query_role_presence("uid", 60000);
                answered_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
                return present;
            });
            ASSERT_TRUE(broker->wait_for("ROLE_PRESENCE_REQ", 1, 5s));
            t0 = std::chrono::steady_clock::now();
        },
        ScenarioSetup().with_zmq_context().with_hub().then_after_guard([] {
            ASSERT_EQ(pending.wait_for(kPrompt), std::future_status::ready);
            EXPECT_FALSE(pending.get());
            const std::chrono::steady_clock::time_point answered{std::chrono::steady_clock::duration(answered_at)};
            EXPECT_LT(answered - t0, kPrompt);
            // The whole guard (hub, context, logger) stopped in reasonable time.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 4 * kPrompt);
            delete broker;
        }));
}

// Calls from a callback that would wait for the worker are refused with one
// ERROR line and their failure value; nothing reaches the broker.
TEST(Callbacks, CallsThatWouldWaitForTheWorkerAreRefused) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        Messenger m;
        const struct {
            const char *line;
            std::function<bool(Messenger &)> call; // true: the failure value came back
        } cases[] = {
            {"Messenger: create_channel() refused", [](Messenger &x) { return !x.create_channel("cb.ch", {}); }},
            {"Messenger: query_role_presence() refused", [](Messenger &x) { return !x.query_role_presence("u", 5000); }},
            {"Messenger: discover_producer() refused", [](Messenger &x) { return !x.discover_producer("cb.ch"); }},
            {"Messenger: disconnect() refused", [](Messenger &x) {
                 x.disconnect();
                 return true;
             }},
        };
        std::atomic<size_t> next{0};
        std::atomic<int> failures_seen{0};
        m.on_channel_closing([&](const std::string &) {
            const size_t i = next.fetch_add(1);
            if (i < std::size(cases) && cases[i].call(m)) {
                ++failures_seen;
            }
        });
        ASSERT_TRUE(m.connect(broker.endpoint()));
        m.enqueue_channel_notify("x", "u", "hello", ""); // the broker learns our identity
        ASSERT_TRUE(broker.wait_for_client(5s));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line);
            broker.push("CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify("x", "script_requested"));
            EXPECT_TRUE(log.wait_for(c.line, 5s, [&] { m.suppress_periodic_heartbeat("none", false); }));
            EXPECT_EQ(log.count(c.line), 1u);
        }
        const auto end = std::chrono::steady_clock::now() + scaled(5s);
        while (failures_seen.load() < 4 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(failures_seen.load(), 4);
        EXPECT_TRUE(broker.received_of("REG_REQ").empty());
        EXPECT_TRUE(broker.received_of("DISC_REQ").empty());
        EXPECT_TRUE(broker.received_of("ROLE_PRESENCE_REQ").empty());
        // The messenger still works for other threads.
        broker.reply_to("ROLE_PRESENCE_REQ", "ROLE_PRESENCE_ACK", proto::make_role_presence_absent());
        EXPECT_FALSE(m.query_role_presence("u", scaled_ms(5000)));
        EXPECT_FALSE(log.has("Messenger: query_role_presence('u') timed out."));
    });
}

// A messenger destroyed from its own callback neither deadlocks nor joins
// its worker from itself (which would end in std::terminate).
TEST(Callbacks, MessengerDestroyedFromItsOwnCallback) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        auto holder = std::make_unique<Messenger>();
        std::atomic<bool> destroyed{false};
        holder->on_channel_closing([&](const std::string &) {
            holder.reset();
            destroyed.store(true);
        });
        ASSERT_TRUE(holder->connect(broker.endpoint()));
        holder->enqueue_channel_notify("x", "u", "hello", ""); // the broker learns our identity
        ASSERT_TRUE(broker.wait_for_client(5s));
        broker.push("CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify("x", "script_requested"));
        // The worker reads pushed messages at least every heartbeat period.
        const auto end = std::chrono::steady_clock::now() + scaled(8s);
        while (!destroyed.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(destroyed.load());
        EXPECT_TRUE(log.has("Messenger: CHANNEL_CLOSING_NOTIFY for 'x'"));
    });
}

// Several threads query at once while the messenger is disconnected under
// them: every caller gets an answer (the broker's or the failure value) and
// nothing crashes or hangs.
TEST(Promptness, ConcurrentCallersAndDisconnect) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &) {
        ScriptedBroker broker;
        broker.reply_to("ROLE_PRESENCE_REQ", "ROLE_PRESENCE_ACK", proto::make_role_presence_found("c", "producer"));
        auto m = std::make_unique<Messenger>();
        ASSERT_TRUE(m->connect(broker.endpoint()));
        Messenger *raw = m.get();
        std::atomic<int> answered{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    (void)raw->query_role_presence("u" + std::to_string(t), 2000);
                    ++answered;
                    if (t == 0 && i == 10) {
                        return; // the disconnect below follows this caller
                    }
                }
            });
        }
        callers[0].join();
        // Disconnected while the others still call: they are answered promptly,
        // the later calls with the not-connected failure.
        const auto t0 = std::chrono::steady_clock::now();
        raw->disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
        for (size_t i = 1; i < callers.size(); ++i) {
            callers[i].join();
        }
        m.reset();
        EXPECT_EQ(answered.load(), 11 + 3 * 25);
    });
}

} // namespace
