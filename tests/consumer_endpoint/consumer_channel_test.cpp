// hub::Consumer with the producer endpoint and the broker double: the data
// paths of every pattern, the data block and the ZeroMQ item queue, broker
// notices and the managed consumer. Both endpoints run in one scenario
// process here, each with its own messenger; the cross-process cases are in
// consumer_process_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "support/consumer_fixture.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/managed_consumer.hpp"
#include "hub/zmq_queue.hpp"
#include "utils/lifecycle.hpp"
#include "utils/platform.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelPattern;
using quorvane::hub::Consumer;
using quorvane::hub::Messenger;
using quorvane::hub::Producer;
namespace test = quorvane::test;
namespace proto = quorvane::hub::protocol;
using test::ChannelRegistryDouble;
using test::ScenarioLog;

// Runs a producer and a consumer endpoint against a broker double and checks what passes between
// them. The channel tests mostly create the producer on one messenger, connect the consumer on the
// other by channel name, then drive records or broker notices and poll for what the callbacks
// recorded. The broker is declared before the messengers, so it is destroyed after them, and
// endpoints made after this object go before all three. The later tests start and stop the
// consumer through ManagedConsumer, whose static callbacks find their object by module name.
struct TwoEnds {
    ChannelRegistryDouble broker;
    Messenger producer_side;
    Messenger consumer_side;
    TwoEnds() {
        EXPECT_TRUE(producer_side.connect(broker.endpoint()));
        EXPECT_TRUE(consumer_side.connect(broker.endpoint()));
    }
};

// Builds the string from pointer and length, so a zero byte does not cut it short, and the copy
// stays valid after the callback's span has gone.
std::string text_of(std::span<const std::byte> p) { return {reinterpret_cast<const char *>(p.data()), p.size()}; }

// The three patterns share one scenario and differ in the send: Bidir addresses a single consumer
// by the identity reported when it joined, the other two use send() without an address.
TEST(ConsumerChannel, EveryPatternCarriesData) {
    for (const auto pattern : {ChannelPattern::PubSub, ChannelPattern::Pipeline, ChannelPattern::Bidir}) {
        test::run_endpoint_scenario([pattern](const ScenarioLog &) {
            // Declared before the endpoints: their threads use it until they close.
            std::mutex mu;
            std::vector<std::string> got;
            std::atomic<int> joined{0};
            std::string identity;
            TwoEnds e;
            const auto name = test::unique_channel("cc");
            auto po = test::producer_options(name);
            po.pattern = pattern;
            auto p = Producer::create(e.producer_side, po);
            ASSERT_TRUE(p.has_value());
            // The identity is stored under the lock before the counter rises, so once joined reads
            // 1 there is an identity to send to.
            p->on_consumer_joined([&](const std::string &id) {
                std::lock_guard lk(mu);
                identity = id;
                ++joined;
            });
            ASSERT_TRUE(p->start());
            auto c = Consumer::connect(e.consumer_side, test::consumer_options(name));
            ASSERT_TRUE(c.has_value());
            c->on_zmq_data([&](std::span<const std::byte> b) {
                std::lock_guard lk(mu);
                got.push_back(text_of(b));
            });
            ASSERT_TRUE(c->start());
            ASSERT_TRUE(test::eventually([&] { return joined.load() == 1; }));
            // Takes the mutex itself; calling it with mu already held would deadlock.
            const auto received = [&] {
                std::lock_guard lk(mu);
                return got.size();
            };
            // PubSub: repeat until the subscription has arrived at the XPUB.
            ASSERT_TRUE(test::eventually([&] {
                if (pattern == ChannelPattern::Bidir) {
                    std::string id;
                    {
                        // The identity is copied in its own block so that the mutex is free again
                        // before send_to and the sleep; the data callback needs the same mutex.
                        std::lock_guard lk(mu);
                        id = identity;
                    }
                    p->send_to(id, "rec", 3);
                } else {
                    p->send("rec", 3);
                }
                std::this_thread::sleep_for(20ms);
                return received() > 0;
            }));
            // Closed before the mutex is taken: the data callback locks mu, and a close that waits
            // for that callback while this thread holds mu would never end.
            c->close();
            std::lock_guard lk(mu);
            // The repeated sends may have delivered several copies, so the first record is checked
            // and not the count.
            EXPECT_EQ(got.front(), "rec") << static_cast<int>(pattern);
        });
    }
}

