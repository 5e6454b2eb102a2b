// hub::Consumer against a producer's end made of raw ZeroMQ sockets, in one
// process: connection from parts, life cycle, sends, pumps, threads, the
// read handler and the peer-dead check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/consumer_fixture.hpp"
#include "support/endpoint_call_races.hpp"
#include "hub/consumer.hpp"
#include "hub/messenger.hpp"
#include "utils/platform.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelPattern;
using quorvane::hub::Consumer;
using quorvane::hub::Messenger;
namespace test = quorvane::test;
using test::connect_raw;
using test::RawChannel;
using test::ScenarioLog;

// Checks what a consumer puts on the wire and what it hands to its callbacks, with the test
// reading and writing the opposite sockets. Sends leave at once while the endpoint is idle and go
// through a queue once it is started. Incoming messages reach the callbacks through the endpoint's
// threads, or through pumps that the test calls. HELLO is the first message out, so scenarios that
// compare later messages receive it first. The helper here builds its exact payload from this
// process's own pid, as both ends live in one process: pid 42 gives {"consumer_pid":42}.
std::string hello_text() {
    return "{\"consumer_pid\":" + std::to_string(quorvane::platform::get_pid()) + "}";
}

// Fixes the two messages that frame a connection and the state on each side of them. HELLO is sent
// by connect itself, before any start.
TEST(ConsumerUnit, ConnectSaysHelloAndCloseSaysByeOnce) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::Bidir);
        auto c = connect_raw(m, raw, name);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "HELLO", hello_text()}));
        EXPECT_TRUE(c->is_valid());
        EXPECT_EQ(c->channel_name(), name);
        EXPECT_EQ(c->pattern(), ChannelPattern::Bidir);
        // The transport's name and an attached shared-memory segment are separate matters: "shm"
        // is reported here although no segment is attached.
        EXPECT_EQ(c->data_transport(), "shm");
        EXPECT_FALSE(c->has_shm());
        c->close();
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "BYE", ""}));
        // A second close is allowed and silent. The empty receive after it shows that no second
        // BYE went out.
        c->close();
        EXPECT_TRUE(raw.recv_ctrl(200ms).empty());
        EXPECT_FALSE(c->is_valid());
        // From here on each call has to fail by returning false, since a closed endpoint cannot be
        // revived.
        EXPECT_FALSE(c->start());
        EXPECT_FALSE(c->start_embedded());
        EXPECT_FALSE(c->send_ctrl("X", "a", 1));
        EXPECT_FALSE(c->send("a", 1));
    });
}

// Walks one consumer through its states. The rows build on one another, so moving or removing one
// changes what the later rows should expect.
TEST(ConsumerUnit, LifeCycleTable) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::PubSub);
        auto c = connect_raw(m, raw, name);
        ASSERT_TRUE(c.has_value());
        // result is what the call returns and running is what is_running says afterwards. They
        // differ in "start again", for example: the call is refused with false while the endpoint
        // goes on running.
        struct Step {
            const char *what;
            std::function<bool()> op;
            bool result;
            bool running;
        };
        // stop and close return nothing, so their rows return true just to fit the table. After a
        // stop the endpoint may be started in either mode, but it has to be stopped before the
        // mode can change.
        const std::vector<Step> steps = {
            {"start", [&] { return c->start(); }, true, true},
            {"start again", [&] { return c->start(); }, false, true},
            {"start_embedded while threaded", [&] { return c->start_embedded(); }, false, true},
            {"stop", [&] { c->stop(); return true; }, true, false},
            {"start_embedded", [&] { return c->start_embedded(); }, true, true},
            {"start while embedded", [&] { return c->start(); }, false, true},
            {"stop again", [&] { c->stop(); return true; }, true, false},
            {"restart", [&] { return c->start(); }, true, true},
            {"close", [&] { c->close(); return true; }, true, false},
            {"start closed", [&] { return c->start(); }, false, false},
        };
        for (const auto &s : steps) {
            EXPECT_EQ(s.op(), s.result) << s.what;
            EXPECT_EQ(c->is_running(), s.running) << s.what;
        }
        // An empty handle: neutral values.
        Consumer moved = std::move(*c);
        // The optional still holds an object, only one that has been moved from, so calling
        // through c remains valid and reaches the empty handle.
        EXPECT_FALSE(c->is_valid());
        EXPECT_EQ(c->channel_name(), "");
        EXPECT_EQ(c->data_transport(), "shm");
        EXPECT_EQ(c->queue(), nullptr);
        EXPECT_EQ(c->ctrl_queue_dropped(), 0u);
        EXPECT_FALSE(c->start());
        // Nothing is asserted about the pumps here. Coming back from them on an empty handle is
        // the whole check.
        c->handle_ctrl_events_nowait();
        c->handle_data_events_nowait();
    });
}

