// Threaded producer endpoint: write jobs, the realtime handler, the
// messaging facade, broker notices and owner callbacks that throw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "hub/detail/broker_notices.hpp"
#include "hub/data_block_config.hpp"
#include "support/endpoint_call_races.hpp"
#include "support/producer_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::Producer;
using quorvane::hub::ProducerMessagingFacade;
using quorvane::hub::ProducerOptions;
namespace test = quorvane::test;
namespace proto = quorvane::hub::protocol;
using test::ChannelBroker;
using test::ConnectedMessenger;
using test::ConsumerPeer;
using test::ConsumerProcess;
using test::ScenarioLog;

// The channel name starts with a slash, as POSIX shared-memory names do, and the close tests look
// the block up under this same name. The unique part keeps runs from meeting each other's blocks.
ProducerOptions with_block(const std::string &prefix) {
    ProducerOptions o = test::options_for(test::unique_channel("/qvr_test_" + prefix));
    o.has_shm = true;
    o.shm_config = test::small_block();
    return o;
}

// Jobs append their number; read under the mutex.
struct Trace {
    std::mutex mu;
    std::vector<int> order;
    // Returns the job without running it. The number is captured by value and recorded when the
    // write thread gets to it, so order shows the sequence of execution and not that of queueing.
    Producer::WriteJob job(int n) {
        return [this, n] {
            std::lock_guard lk(mu);
            order.push_back(n);
        };
    }
    // Hands out a copy, so the caller can compare it without the lock while further jobs append.
    std::vector<int> get() {
        std::lock_guard lk(mu);
        return order;
    }
};

TEST(ProducerWriteThread, JobsHandlerAndStop) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        auto p = Producer::create(m.messenger, with_block("wt"));
        ASSERT_TRUE(p.has_value());
        Trace t;
        // Queued before start: run in order after it; one that throws stops nothing.
        p->_enqueue_write_job(t.job(1));
        // Sits between jobs 1 and 2 so that a write thread ended by the exception would show as a
        // trace stopping at 1.
        p->_enqueue_write_job([] { throw std::runtime_error("job failure"); });
        p->_enqueue_write_job(t.job(2));
        p->_enqueue_write_job(t.job(3));
        // Gives a job that wrongly runs before start the time to show up. An empty trace checked
        // at once would prove little.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(t.get().empty());
        ASSERT_TRUE(p->start());
        EXPECT_TRUE(p->_is_started_and_has_shm());
        ASSERT_TRUE(test::eventually([&] { return t.get() == std::vector<int>{1, 2, 3}; }));

        // A handler holds the jobs back; clearing it lets them run.
        std::atomic<int> calls{0};
        // The write thread calls a stored handler again and again, as the count passing 5 shows.
        // The short sleep keeps it from spinning at full speed.
        p->_store_write_handler(std::make_shared<Producer::WriteHandler>([&](ProducerMessagingFacade &) {
            ++calls;
            std::this_thread::sleep_for(1ms);
        }));
        EXPECT_TRUE(p->has_realtime_handler());
        ASSERT_TRUE(test::eventually([&] { return calls > 5; }));
        p->_enqueue_write_job(t.job(4));
        std::this_thread::sleep_for(100ms);
        // Job 4 is queued but must wait as long as the handler is stored, so the trace still has
        // the three entries from before.
        EXPECT_EQ(t.get().size(), 3u);
        p->_store_write_handler(nullptr);
        EXPECT_FALSE(p->has_realtime_handler());
        ASSERT_TRUE(test::eventually([&] { return t.get().size() == 4; }));

        // stop with jobs queued behind a slow one and no handler: all run first.
        p->_enqueue_write_job([] { std::this_thread::sleep_for(200ms); });
        p->_enqueue_write_job(t.job(5));
        p->_enqueue_write_job(t.job(6));
        p->stop();
        // Compared at once, without polling: stop returns only after the queue has been worked
        // off. The slow job in front makes sure that 5 and 6 are still queued when stop is called.
        EXPECT_EQ(t.get(), (std::vector<int>{1, 2, 3, 4, 5, 6}));

        // stop while a handler is stored: queued jobs stay queued.
        p->_store_write_handler(std::make_shared<Producer::WriteHandler>(
            [](ProducerMessagingFacade &) { std::this_thread::sleep_for(1ms); }));
        // The handler was stored while the endpoint was stopped and takes effect with this start,
        // so job 7 never gets its turn and the trace stays at six entries.
        ASSERT_TRUE(p->start());
        p->_enqueue_write_job(t.job(7));
        std::this_thread::sleep_for(50ms);
        p->stop();
        EXPECT_EQ(t.get().size(), 6u);
    });
}

TEST(ProducerWriteThread, WithoutABlockNoWriteThreadRunsJobs) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        auto p = Producer::create(m.messenger, test::options_for(test::unique_channel("nb")));
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(p->has_shm());
        EXPECT_EQ(p->shm(), nullptr);
        EXPECT_FALSE(p->_has_shm());
        Trace t;
        // Queueing is accepted without a data block, but no thread exists that would run the job,
        // neither after start nor during stop.
        p->_enqueue_write_job(t.job(1));
        ASSERT_TRUE(p->start());
        std::this_thread::sleep_for(200ms);
        p->stop();
        EXPECT_TRUE(t.get().empty());
    });
}