// The producer writes the ids 1 to 200 and a handler on the consumer's read thread collects them,
// so a lost, repeated or reordered record shows up as a wrong value at its index.
TEST(ConsumerChannel, SharedMemoryRecordsArriveInOrderThroughTheFacade) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        TwoEnds e;
        const auto name = test::unique_channel("cs");
        auto po = test::producer_options(name);
        po.has_shm = true;
        po.shm_config = test::small_block(0x5eC7);
        auto p = Producer::create(e.producer_side, po);
        ASSERT_TRUE(p.has_value());
        auto co = test::consumer_options(name);
        // Must equal the secret given to small_block above; with another value connect still
        // succeeds, but without the block.
        co.shared_secret = 0x5eC7;
        auto c = Consumer::connect(e.consumer_side, co);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->has_shm());
        ASSERT_TRUE(c->_has_shm());
        constexpr uint64_t kRecords = 200;
        std::mutex mu;
        std::vector<uint64_t> ids;
        auto handler = std::make_shared<Consumer::ReadHandler>([&](quorvane::hub::ConsumerMessagingFacade &f) {
            auto *block = f.shm_fn(f.ctx);
            auto slot = block->acquire_consume_slot(50);
            // No slot within the short wait is normal. Returning gives the thread back to the
            // consumer, which calls the handler again.
            if (!slot) return;
            uint64_t id = 0;
            slot->read(&id, sizeof(id));
            // The id has been copied out, so the slot goes back before the mutex is taken and is
            // not held while waiting for the test thread.
            block->release_consume_slot(*slot);
            std::lock_guard lk(mu);
            ids.push_back(id);
        });
        ASSERT_TRUE(c->start());
        c->_store_read_handler(handler);
        EXPECT_TRUE(c->has_realtime_handler());
        for (uint64_t id = 1; id <= kRecords; ++id) {
            // Allows a scaled 5000 ms for a writable slot, so a loaded machine slows the loop down
            // instead of failing it.
            auto slot = p->shm()->acquire_write_slot(test::scaled_ms(5000));
            ASSERT_TRUE(slot);
            std::memcpy(slot->buffer_span().data(), &id, sizeof(id));
            // The commit states how many bytes of the slot are valid, here the 8 of the id, and
            // comes before the slot is released.
            slot->commit(sizeof(id));
            p->shm()->release_write_slot(*slot);
        }
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lk(mu);
            return ids.size() >= kRecords;
        }));
        // mu and ids were declared after the consumer and are destroyed before it, so the
        // handler's use of them has to end here.
        c->close();
        std::lock_guard lk(mu);
        // The wait above guarantees at least 200 entries, so the index stays in range; id 1
        // belongs at index 0.
        for (uint64_t i = 0; i < kRecords; ++i) ASSERT_EQ(ids[i], i + 1);
    });
}

// A fork() child of a reading process has none of its consumer's threads:
// the consumer destroyed there (as exit() destroys a static one) leaves the
// parent's threads and sockets alone, the child ends normally and the
// parent reads on.
TEST(ConsumerChannel, DestroyedInAForkChildLeavesTheParentReading) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "fork() after threads under ThreadSanitizer";
#endif
    test::run_endpoint_scenario([](const ScenarioLog &) {
        TwoEnds e;
        const auto name = test::unique_channel("cf");
        auto po = test::producer_options(name);
        po.has_shm = true;
        po.shm_config = test::small_block(0x5eC8);
        auto p = Producer::create(e.producer_side, po);
        ASSERT_TRUE(p.has_value());
        auto co = test::consumer_options(name);
        co.shared_secret = 0x5eC8;
        auto c = Consumer::connect(e.consumer_side, co);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->has_shm());
        std::atomic<uint64_t> last{0};
        auto handler = std::make_shared<Consumer::ReadHandler>([&](quorvane::hub::ConsumerMessagingFacade &f) {
            auto *block = f.shm_fn(f.ctx);
            auto slot = block->acquire_consume_slot(50);
            if (!slot) return;
            uint64_t id = 0;
            slot->read(&id, sizeof(id));
            block->release_consume_slot(*slot);
            // Stored after the release, so when the test sees an id its slot has already been
            // given back.
            last = id;
        });
        ASSERT_TRUE(c->start());
        c->_store_read_handler(handler);
        // An ASSERT inside this lambda leaves only the lambda. A failed write is then followed by
        // the wait for its id, which fails as well.
        const auto write = [&](uint64_t id) {
            auto slot = p->shm()->acquire_write_slot(test::scaled_ms(5000));
            ASSERT_TRUE(slot);
            std::memcpy(slot->buffer_span().data(), &id, sizeof(id));
            slot->commit(sizeof(id));
            p->shm()->release_write_slot(*slot);
        };
        write(1);
        // Waiting for the first record makes sure that the read thread is at work when the process
        // forks.
        ASSERT_TRUE(test::eventually([&] { return last.load() == 1; }));
        const pid_t child = fork();
        if (child == 0) {
            // fork() copies only the calling thread. The destructor therefore meets thread objects
            // whose threads do not exist here, and joining one of them would hang.
            c.reset();
            // _exit skips exit handlers, static destructors and the flushing of stdio buffers, so
            // the child does not run the test program's own shut-down.
            _exit(0);
        }
        // The wait is limited to a scaled 10 seconds, so that a child stuck in the destructor
        // becomes a failure and not an endless test.
        const test::ChildResult r = test::wait_child_for(child, std::chrono::milliseconds(test::scaled_ms(10000)));
        EXPECT_FALSE(r.signaled) << "the child died of a signal";
        EXPECT_EQ(r.exit_code, 0);
        // After the fork the child has its own copy of last, so only the parent's read thread can
        // bring the value seen here to 2.
        write(2);
        EXPECT_TRUE(test::eventually([&] { return last.load() == 2; })) << "the parent no longer reads";
        c->close();
    });
}