// Follows sends through three states of one endpoint: idle, embedded and stopped. The return value
// is true in all of them, even for a message that is later dropped, so it means accepted and not
// sent.
TEST(ConsumerUnit, SendsGoOutAtOnceBeforeStartAndQueuedAfter) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::Bidir);
        auto o = test::consumer_options(name);
        o.ctrl_queue_max_depth = 2;
        auto c = connect_raw(m, raw, name, o);
        ASSERT_TRUE(c.has_value());
        ASSERT_FALSE(raw.recv_ctrl().empty()); // HELLO
        // With nothing running, the calling thread writes to the socket itself. Data leave as two
        // frames behind "A", control messages as three behind "C".
        EXPECT_TRUE(c->send("d0", 2));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"A", "d0"}));
        EXPECT_TRUE(c->send_ctrl("T0", "c0", 2));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "T0", "c0"}));

        // Embedded: queued until the pump runs; depth 2 drops the oldest of three.
        ASSERT_TRUE(c->start_embedded());
        EXPECT_TRUE(c->send_ctrl("T1", "1", 1));
        EXPECT_TRUE(c->send("d2", 2));
        EXPECT_TRUE(c->send_ctrl("T3", "3", 1));
        // Control and data share one queue of depth 2: T1 and d2 fill it, and T3 pushes T1 out.
        // That leaves d2 and T3, with one message counted as dropped.
        EXPECT_EQ(c->ctrl_queue_dropped(), 1u);
        // Accepted but not sent: an embedded endpoint has no thread that would empty the queue, so
        // nothing leaves until the test pumps.
        EXPECT_TRUE(raw.recv_ctrl(100ms).empty());
        // A pump pass has a time budget: on a slow machine the second may wait for the next.
        std::vector<std::vector<std::string>> got;
        EXPECT_TRUE(test::eventually([&] {
            c->handle_ctrl_events_nowait();
            // Collects whatever the pass has sent. An empty result means that nothing came within
            // 10ms, and that ends the loop.
            for (auto f = raw.recv_ctrl(10ms); !f.empty(); f = raw.recv_ctrl(10ms)) got.push_back(std::move(f));
            return got.size() >= 2;
        }));
        // The queue keeps the order of the calls across both kinds of message.
        EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"A", "d2"}, {"C", "T3", "3"}}));

        // Queued, then stop: never sent.
        EXPECT_TRUE(c->send_ctrl("LOST", "x", 1));
        c->stop();
        // After stop the sends go straight out again. T4 being the next message received is also
        // the proof that LOST was discarded and not merely late.
        EXPECT_TRUE(c->send_ctrl("T4", "4", 1));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "T4", "4"}));
        c->close();
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "BYE", ""}));
        EXPECT_TRUE(raw.recv_ctrl(200ms).empty());
    });
}

// Covers the threaded mode, where sends are handed to the control thread, and the table of
// function pointers that gives access to the same endpoint.
TEST(ConsumerUnit, ThreadedSendsLeaveThroughTheControlThread) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::Bidir);
        auto c = connect_raw(m, raw, name);
        ASSERT_TRUE(c.has_value());
        ASSERT_FALSE(raw.recv_ctrl().empty());
        ASSERT_TRUE(c->start());
        // ZeroMQ sockets must not be used from two threads at once, so no handle is given out
        // while the endpoint's threads hold them. After stop the control handle is available
        // again.
        EXPECT_EQ(c->ctrl_zmq_socket_handle(), nullptr);
        EXPECT_EQ(c->data_zmq_socket_handle(), nullptr);
        EXPECT_TRUE(c->send_ctrl("T", "p", 1));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "T", "p"}));
        // A set of plain function pointers with a context pointer, which has to be passed to each
        // of them. The send goes the same way as send_ctrl and arrives in the same form.
        auto &f = c->_messaging_facade();
        EXPECT_TRUE(f.send_ctrl_fn(f.ctx, "F", "q", 1));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "F", "q"}));
        EXPECT_FALSE(f.is_stopping_fn(f.ctx));
        EXPECT_EQ(f.channel_name_fn(f.ctx), name);
        EXPECT_EQ(f.messenger_fn(f.ctx), &m);
        EXPECT_EQ(f.shm_fn(f.ctx), nullptr);
        c->stop();
        // The flag follows stop as well as close. It was false while the threads ran.
        EXPECT_TRUE(f.is_stopping_fn(f.ctx));
        EXPECT_NE(c->ctrl_zmq_socket_handle(), nullptr);
        EXPECT_EQ(c->data_zmq_socket_handle(), nullptr); // Bidir: none
    });
}