TEST(ProducerWriteThread, FacadeReachesTheEndpoint) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        std::vector<std::byte> buf;
        const bool got = test::eventually([&] { return c.handle.recv(buf, 50); }, 10s, 1ms);
        c.tell(got ? std::string(reinterpret_cast<const char *>(buf.data()), buf.size()) : "none");
    });
    test::run_producer_scenario([&](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        auto p = Producer::create(m.messenger, with_block("fa"));
        ASSERT_TRUE(p.has_value());
        consumer.connect(broker, p->channel_name());
        ASSERT_TRUE(p->start());
        const ProducerMessagingFacade f = p->_messaging_facade();
        // The facade is a set of plain functions that each take its ctx, and every one must answer
        // as the producer itself does. The list of consumers is empty because this consumer never
        // sends a HELLO.
        EXPECT_EQ(f.shm_fn(f.ctx), p->shm());
        EXPECT_TRUE(f.connected_consumers_fn(f.ctx).empty());
        EXPECT_EQ(f.messenger_fn(f.ctx), &m.messenger);
        EXPECT_EQ(f.channel_name_fn(f.ctx), p->channel_name());
        EXPECT_FALSE(f.is_stopping_fn(f.ctx));
        EXPECT_TRUE(f.send_to_fn(f.ctx, "anyone", "q", 1)); // queued while running
        // The facade stays valid when the handle moves: the state does not.
        Producer moved = std::move(*p);
        std::atomic<bool> stop{false};
        // Repeats the broadcast because a subscriber that has just connected can miss the early
        // ones. The calls go through the facade alone, after the producer handle has been moved
        // from.
        std::thread sender([&] {
            while (!stop) {
                f.broadcast_fn(f.ctx, "via-facade", 10);
                std::this_thread::sleep_for(20ms);
            }
        });
        const std::string got = consumer.wait();
        stop = true;
        sender.join();
        // The "q" queued above may reach the consumer ahead of the first broadcast, depending on
        // when it connects, so both texts are right.
        EXPECT_TRUE(got == "via-facade" || got == "q") << got;
        // Stopping through the new handle has to be visible through the facade made from the old
        // one, since both refer to the same state.
        moved.stop();
        EXPECT_TRUE(f.is_stopping_fn(f.ctx));
    });
    EXPECT_TRUE(consumer.finished_ok());
}

TEST(ProducerNotices, ReachTheFourCallbacksAndNoneAfterClose) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("nt"));
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        // Atomic because the hooks run on the messenger's worker while the test thread polls the
        // counts.
        std::atomic<int> closing{0}, force{0}, died{0}, error{0};
        p->on_channel_closing([&] { ++closing; });
        p->on_force_shutdown([&] { ++force; });
        p->on_consumer_died([&](uint64_t, const std::string &) { ++died; });
        p->on_channel_error([&](const std::string &event, const nlohmann::json &) {
            if (event == "custom") ++error;
        });
        auto push_all = [&] {
            broker.push("CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify(o.channel_name, "r"));
            broker.push("FORCE_SHUTDOWN", proto::make_force_shutdown(o.channel_name));
            broker.push("CONSUMER_DIED_NOTIFY", proto::make_consumer_died_notify(o.channel_name, 42, "h"));
            broker.push("CHANNEL_EVENT_NOTIFY", proto::make_channel_event_notify(o.channel_name, "custom", "u"));
        };
        push_all();
        ASSERT_TRUE(test::eventually([&] { return closing == 1 && force == 1 && died == 1 && error == 1; }));
        p->close();
        push_all();
        // Allows time for late delivery. Each count must still be 1, so a single notice reaching a
        // hook after close would make it 2 and fail the test.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(closing == 1 && force == 1 && died == 1 && error == 1);
    });
}

// The owner destroys the endpoint while the messenger's worker is inside one
// of its hooks: the hook finishes on state that is still alive.
TEST(ProducerNotices, DestroyWhileAHookRuns) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("d3"));
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        std::promise<void> entered;
        std::atomic<bool> finished{false};
        // Signals that the hook has been entered and then stays inside for 300 ms, which gives the
        // owner time to destroy the endpoint meanwhile.
        p->on_channel_closing([&] {
            entered.set_value();
            std::this_thread::sleep_for(300ms);
            finished = true;
        });
        broker.push("CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify(o.channel_name, "r"));
        // Without this wait the reset could come before the notice, the hook would never run and
        // the case would not be tested.
        entered.get_future().wait();
        p.reset(); // closes and drops the owner's reference
        ASSERT_TRUE(test::eventually([&] { return finished.load(); }));
        // Another notice for the channel finds no hook.
        broker.push("FORCE_SHUTDOWN", proto::make_force_shutdown(o.channel_name));
        std::this_thread::sleep_for(200ms);
    });
}