// Handler stored after start runs at once; null makes the thread wait; a
// throwing handler is called again and again.
TEST(ConsumerChannel, ReadHandlerLifecycle) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        TwoEnds e;
        const auto name = test::unique_channel("cs");
        auto po = test::producer_options(name);
        po.has_shm = true;
        po.shm_config = test::small_block(7);
        auto p = Producer::create(e.producer_side, po);
        ASSERT_TRUE(p.has_value());
        auto co = test::consumer_options(name);
        co.shared_secret = 7;
        auto c = Consumer::connect(e.consumer_side, co);
        ASSERT_TRUE(c.has_value() && c->has_shm());
        ASSERT_TRUE(c->start());
        std::atomic<int> calls{0};
        std::atomic<bool> withdrawn{false};
        std::atomic<int> calls_after{0};
        // The short sleep keeps the constantly failing handler from spinning. calls_after counts
        // just those calls that find the withdrawn flag already set.
        c->_store_read_handler(std::make_shared<Consumer::ReadHandler>([&](quorvane::hub::ConsumerMessagingFacade &) {
            ++calls;
            if (withdrawn.load()) ++calls_after;
            std::this_thread::sleep_for(1ms);
            throw std::runtime_error("every time");
        }));
        // Five calls, each ending in an exception, show that a throw does not end the read thread.
        EXPECT_TRUE(test::eventually([&] { return calls.load() >= 5; }));
        c->_store_read_handler(nullptr);
        // Set after the null store: a call that sees the flag can only come from a handler picked
        // up before the withdrawal, which is why one late call is allowed and two are not.
        withdrawn = true;
        EXPECT_FALSE(c->has_realtime_handler());
        // The thread may have taken the handler just before it was withdrawn
        // and call it once more, however late; then it waits.
        std::this_thread::sleep_for(250ms);
        EXPECT_LE(calls_after.load(), 1);
        c->stop(); // the waiting thread notices the stop
        // The counters were declared after the consumer and are destroyed before it, so the thread
        // that uses them must be finished by now.
        c->close();
    });
}

// The block's secret is 42. With 0 the consumer asks for no block, so there is neither a warning
// nor a refusal; with 99 it tries, is refused and logs it. Connecting succeeds in both cases,
// since the block is optional.
TEST(ConsumerChannel, SecretZeroOrWrongLeavesTheBlockOut) {
    struct Case {
        uint64_t secret;
        bool warned;
        quorvane::hub::ConsumerAttachRefusal refusal;
    };
    using quorvane::hub::ConsumerAttachRefusal;
    for (const Case k :
         {Case{0, false, ConsumerAttachRefusal::None}, Case{99, true, ConsumerAttachRefusal::NotAccepted}}) {
        test::run_endpoint_scenario([k](const ScenarioLog &log) {
            TwoEnds e;
            const auto name = test::unique_channel("cs");
            auto po = test::producer_options(name);
            po.has_shm = true;
            po.shm_config = test::small_block(42);
            auto p = Producer::create(e.producer_side, po);
            ASSERT_TRUE(p.has_value());
            auto co = test::consumer_options(name);
            co.shared_secret = k.secret;
            auto c = Consumer::connect(e.consumer_side, co);
            ASSERT_TRUE(c.has_value());
            EXPECT_FALSE(c->has_shm());
            EXPECT_EQ(c->shm(), nullptr);
            EXPECT_EQ(c->shm_refusal(), k.refusal);
            // Comparing with the flag checks both directions: the line must be in the log for 99
            // and absent for 0.
            EXPECT_EQ(log.has("[consumer] data block attach failed for '" + name + "': "), k.warned);
        });
    }
}