// Data and control arrive on the callbacks, threaded and pumped.
TEST(ConsumerUnit, DataAndControlReachTheCallbacks) {
    for (const bool threaded : {true, false}) {
        test::run_endpoint_scenario([threaded](const ScenarioLog &) {
            Messenger m;
            const auto name = test::unique_channel("cu");
            RawChannel raw(name, ChannelPattern::Pipeline);
            auto c = connect_raw(m, raw, name);
            ASSERT_TRUE(c.has_value());
            ASSERT_FALSE(raw.recv_ctrl().empty());
            std::mutex mu;
            // Both callbacks write to one list. With threads running they may do so from different
            // threads, hence the mutex.
            std::vector<std::string> got;
            c->on_zmq_data([&](std::span<const std::byte> p) {
                std::lock_guard lk(mu);
                got.push_back("data:" + std::string(reinterpret_cast<const char *>(p.data()), p.size()));
            });
            c->on_producer_message([&](std::string_view type, std::span<const std::byte> p) {
                std::lock_guard lk(mu);
                got.push_back(std::string(type) + ":" + std::string(reinterpret_cast<const char *>(p.data()), p.size()));
            });
            ASSERT_TRUE(threaded ? c->start() : c->start_embedded());
            raw.send_data("one");
            // The second argument replaces the usual kind of a data frame. A kind the consumer
            // does not know is dropped, so this text must not appear in the result.
            raw.send_data("ignored", "X");
            raw.send_ctrl("CFG", "two");
            // Arrives in the data callback like "one" does, so that callback serves two kinds of
            // message.
            raw.send_bidir_data("three");
            raw.send_raw_ctrl({"C"}); // malformed: dropped
            const auto count = [&] {
                // In embedded mode the count is also what moves things along: each poll pumps both
                // sockets first. The pumps run before the lock, because the callbacks take the
                // same mutex.
                if (!threaded) {
                    c->handle_data_events_nowait();
                    c->handle_ctrl_events_nowait();
                }
                std::lock_guard lk(mu);
                return got.size();
            };
            EXPECT_TRUE(test::eventually([&] { return count() >= 3; }));
            // Three messages are expected. With threads running, this leaves time for a wrong
            // fourth one to turn up before the comparison.
            std::this_thread::sleep_for(100ms);
            std::unique_lock lk(mu);
            // Data and control messages travel on separate sockets with no order between them, so
            // the list is sorted before it is compared.
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<std::string>{"CFG:two", "data:one", "data:three"})) << threaded;
            // close joins the threads, and a callback on one of them may be waiting for mu.
            // Holding the lock across close could hang both.
            lk.unlock();
            c->close(); // before the state its callbacks use goes away
        });
    }
}