TEST(ProducerCallbacks, AThrowingCallbackIsLoggedAndTheEndpointGoesOn) {
    for (const bool threaded : {true, false}) {
        ConsumerProcess consumer([](const ConsumerPeer &c) {
            EXPECT_TRUE(c.ctrl("CTRL", "first"));
            EXPECT_TRUE(c.ctrl("CTRL", "second"));
            EXPECT_EQ(c.wait(), "done");
        });
        test::run_producer_scenario([&](const ScenarioLog &log) {
            ChannelBroker broker;
            ConnectedMessenger m(broker);
            auto p = Producer::create(m.messenger, test::options_for(test::unique_channel("thr")));
            ASSERT_TRUE(p.has_value());
            std::atomic<int> calls{0};
            // The first message throws a standard exception and the second a plain int. The log
            // must show the text of the one and "unknown exception" for the other, so both kinds
            // have to be caught.
            p->on_consumer_message([&](const std::string &, std::span<const std::byte>) {
                if (++calls == 1) throw std::runtime_error("boom");
                throw 7;
            });
            ASSERT_TRUE(threaded ? p->start() : p->start_embedded());
            consumer.connect(broker, p->channel_name());
            // Reaching a count of 2 proves that the first exception did not stop the delivery of
            // the next message, in either way of running.
            ASSERT_TRUE(test::eventually([&] {
                if (!threaded) p->handle_peer_events_nowait();
                return calls == 2;
            }));
            EXPECT_TRUE(log.has("[hub::Producer] callback threw: boom"));
            EXPECT_TRUE(log.has("[hub::Producer] callback threw: unknown exception"));
            EXPECT_TRUE(p->is_running());
            consumer.tell("done");
        });
        EXPECT_TRUE(consumer.finished_ok());
    }
}

// Two owners' threads closing one endpoint with a data block at once: the
// shut-down, the withdrawal and the removal of the block run once.
TEST(ProducerClose, TwoClosesAtOnceWithADataBlock) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            const ProducerOptions o = with_block("cc");
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p && p->start());
            // Keeps the write thread busy for a moment, so that the closes can meet a running job.
            p->_enqueue_write_job([] { std::this_thread::sleep_for(5ms); });
            std::promise<void> go;
            // A common gate: both threads wait on it and are released together by go, which makes
            // their close calls overlap as far as possible.
            std::shared_future<void> ready = go.get_future().share();
            std::thread t1([&] {
                ready.wait();
                p->close();
            });
            std::thread t2([&] {
                ready.wait();
                p->close();
            });
            go.set_value();
            t1.join();
            t2.join();
            EXPECT_FALSE(p->is_valid());
            EXPECT_EQ(p->shm(), nullptr);
            EXPECT_FALSE(test::shm_exists(o.channel_name));
            // One more withdrawal is expected per round, so after the third round the broker must
            // have seen 3.
            ASSERT_TRUE(broker.broker.wait_for("DEREG_REQ", static_cast<size_t>(round) + 1, 5s));
        }
        std::this_thread::sleep_for(200ms);
        // Ten close calls in five rounds must give exactly 5 withdrawals. The pause before lets a
        // surplus one arrive and be counted.
        EXPECT_EQ(broker.count("DEREG_REQ"), 5u);
    });
}

// A write job closing its own endpoint leaves the data block (the job may be
// using it) to the owner: the channel stays claimed until the owner's close,
// so a new producer cannot make its block under the old one.
TEST(ProducerClose, ClosedFromAWriteJobTheChannelIsFreedByTheOwnersClose) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        const ProducerOptions o = with_block("cj");
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p && p->start());
        std::atomic<bool> closed{false};
        // Here close runs on the write thread itself. The flag is set only after it has returned,
        // so the wait below also shows that the job does not deadlock on its own thread.
        p->_enqueue_write_job([&] {
            p->close();
            closed = true;
        });
        ASSERT_TRUE(test::eventually([&] { return closed.load(); }));
        ASSERT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
        // The broker has already been told of the withdrawal, yet the name is still claimed in
        // this process, so a second create must fail and the block must still exist.
        EXPECT_FALSE(Producer::create(m.messenger, o).has_value());
        EXPECT_TRUE(test::shm_exists(o.channel_name));
        // The owner's close completes what the job's close left over. It removes the block and
        // frees the channel, so the create that follows succeeds under the same name.
        p->close();
        EXPECT_FALSE(test::shm_exists(o.channel_name));
        auto again = Producer::create(m.messenger, o);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(test::shm_exists(o.channel_name));
    });
}

// Owner calls from several threads at once: each returns, none hangs.
TEST(ProducerLifeCycle, StartStopAndCloseFromSeveralThreadsAtOnce) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        // A data block is used so that the write thread, too, is started and stopped during the
        // race.
        auto p = Producer::create(m.messenger, with_block("ra"));
        ASSERT_TRUE(p.has_value());
        test::race_owner_calls(*p, 20);
    });
}

} // namespace