TEST(ConsumerChannel, ASegmentMadeLaterIsAttached) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        TwoEnds e;
        const auto name = test::unique_channel("cs");
        // A producer without a block whose discovery says it has one: the
        // segment comes 200 ms after connect began.
        auto p = Producer::create(e.producer_side, test::producer_options(name));
        ASSERT_TRUE(p.has_value());
        // From here on the discovery reply names a segment that does not exist yet, which makes
        // connect look for it.
        e.broker.edit_discovery([&](proto::DiscoveryReply &r) {
            r.has_shared_memory = true;
            r.shm_name = name;
        });
        // Owned outside the thread so that the segment lives on when the maker ends. The maker
        // writes it and the test touches it only after the join.
        std::unique_ptr<quorvane::hub::DataBlockProducer> block;
        std::thread maker([&] {
            std::this_thread::sleep_for(200ms);
            // The segment's name has to match the one in the edited reply, and its secret 5 the
            // consumer's shared_secret.
            block = quorvane::hub::create_datablock_producer_impl(name, quorvane::hub::DataBlockPolicy::RingBuffer,
                                                                  test::small_block(5), nullptr, nullptr);
        });
        auto co = test::consumer_options(name);
        co.shared_secret = 5;
        // However late the maker runs, the consumer waits for the segment.
        co.timeout_ms = static_cast<int>(test::scaled(60s).count());
        auto c = Consumer::connect(e.consumer_side, co);
        // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread
        // that is still joinable terminates the process.
        maker.join();
        ASSERT_TRUE(c.has_value());
        EXPECT_TRUE(c->has_shm());
        // Attempts made before the segment appeared must not be logged as a failed attach.
        EXPECT_FALSE(log.has("data block attach failed"));
        c->close();
        // The consumer has let go of the segment by the time its owner is destroyed.
        block.reset();
    });
}

TEST(ConsumerChannel, ZmqItemQueueCarriesTaggedItems) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        TwoEnds e;
        quorvane::test::TempDir dir;
        const auto name = test::unique_channel("cz");
        // One uint64 field makes an item of 8 bytes, which is what the loops below copy in and
        // out.
        const std::vector<quorvane::hub::ZmqSchemaField> schema = {{"uint64", 1, 0}};
        auto po = test::producer_options(name);
        po.data_transport = "zmq";
        // A socket file in the test's own directory cannot collide with a port or with another
        // run.
        po.zmq_node_endpoint = "ipc://" + (dir / "items").string();
        po.zmq_schema = schema;
        auto p = Producer::create(e.producer_side, po);
        ASSERT_TRUE(p.has_value());
        auto co = test::consumer_options(name);
        co.zmq_schema = schema;
        auto c = Consumer::connect(e.consumer_side, co);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->data_transport(), "zmq");
        // The consumer's options hold no endpoint, so this value must have come through the
        // broker's discovery reply.
        EXPECT_EQ(c->zmq_node_endpoint(), po.zmq_node_endpoint);
        ASSERT_NE(c->queue(), nullptr);
        EXPECT_TRUE(log.has("[consumer] ZMQ PULL socket connected to '" + po.zmq_node_endpoint + "'"));
        auto *writer = p->queue();
        ASSERT_NE(writer, nullptr);
        for (uint64_t id = 1; id <= 3; ++id) {
            void *slot = writer->write_acquire(test::scaled(1000ms));
            ASSERT_NE(slot, nullptr);
            // The slot is filled between acquire and commit; the commit hands the item over, and
            // the pointer must not be used after it.
            std::memcpy(slot, &id, sizeof(id));
            writer->write_commit();
        }
        // Items are read before start() is called: connect alone already leaves the queue running.
        for (uint64_t id = 1; id <= 3; ++id) {
            const void *item = c->queue()->read_acquire(test::scaled(5000ms));
            ASSERT_NE(item, nullptr);
            uint64_t got = 0;
            // Copied out before read_release gives the item up; memcpy also makes no demand on the
            // alignment of the untyped pointer.
            std::memcpy(&got, item, sizeof(got));
            EXPECT_EQ(got, id);
            c->queue()->read_release();
        }
        ASSERT_TRUE(c->start());
        c->stop();
        // stop() gives up the queue, so a queue pointer kept from before must not be used
        // afterwards.
        EXPECT_EQ(c->queue(), nullptr);
    });
}