// Shows the limit of one pump pass, which keeps a flood of messages from holding the caller in one
// call. The pumps are also checked before start and after close, when they must take nothing.
TEST(ConsumerUnit, PumpsCapAtOneHundredMessages) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        const test::RowBudget budget;
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::Pipeline);
        auto c = connect_raw(m, raw, name);
        ASSERT_TRUE(c.has_value());
        ASSERT_FALSE(raw.recv_ctrl().empty());
        std::atomic<int> ctrl{0}, data{0};
        c->on_producer_message([&](std::string_view, std::span<const std::byte>) { ++ctrl; });
        c->on_zmq_data([&](std::span<const std::byte>) { ++data; });
        // Not running: the pumps do nothing.
        raw.send_ctrl("T", "x");
        std::this_thread::sleep_for(100ms);
        c->handle_ctrl_events_nowait();
        EXPECT_EQ(ctrl.load(), 0);
        ASSERT_TRUE(c->start_embedded());
        // Starts at 1 because one control message was already sent while the endpoint was idle and
        // is still waiting. Together that makes 150, the number sent starts from below.
        for (int i = 1; i < 150; ++i) raw.send_ctrl("T", "x");
        for (int i = 0; i < 150; ++i) raw.send_data("d");

        // The messages come over TCP at their own pace: a pass takes what has
        // come, at most 100, and says so when it stops at 100. Passes run
        // until one has stopped there and every message sent has been taken;
        // once all are taken with none stopped, 150 more are sent.
        struct Pump {
            const char *name;
            std::atomic<int> &taken;
            std::function<void()> pass;
            std::function<void()> send_one;
        };
        const Pump pumps[] = {
            {"handle_ctrl_events_nowait", ctrl, [&] { c->handle_ctrl_events_nowait(); },
             [&] { raw.send_ctrl("T", "x"); }},
            {"handle_data_events_nowait", data, [&] { c->handle_data_events_nowait(); }, [&] { raw.send_data("d"); }},
        };
        for (const Pump &pump : pumps) {
            // Both sockets have 150 messages on their way, more than one pass may take and fewer
            // than two full passes.
            int sent = 150;
            std::vector<int> passes;
            // Counts the passes that took exactly 100, which are the ones that stopped at the
            // limit.
            const auto capped = [&] { return std::count(passes.begin(), passes.end(), 100); };
            const bool done = test::eventually(
                [&] {
                    // Reached when the messages came in too slowly to fill a pass. Passes of 90
                    // and 60, for example, take all 150 without touching the limit, so 150 more
                    // are sent and sent becomes 300.
                    if (pump.taken.load() == sent && capped() == 0) {
                        for (int i = 0; i < 150; ++i) pump.send_one();
                        sent += 150;
                    }
                    // An embedded pump runs the callbacks on the calling thread, so the difference
                    // between the two readings is exactly what this pass took.
                    const int before = pump.taken.load();
                    pump.pass();
                    passes.push_back(pump.taken.load() - before);
                    // Passes of 100 and 50 end the loop: all 150 are taken and one pass was
                    // capped. Waiting for the rest leaves nothing behind to disturb the log count
                    // below.
                    return pump.taken.load() == sent && capped() > 0;
                },
                budget.until(20s));
            std::string seen;
            for (const int n : passes)
                if (n > 0) seen += " " + std::to_string(n);
            EXPECT_TRUE(done) << pump.name << ": " << pump.taken.load() << " of " << sent << " taken, passes" << seen;
            EXPECT_LE(*std::max_element(passes.begin(), passes.end()), 100) << pump.name << ": passes" << seen;
            // One log line for each capped pass. The text is built from pump.name, so the names in
            // the table must match the ones the consumer logs.
            EXPECT_EQ(log.count(std::string("Consumer: ") + pump.name + " hit recv batch cap (100)"),
                      static_cast<size_t>(capped()))
                << pump.name << ": passes" << seen;
        }
        c->close();
        // The pump after close has a message on its way that it could take. An unchanged counter
        // shows that it does not look.
        const int taken = ctrl.load();
        raw.send_ctrl("T", "x");
        c->handle_ctrl_events_nowait();
        EXPECT_EQ(ctrl.load(), taken);
    });
}

// An exception from a callback must not end the thread that called it. The second message proves
// this: it can be counted only if the thread outlived the first throw.
TEST(ConsumerUnit, ThrowingCallbacksAreLoggedAndTheEndpointGoesOn) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::Bidir);
        auto c = connect_raw(m, raw, name);
        ASSERT_TRUE(c.has_value());
        ASSERT_FALSE(raw.recv_ctrl().empty());
        std::atomic<int> calls{0};
        c->on_producer_message([&](std::string_view, std::span<const std::byte>) {
            ++calls;
            throw std::runtime_error("boom");
        });
        ASSERT_TRUE(c->start());
        raw.send_ctrl("T", "1");
        raw.send_ctrl("T", "2");
        EXPECT_TRUE(test::eventually([&] { return calls.load() == 2; }));
        // The counter rises before the throw, so two calls may be seen before the text is logged.
        // That is why the log is waited for.
        EXPECT_TRUE(log.wait_for("[hub::Consumer] callback threw: boom", 5s));
        EXPECT_TRUE(c->is_running());
        c->close();
    });
}

// Follows the check through unarmed, armed, fired and armed again. Only a control message arms it,
// and it fires once for each arming.
TEST(ConsumerUnit, PeerDeadOnceAfterAControlMessageOnly) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::Bidir);
        auto o = test::consumer_options(name);
        o.peer_dead_timeout_ms = 150;
        auto c = connect_raw(m, raw, name, o);
        ASSERT_TRUE(c.has_value());
        ASSERT_FALSE(raw.recv_ctrl().empty());
        std::atomic<int> dead{0};
        c->on_peer_dead([&] { ++dead; });
        ASSERT_TRUE(c->start());
        raw.send_bidir_data("data alone does not arm the check");
        // More than three times the 150ms timeout, so a check armed by data would have fired by
        // now.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(dead.load(), 0);
        raw.send_ctrl("T", "armed");
        EXPECT_TRUE(test::eventually([&] { return dead.load() == 1; }));
        // Long enough for several further timeouts. The count stays at 1 because firing disarms
        // the check.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(dead.load(), 1);
        EXPECT_EQ(log.count("[hub::Consumer] No peer message for "), 1u);
        EXPECT_TRUE(log.has("ms (timeout=150ms); declaring peer dead."));
        // A new control message arms the check anew, so the next silence is declared as well and
        // the count reaches 2.
        raw.send_ctrl("T", "again");
        EXPECT_TRUE(test::eventually([&] { return dead.load() == 2; }));
        c->close();
    });
}