// Connect fails after the consumer has already registered and joined, so everything done up to
// then must be taken back: the broker's registration, the producer's entry and the messenger's
// hook.
TEST(ConsumerChannel, ZmqTransportWithEmptyEndpointFromTheBrokerIsUndone) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        TwoEnds e;
        quorvane::test::TempDir dir;
        const auto name = test::unique_channel("cz");
        auto po = test::producer_options(name);
        po.data_transport = "zmq";
        po.zmq_node_endpoint = "ipc://" + (dir / "items").string();
        po.zmq_schema = {{"uint64", 1, 0}};
        auto p = Producer::create(e.producer_side, po);
        ASSERT_TRUE(p.has_value());
        std::atomic<int> left{0};
        p->on_consumer_left([&](const std::string &) { ++left; });
        ASSERT_TRUE(p->start());
        // Only the endpoint is emptied. The transport still reads "zmq", and the two contradict
        // each other.
        e.broker.edit_discovery([](proto::DiscoveryReply &r) { r.zmq_node_endpoint.clear(); });
        std::atomic<int> closing{0};
        // Connecting replaces this hook with the endpoint's own, and undoing the connection
        // removes that one, so the notice pushed later should reach neither.
        e.consumer_side.on_channel_closing(name, [&] { ++closing; });
        auto c = Consumer::connect(e.consumer_side, test::consumer_options(name));
        EXPECT_FALSE(c.has_value());
        EXPECT_TRUE(log.has("[consumer] data_transport='zmq' but zmq_node_endpoint from broker is empty"));
        EXPECT_TRUE(e.broker.wait_for("CONSUMER_DEREG_REQ", 1, 5s, name));
        EXPECT_TRUE(test::eventually([&] { return left.load() == 1; }));
        EXPECT_TRUE(p->connected_consumers().empty());
        // The failed endpoint's hook is gone (it had replaced this one).
        e.broker.push_to_consumer(name, quorvane::platform::get_pid(), "CHANNEL_CLOSING_NOTIFY",
                                  proto::make_channel_closing_notify(name, "test"));
        // That nothing happens cannot be polled for; the fixed pause gives a hook left behind the
        // time to fire.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(closing.load(), 0);
        // Clears the channel's hook while the counter captured by reference still exists; the
        // messenger outlives it.
        e.consumer_side.on_channel_closing(name, std::function<void()>());
        p->close();
    });
}

TEST(ConsumerChannel, BrokerNoticesReachTheCallbacksUntilClose) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        TwoEnds e;
        const auto name = test::unique_channel("cn");
        auto p = Producer::create(e.producer_side, test::producer_options(name));
        ASSERT_TRUE(p.has_value());
        auto c = Consumer::connect(e.consumer_side, test::consumer_options(name));
        ASSERT_TRUE(c.has_value());
        std::mutex mu;
        std::vector<std::string> seen;
        // The callbacks may run on a messenger thread while the test reads the list, so the entry
        // is added under the lock.
        const auto note = [&](const std::string &what) {
            std::lock_guard lk(mu);
            seen.push_back(what);
        };
        c->on_channel_closing([&] { note("closing"); });
        c->on_force_shutdown([&] { note("shutdown"); });
        // Serves two kinds of notice, so three callbacks yield four entries: the schema error
        // arrives as "schema_mismatch_attempt", the channel event under its own name "custom".
        c->on_channel_error([&](const std::string &event, const nlohmann::json &) { note("error:" + event); });
        // The broker double addresses a consumer by channel and process id. Both endpoints live in
        // this process, so its own id is the right one.
        const uint64_t me = quorvane::platform::get_pid();
        const auto push_all = [&] {
            e.broker.push_to_consumer(name, me, "CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify(name, "t"));
            e.broker.push_to_consumer(name, me, "FORCE_SHUTDOWN", proto::make_force_shutdown(name));
            e.broker.push_to_consumer(name, me, "CHANNEL_ERROR_NOTIFY",
                                      proto::make_channel_error_notify(name, "aa", "bb", 1));
            e.broker.push_to_consumer(name, me, "CHANNEL_EVENT_NOTIFY",
                                      proto::make_channel_event_notify(name, "custom", "sender"));
        };
        push_all();
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lk(mu);
            return seen.size() == 4;
        }));
        c->close();
        // After FORCE_SHUTDOWN the broker holds no registration to withdraw.
        EXPECT_TRUE(log.wait_for("Messenger: deregister_consumer('" + name +
                                     "') not sent — the broker has already dropped the registration.",
                                 5s));
        EXPECT_EQ(e.broker.count("CONSUMER_DEREG_REQ", name), 0u);
        // The same four notices again: if a callback outlived close(), the list would grow beyond
        // 4.
        push_all();
        std::this_thread::sleep_for(300ms);
        std::lock_guard lk(mu);
        EXPECT_EQ(seen.size(), 4u);
        // The entries must also keep the order in which the broker pushed the notices.
        EXPECT_EQ(seen[0], "closing");
        EXPECT_EQ(seen[1], "shutdown");
        EXPECT_EQ(seen[2], "error:schema_mismatch_attempt");
        EXPECT_EQ(seen[3], "error:custom");
    });
}

// The broker drops the consumer's registration (FORCE_SHUTDOWN) while the
// consumer says HELLO to a producer whose control port never greets: connect
// fails, or hands out a consumer whose force-shutdown callback runs once set;
// never one that reads on unregistered without a word.
TEST(ConsumerChannel, ForceShutdownWhileConnectingIsNotLost) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        TwoEnds e;
        const auto name = test::unique_channel("cf");
        auto p = Producer::create(e.producer_side, test::producer_options(name));
        ASSERT_TRUE(p.has_value());
        const test::TakenPort mute; // HELLO to it waits
        // The consumer dials the silent port in place of the real producer, which holds connect in
        // its greeting long enough for the notice to arrive.
        e.broker.edit_discovery([ctrl = mute.endpoint()](proto::DiscoveryReply &r) { r.zmq_ctrl_endpoint = ctrl; });

        const uint64_t me = quorvane::platform::get_pid();
        // Waits until the broker lists the consumer, because a notice can only be addressed to a
        // registered one; by then connect is still running on the test thread.
        std::thread dropper([&] {
            if (test::eventually([&] { return !e.broker.consumers(name).empty(); }, 20s))
                e.broker.push_to_consumer(name, me, "FORCE_SHUTDOWN", proto::make_force_shutdown(name));
        });
        auto co = test::consumer_options(name);
        co.timeout_ms = static_cast<int>(test::scaled(10s).count());
        auto c = Consumer::connect(e.consumer_side, co);
        dropper.join();
        // Timing decides which outcome occurs, and both are accepted. In the first the notice came
        // before any callback was set, so setting one must still deliver it.
        if (c) {
            std::atomic<int> told{0};
            c->on_force_shutdown([&] { ++told; });
            EXPECT_TRUE(test::eventually([&] { return told.load() == 1; }, 5s));
            // Ends the callback's use of the counter, which goes out of scope with this branch.
            c->close();
        } else {
            EXPECT_TRUE(log.has("[consumer] connection to '" + name +
                                "' failed: the broker dropped the channel (FORCE_SHUTDOWN) while it was being "
                                "connected"))
                << log.text();
        }
        p->close();
    });
}