TEST(ConsumerUnit, PeerDeadDisabled) {
    // Zero and a negative value both switch the check off. A control message is still sent, since
    // without one the check would stay quiet in any case.
    for (const int timeout : {0, -5}) {
        test::run_endpoint_scenario([timeout](const ScenarioLog &log) {
            Messenger m;
            const auto name = test::unique_channel("cu");
            RawChannel raw(name, ChannelPattern::Bidir);
            auto o = test::consumer_options(name);
            o.peer_dead_timeout_ms = timeout;
            auto c = connect_raw(m, raw, name, o);
            ASSERT_TRUE(c.has_value());
            std::atomic<int> dead{0};
            c->on_peer_dead([&] { ++dead; });
            ASSERT_TRUE(c->start());
            raw.send_ctrl("T", "x");
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(dead.load(), 0);
            EXPECT_FALSE(log.has("declaring peer dead"));
            c->close();
        });
    }
}

// The missing endpoint is noticed after HELLO has gone out, so the failed connect takes it back
// with BYE and the producer does not keep a consumer that is not there.
TEST(ConsumerUnit, ZmqTransportWithoutEndpointFailsWithBye) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        // Announces the zmq transport together with an empty endpoint, the one combination that
        // leaves the consumer without an address for its items.
        RawChannel raw(name, ChannelPattern::PubSub, false, "zmq", "");
        auto c = connect_raw(m, raw, name);
        EXPECT_FALSE(c.has_value());
        EXPECT_TRUE(log.has("[consumer] data_transport='zmq' but zmq_node_endpoint from broker is empty"));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "HELLO", hello_text()}));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "BYE", ""}));
    });
}

// The messenger keys a consumer's hooks and deregistration by channel name: a
// second consumer of the same channel on the same messenger is refused until
// the first one closes.
TEST(ConsumerUnit, SecondConsumerOfAChannelIsRefusedUntilTheFirstCloses) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        Messenger m;
        const auto name = test::unique_channel("dup");
        // Three producer's ends under one channel name, each with sockets of its own, so the
        // traffic of each attempt can be looked at separately.
        RawChannel raw(name, ChannelPattern::Bidir);
        RawChannel raw2(name, ChannelPattern::Bidir);
        RawChannel raw3(name, ChannelPattern::Bidir);
        auto first = connect_raw(m, raw, name);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "HELLO", hello_text()}));

        EXPECT_FALSE(connect_raw(m, raw2, name).has_value());
        EXPECT_TRUE(log.has("[consumer] channel '" + name +
                            "' already has a live consumer on this messenger; connect refused"));
        EXPECT_TRUE(raw2.recv_ctrl(200ms).empty()); // no HELLO, no BYE
        EXPECT_TRUE(first->is_valid());
        // The refused attempt must leave the first consumer's connection usable, not just its
        // handle valid.
        EXPECT_TRUE(first->send_ctrl("X", "a", 1));
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "X", "a"}));

        first->close();
        EXPECT_EQ(raw.recv_ctrl(), (std::vector<std::string>{"C", "BYE", ""}));
        // close has freed the name on this messenger, so a new connection succeeds and says HELLO
        // on the third set of sockets, although the first object still exists.
        auto again = connect_raw(m, raw3, name);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(raw3.recv_ctrl(), (std::vector<std::string>{"C", "HELLO", hello_text()}));
    });
}

// Owner calls from several threads at once: each returns, none hangs.
TEST(ConsumerUnit, StartStopAndCloseFromSeveralThreadsAtOnce) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        Messenger m;
        const auto name = test::unique_channel("cu");
        RawChannel raw(name, ChannelPattern::PubSub);
        auto c = connect_raw(m, raw, name);
        ASSERT_TRUE(c.has_value());
        // Nothing is read from the raw end in this scenario, so the messages are not compared.
        // What counts is that the calls come back while they contend for one consumer.
        test::race_owner_calls(*c, 20);
    });
}

} // namespace