// The channel closes (the producer's heartbeats stopped) while the consumer
// says HELLO to that producer's silent control port; then a new producer
// takes the channel over, the broker names it, and connect returns. The
// owner, whose callback is set only then, hears that the channel closed, and
// once, though the consumer also finds its producer replaced.
TEST(ConsumerChannel, ChannelClosingWhileConnectingIsToldOnceTheCallbackIsSet) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        TwoEnds e;
        const auto name = test::unique_channel("cc");
        auto p = Producer::create(e.producer_side, test::producer_options(name));
        ASSERT_TRUE(p.has_value());
        const test::TakenPort mute; // HELLO to it waits
        const test::TakenPort replacement;
        e.broker.edit_discovery([ctrl = mute.endpoint()](proto::DiscoveryReply &r) { r.zmq_ctrl_endpoint = ctrl; });

        const uint64_t me = quorvane::platform::get_pid();
        std::thread closer([&] {
            // Asked again while HELLO waits: the consumer's hooks are set.
            if (!e.broker.wait_for("DISC_REQ", 2, 20s, name)) return;
            // Pushed before the reply is edited, so the closing concerns the producer that the
            // consumer is still greeting, not its successor.
            e.broker.push_to_consumer(name, me, "CHANNEL_CLOSING_NOTIFY",
                                      proto::make_channel_closing_notify(name, "heartbeat_timeout"));
            // Another producer: another control port and key.
            e.broker.edit_discovery([ctrl = replacement.endpoint()](proto::DiscoveryReply &r) {
                r.zmq_ctrl_endpoint = ctrl;
                // Makes the key differ whatever it began with: a leading 'a' becomes 'b', and
                // another character becomes 'a'. An empty key stays empty.
                if (!r.zmq_pubkey.empty()) r.zmq_pubkey[0] = r.zmq_pubkey[0] == 'a' ? 'b' : 'a';
            });
        });
        auto co = test::consumer_options(name);
        co.timeout_ms = static_cast<int>(test::scaled(20s).count());
        auto c = Consumer::connect(e.consumer_side, co);
        closer.join();
        ASSERT_TRUE(c.has_value()) << log.text();
        // Proves that the notice arrived before a callback existed, so the count below can only
        // come from a remembered closing.
        ASSERT_TRUE(log.has("Messenger: CHANNEL_CLOSING_NOTIFY for '" + name + "'")) << log.text();
        std::atomic<int> told{0};
        c->on_channel_closing([&] { ++told; });
        // Checked without waiting: setting the callback must itself deliver the remembered closing
        // before it returns.
        EXPECT_EQ(told.load(), 1);
        ASSERT_TRUE(c->start());
        // The link check finds the replaced producer too (within a second).
        std::this_thread::sleep_for(test::scaled(1500ms));
        // The replaced producer is a second reason to report a closed channel, and the count must
        // stay at 1 all the same.
        EXPECT_EQ(told.load(), 1);
        c->close();
        p->close();
    });
}

// Takes one consumer through the lifecycle manager: registered, moved, loaded and unloaded, with
// the broker's requests as proof that it really connected and left.
TEST(ManagedConsumer, ConnectsAndStartsAsAModule) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        TwoEnds e;
        const auto name = test::unique_channel("mc");
        auto p = Producer::create(e.producer_side, test::producer_options(name));
        ASSERT_TRUE(p.has_value());
        quorvane::hub::ManagedConsumer other(e.consumer_side, test::consumer_options(name));
        EXPECT_EQ(other.module_name(), "quorvane::hub::Consumer::" + name);
        try {
            // Construction stores the options but makes no consumer, so get() has nothing to
            // return and throws.
            other.get();
            ADD_FAILURE() << "get() before start";
        } catch (const std::runtime_error &err) {
            EXPECT_STREQ(err.what(), "ManagedConsumer::get(): not initialized (lifecycle not started?)");
        }
        auto &lm = quorvane::utils::LifecycleManager::instance();
        // The definition is handed over before the move. Its callbacks know the object by module
        // name alone, so the move has to redirect that name to the new object.
        ASSERT_TRUE(lm.register_dynamic_module(other.get_module_def()));
        quorvane::hub::ManagedConsumer moved(std::move(other)); // the registry follows the move
        const std::string module = "quorvane::hub::Consumer::" + name;
        ASSERT_TRUE(lm.load_module(module));
        // Reads the moved-from object on purpose: the load must have reached the new one and left
        // this one without a consumer.
        EXPECT_FALSE(other.is_initialized());
        ASSERT_TRUE(moved.is_initialized());
        EXPECT_TRUE(moved.get().is_running());
        EXPECT_TRUE(e.broker.wait_for("CONSUMER_REG_REQ", 1, 5s, name));
        ASSERT_TRUE(lm.unload_module(module));
        // The shut-down may still be going on when unload_module returns. The limit of 15000 ms
        // before scaling lies above the module's own 10000 ms.
        lm.wait_for_unload(module, test::scaled(15000ms));
        // Shut-down closes the consumer but keeps the object, so get() still works and returns an
        // endpoint that is no longer valid.
        EXPECT_TRUE(moved.is_initialized());
        EXPECT_FALSE(moved.get().is_valid());
        EXPECT_TRUE(e.broker.wait_for("CONSUMER_DEREG_REQ", 1, 5s, name));
    });
}

// The definition itself: name, the hub module as its one dependency, both
// callbacks and the 10000 ms shut-down limit. Building it connects nothing.
TEST(ManagedConsumer, ModuleDefinition) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        // Never connected to a broker: making the definition must not need one.
        Messenger messenger;
        quorvane::hub::ManagedConsumer mc(messenger, test::consumer_options("temp"));
        auto def = mc.get_module_def();
        const auto *impl = quorvane::utils::lifecycle_internal::ModuleDefAccess::impl(def);
        ASSERT_NE(impl, nullptr);
        EXPECT_EQ(impl->name, "quorvane::hub::Consumer::temp");
        // Naming the hub module makes the manager start it before the consumer, whose messenger
        // work depends on it.
        EXPECT_EQ(impl->dependencies, std::vector<std::string>{"quorvane::hub::DataExchangeHub"});
        EXPECT_TRUE(impl->startup);
        EXPECT_TRUE(impl->shutdown);
        EXPECT_EQ(impl->shutdown_timeout, 10000ms);
        EXPECT_FALSE(mc.is_initialized());
    });
}

// Moved after get_module_def, then the source destroyed: the entry follows
// the move and the source's destructor leaves it, so the module's start and
// shut-down reach the moved-to object. An object destroyed after another
// took its name's entry leaves that entry too.
TEST(ManagedConsumer, TheRegistryEntryOutlivesTheMovedFromObject) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        TwoEnds e;
        const auto name = test::unique_channel("mm");
        auto p = Producer::create(e.producer_side, test::producer_options(name));
        ASSERT_TRUE(p.has_value());
        const std::string module = "quorvane::hub::Consumer::" + name;
        // Declared outside the inner block so that the moved-to object outlives the source.
        std::optional<quorvane::hub::ManagedConsumer> moved;
        {
            quorvane::hub::ManagedConsumer source(e.consumer_side, test::consumer_options(name));
            auto def = source.get_module_def();
            moved.emplace(std::move(source));
        } // the moved-from source is destroyed here
        // Called directly with the name, as the manager would call it. If the source's destructor
        // had removed the entry, no object would be found and nothing would start.
        quorvane::hub::ManagedConsumer::s_startup(module.c_str());
        ASSERT_TRUE(moved->is_initialized());
        EXPECT_TRUE(moved->get().is_running());
        EXPECT_TRUE(e.broker.wait_for("CONSUMER_REG_REQ", 1, 5s, name));
        quorvane::hub::ManagedConsumer::s_shutdown(module.c_str());
        EXPECT_FALSE(moved->get().is_valid());
        EXPECT_TRUE(e.broker.wait_for("CONSUMER_DEREG_REQ", 1, 5s, name));
        // A newer object of the same channel takes the entry; destroying the
        // older one leaves it in place.
        quorvane::hub::ManagedConsumer again(e.consumer_side, test::consumer_options(name));
        // Called for its effect on the registry: the same channel gives the same module name, so
        // this object replaces the older one there.
        auto def = again.get_module_def();
        // The older object may remove the entry only if it still points to itself; otherwise the
        // start below could not reach the newer one.
        moved.reset();
        quorvane::hub::ManagedConsumer::s_startup(module.c_str());
        ASSERT_TRUE(again.is_initialized());
        EXPECT_TRUE(again.get().is_running());
        quorvane::hub::ManagedConsumer::s_shutdown(module.c_str());
        EXPECT_FALSE(again.get().is_valid());
    });
}

TEST(ManagedConsumer, AMissingChannelFailsTheStart) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        TwoEnds e;
        auto o = test::consumer_options("nowhere");
        // Nobody will ever create this channel, so a short limit keeps the expected failure quick.
        o.timeout_ms = 300;
        quorvane::hub::ManagedConsumer mc(e.consumer_side, o);
        // Needed although the definition goes unused: it enters the object in the registry under
        // the name that s_startup looks up.
        auto def = mc.get_module_def();
        (void)def;
        try {
            quorvane::hub::ManagedConsumer::s_startup("quorvane::hub::Consumer::nowhere");
            ADD_FAILURE() << "start-up went through";
        } catch (const std::runtime_error &err) {
            // The failure leaves the start-up callback as an exception naming the channel, so the
            // caller learns which module could not start.
            EXPECT_STREQ(err.what(), "ManagedConsumer: failed to connect to channel: nowhere");
        }
        // A failed start must leave no half-made consumer behind.
        EXPECT_FALSE(mc.is_initialized());
    });
}

} // namespace
