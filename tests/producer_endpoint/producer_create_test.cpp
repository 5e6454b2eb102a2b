// Producer endpoint creation, transports and life cycle against a scripted
// broker, each scenario in a forked child.
#include <gtest/gtest.h>

#include <zmq.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "hub/detail/broker_notices.hpp"
#include "hub/data_block_config.hpp"
#include "hub/zmq_queue.hpp"
#include "support/producer_fixture.hpp"
#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"
#include "utils/format_tools.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelPattern;
using quorvane::hub::Producer;
using quorvane::hub::ProducerOptions;
namespace test = quorvane::test;
namespace proto = quorvane::hub::protocol;
using test::ChannelBroker;
using test::ConnectedMessenger;
using test::ScenarioLog;

// Writes `value` as one item after another until `seen(item read, reader)`
// holds (scaled bound); the item read last, or null.
template <class Reader, class Seen>
const void *write_until(quorvane::hub::QueueWriter &writer, Reader &reader, double value, Seen seen) {
    const void *got = nullptr;
    test::eventually(
        [&] {
            // With no buffer to fill there is nothing to send, so returning true ends the polling
            // at once. The failed expectation has already marked the test, and the caller gets
            // whatever the previous round read, or null if this was the first round.
            void *buf = writer.write_acquire(100ms);
            EXPECT_NE(buf, nullptr);
            if (buf == nullptr) return true;
            std::memcpy(buf, &value, sizeof value);
            writer.write_commit();
            // Each round writes one item and then waits up to 50 ms for one to arrive, which also
            // paces the loop, as the polling itself is given a pause of 0 ms. A round that reads
            // nothing sets the result back to null.
            got = reader.read_acquire(50ms);
            // The reader is passed along with the item so that a caller can also stop on the
            // reader's state. The schema tag test needs this, because a refused frame shows up as
            // an error count and not as an item.
            return seen(got, reader);
        },
        10s, 0ms);
    return got;
}

TEST(ProducerCreate, RegistersFromOptionsAndCloseRemovesTheSegment) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        // The channel name doubles as the name of the shared memory segment, which is why the same
        // string is later given to shm_exists. A unique name keeps a segment of another run from
        // answering for this one.
        const std::string name = test::unique_channel("/qvr_test_pc");
        ProducerOptions o = test::options_for(name);
        o.has_shm = true;
        o.shm_config = test::small_block();
        o.actor_name = "sensor";
        o.actor_uid = "PROD-SENSOR-1";
        o.inbox_endpoint = "tcp://127.0.0.1:7000";
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        // This is the request as the broker received it, so the checks below cover the path from
        // the options to the wire and not just what the producer stored.
        const auto reg = broker.last_registration();
        EXPECT_EQ(reg["channel_name"], name);
        EXPECT_EQ(reg["has_shared_memory"], true);
        EXPECT_EQ(reg["schema_hash"], quorvane::format_tools::bytes_to_hex(o.schema_hash));
        // The test does not set a version itself; the 3 is already in the options when options_for
        // returns them.
        EXPECT_EQ(reg["schema_version"], 3);
        EXPECT_EQ(reg["actor_name"], "sensor");
        EXPECT_EQ(reg["actor_uid"], "PROD-SENSOR-1");
        EXPECT_EQ(reg["inbox_endpoint"], "tcp://127.0.0.1:7000");
        EXPECT_TRUE(p->has_shm());
        EXPECT_NE(p->shm(), nullptr);
        // Having a shared memory block does not bring a queue with it: the queue depends on
        // data_transport, which this test leaves as options_for set it.
        EXPECT_EQ(p->queue(), nullptr);
        EXPECT_EQ(p->channel_name(), name);
        EXPECT_TRUE(p->is_valid());
        EXPECT_TRUE(test::shm_exists(name));
        p->close();
        // The segment is checked with no wait, so its removal must be finished when close()
        // returns. The deregistration is a message to the broker and may arrive later, hence the
        // bounded wait for it below.
        EXPECT_FALSE(test::shm_exists(name));
        EXPECT_FALSE(p->is_valid());
        EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
    });
}

TEST(ProducerCreate, BrokerRefusalGivesEmptyAndNoSegment) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        broker.refuse = true;
        ConnectedMessenger m(broker);
        const std::string name = test::unique_channel("/qvr_test_pr");
        ProducerOptions o = test::options_for(name);
        o.has_shm = true;
        o.shm_config = test::small_block();
        // A refusal by the broker is reported as an empty optional, not as an exception. The block
        // configuration is usable here, so the refusal is what keeps the segment from existing
        // afterwards.
        EXPECT_FALSE(Producer::create(m.messenger, o).has_value());
        EXPECT_FALSE(test::shm_exists(name));
    });
}

TEST(ProducerCreate, RefusedBlockConfigThrowsAfterWithdrawingTheRegistration) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("/qvr_test_pb"));
        o.has_shm = true; // default block configuration: policy unset
        // Here the broker has accepted the channel before the block is refused, so create() has a
        // registration to undo before the exception leaves it. There is no Producer object whose
        // close() could do that later.
        EXPECT_THROW(Producer::create(m.messenger, o), std::exception);
        ASSERT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
        std::this_thread::sleep_for(300ms); // let a heartbeat already queued land
        // The baseline is taken after the deregistration and the short pause, so any beat counted
        // later would come from a heartbeat that outlived the withdrawn registration.
        const size_t beats = broker.heartbeats();
        std::this_thread::sleep_for(2500ms); // longer than one heartbeat interval
        EXPECT_EQ(broker.heartbeats(), beats);
        // Counting after both pauses also catches a second, late deregistration, which wait_for
        // above would not notice because it is satisfied by the first.
        EXPECT_EQ(broker.count("DEREG_REQ"), 1u);
    });
}

TEST(ProducerCreate, ZmqTransportWithoutFixedAddressIsRefusedAndWithdrawn) {
    const std::vector<std::string> endpoints = {"",           "tcp://*:5555", "tcp://127.0.0.1:0",
                                                "tcp://127.0.0.1:*", "ipc://*"};
    for (const auto &endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        // Every endpoint gets a scenario of its own, with a new broker and log, so the
        // deregistration and the messages checked below belong to this endpoint and not to an
        // earlier one.
        test::run_producer_scenario([&](const ScenarioLog &log) {
            ChannelBroker broker;
            ConnectedMessenger m(broker);
            ProducerOptions o = test::options_for(test::unique_channel("zq"));
            o.data_transport = "zmq";
            o.zmq_node_endpoint = endpoint;
            // The schema is a usable one, the same as in the tests that do get a queue, so the
            // endpoint is left as the reason for the refusal.
            o.zmq_schema = {{"float64", 1, 0}};
            EXPECT_FALSE(Producer::create(m.messenger, o).has_value());
            const std::string expected =
                endpoint.empty() ? "[producer] data_transport='zmq' but zmq_node_endpoint is empty"
                                 : "[producer] data_transport='zmq' but zmq_node_endpoint '" + endpoint +
                                       "' has no fixed address";
            EXPECT_TRUE(log.has(expected));
            // The withdrawal has to reach the broker before the notice is pushed, otherwise the
            // notice could arrive while the channel is still registered and the check would show
            // nothing.
            ASSERT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
            // A closing notice for the channel reaches no callback: nothing is
            // left to call, and the messenger logs the notice only.
            broker.push("CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify(o.channel_name, "test"));
            EXPECT_TRUE(log.wait_for("CHANNEL_CLOSING_NOTIFY for '" + o.channel_name + "'", 5s));
        });
    }
}

TEST(ProducerCreate, OnlyExactZmqMakesAQueueAndItDeliversFrames) {
    test::run_producer_scenario([](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        // The transport name is compared with its exact case. Both values still give a working
        // producer, just without a queue, and the endpoint set here is left unused.
        for (const char *transport : {"ZMQ", "shm"}) {
            ProducerOptions o = test::options_for(test::unique_channel("nq"));
            o.data_transport = transport;
            o.zmq_node_endpoint = "tcp://127.0.0.1:1";
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->queue(), nullptr) << transport;
        }
        test::TempDir dir;
        for (const bool short_hash : {false, true}) {
            ProducerOptions o = test::options_for(test::unique_channel("zq"));
            // Seven bytes is one short of the eight a tag needs, so this is the longest hash that
            // still gives an untagged queue.
            if (short_hash) o.schema_hash = "1234567";
            o.data_transport = "zmq";
            o.zmq_node_endpoint = "ipc://" + (dir / (short_hash ? "short" : "full")).string();
            o.zmq_schema = {{"float64", 1, 0}};
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            ASSERT_NE(p->queue(), nullptr);
            EXPECT_TRUE(log.has("[producer] ZMQ PUSH socket created at '" + o.zmq_node_endpoint + "'"));
            // Tagged and untagged queues are told apart by a reader that
            // expects that tag (or none).
            std::optional<std::array<uint8_t, 8>> tag;
            if (!short_hash) {
                tag.emplace();
                // The tag is the first 8 raw bytes of the hash, not of the hex text that goes into
                // the registration.
                std::memcpy(tag->data(), o.schema_hash.data(), 8);
            }
            auto reader = quorvane::hub::ZmqQueue::pull_from(o.zmq_node_endpoint, o.zmq_schema, "aligned", false, 8,
                                                             tag);
            ASSERT_TRUE(reader && reader->start());
            // The producer has not been started at this point: the queue carries items from
            // create() on. The start_embedded() further down just gives stop() a running endpoint
            // to end.
            auto *writer = static_cast<quorvane::hub::QueueWriter *>(p->queue());
            // Items written before the PULL has connected are lost: write until one comes.
            const void *got = write_until(*writer, *reader, 42.5, [](const void *item, const auto &) {
                return item != nullptr;
            });
            // This must be an ASSERT, since the memcpy below would read through a null pointer if
            // no item had come.
            ASSERT_NE(got, nullptr);
            double read_back = 0;
            std::memcpy(&read_back, got, sizeof read_back);
            EXPECT_EQ(read_back, 42.5);
            // An arrived item alone would not rule out frames refused before it, so the error
            // count has to be zero as well.
            EXPECT_EQ(reader->metrics().recv_frame_error_count, 0u);
            reader->stop();
            ASSERT_TRUE(p->start_embedded());
            p->stop(); // a stop ends the queue for good
            EXPECT_EQ(p->queue(), nullptr);
            ASSERT_TRUE(p->start());
            EXPECT_EQ(p->queue(), nullptr);
        }
    });
}

// The first 8 bytes of a hash of at least 8 bytes tag every item, and a
// reader expecting another tag refuses the frames (counted, one WARN line). A
// shorter hash gives an untagged queue: its frames carry 8 zero bytes, never
// the short hash padded out.
TEST(ProducerCreate, SchemaTagOfTheQueueIsCheckedByTheReader) {
    struct Case {
        std::string hash;
        std::string reader_tag; // 8 bytes
        bool refused;
    };
    // In the first two rows the frames carry "01234567", which the second reader expects and the
    // first does not. In the last two the hash has 7 characters, so a reader expecting those 7
    // plus a zero byte refuses the frames. The explicit length of 8 keeps that trailing zero byte
    // in the string.
    const Case cases[] = {
        {"0123456789abcdef", "XXXXXXXX", true},
        {"0123456789abcdef", "01234567", false},
        {"0123456", std::string("0123456\0", 8), true},
        {"0123456", std::string(8, '\0'), false},
    };
    test::run_producer_scenario([&](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        test::TempDir dir;
        for (const Case &c : cases) {
            ProducerOptions o = test::options_for(test::unique_channel("tag"));
            o.schema_hash = c.hash;
            o.data_transport = "zmq";
            // All four cases share one broker and one log, so each takes its socket path from its
            // unique channel name. The log checks below rely on this to tell the cases apart.
            o.zmq_node_endpoint = "ipc://" + (dir / o.channel_name).string();
            o.zmq_schema = {{"float64", 1, 0}};
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            std::array<uint8_t, 8> other{};
            std::memcpy(other.data(), c.reader_tag.data(), 8);
            auto reader =
                quorvane::hub::ZmqQueue::pull_from(o.zmq_node_endpoint, o.zmq_schema, "aligned", false, 8, other);
            ASSERT_TRUE(reader && reader->start());
            auto *writer = static_cast<quorvane::hub::QueueWriter *>(p->queue());
            // Until the reader has seen a frame either way.
            const void *got = write_until(*writer, *reader, 7.0, [](const void *item, const auto &r) {
                return item != nullptr || r.metrics().recv_frame_error_count != 0;
            });
            if (c.refused) {
                EXPECT_EQ(got, nullptr) << c.hash;
                EXPECT_GT(reader->metrics().recv_frame_error_count, 0u) << c.hash;
                // The line is waited for because the error count alone does not show that it has
                // been logged yet.
                EXPECT_TRUE(log.wait_for("[hub::ZmqQueue] schema tag mismatch on '" + o.zmq_node_endpoint + "'", 5s));
            } else {
                EXPECT_NE(got, nullptr) << c.hash;
                EXPECT_EQ(reader->metrics().recv_frame_error_count, 0u) << c.hash;
                // Refused cases have already put mismatch lines into this log. Including this
                // case's own endpoint in the search keeps those from matching.
                EXPECT_FALSE(log.has("schema tag mismatch on '" + o.zmq_node_endpoint + "'"));
            }
            reader->stop();
        }
    });
}

// One row per life-cycle step: what it returns and whether threads run.
TEST(ProducerLifecycle, StartStopCloseTable) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        auto p = Producer::create(m.messenger, test::options_for(test::unique_channel("lc")));
        ASSERT_TRUE(p.has_value());
        const int x = 1;
        // The result is what op returns. stop() and close() have no result to check, so their
        // lambdas return true and running_after is what tests them.
        struct Step {
            const char *what;
            std::function<bool()> op;
            bool result;
            bool running_after;
        };
        // One endpoint goes through all rows, so each depends on the state left by the row before,
        // and a row moved or added changes what later ones should expect. The first close comes
        // while embedded mode is running, so it must end a running endpoint without a stop()
        // before it. After that, both starts and all three sends return false.
        const std::vector<Step> steps = {
            {"start", [&] { return p->start(); }, true, true},
            {"start again", [&] { return p->start(); }, false, true},
            {"start_embedded while started", [&] { return p->start_embedded(); }, false, true},
            {"stop", [&] { p->stop(); return true; }, true, false},
            {"start after stop", [&] { return p->start(); }, true, true},
            {"stop again", [&] { p->stop(); return true; }, true, false},
            {"start_embedded", [&] { return p->start_embedded(); }, true, true},
            {"close", [&] { p->close(); return true; }, true, false},
            {"close twice", [&] { p->close(); return true; }, true, false},
            {"start when closed", [&] { return p->start(); }, false, false},
            {"start_embedded when closed", [&] { return p->start_embedded(); }, false, false},
            {"send when closed", [&] { return p->send(&x, sizeof x); }, false, false},
            {"send_to when closed", [&] { return p->send_to("id", &x, sizeof x); }, false, false},
            {"send_ctrl when closed", [&] { return p->send_ctrl("id", "T", &x, sizeof x); }, false, false},
        };
        for (const auto &s : steps) {
            EXPECT_EQ(s.op(), s.result) << s.what;
            EXPECT_EQ(p->is_running(), s.running_after) << s.what;
        }
        EXPECT_FALSE(p->is_valid());
        EXPECT_EQ(p->peer_ctrl_socket_handle(), nullptr);
        EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
        // The pause gives a second deregistration time to arrive. The table closes twice, and the
        // broker must still have counted one. The producer is still in scope, so its destructor
        // has no part in this count.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(broker.count("DEREG_REQ"), 1u);
    });
}

// is_stopping() (and the facade's is_stopping_fn) holds from a stop to the
// next start in either mode: an embedded restart is not "stopping".
TEST(ProducerLifecycle, StoppingHoldsFromAStopToTheNextStartInEitherMode) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        auto p = Producer::create(m.messenger, test::options_for(test::unique_channel("lcs")));
        ASSERT_TRUE(p.has_value());
        // These lambdas return nothing because ASSERT_TRUE needs a void function. A failed
        // assertion leaves just its lambda, and the loop goes on to the checks.
        const std::vector<std::pair<const char *, std::function<void()>>> steps = {
            {"start", [&] { ASSERT_TRUE(p->start()); }},
            {"stop", [&] { p->stop(); }},
            {"start_embedded", [&] { ASSERT_TRUE(p->start_embedded()); }},
            {"stop again", [&] { p->stop(); }},
            {"start again", [&] { ASSERT_TRUE(p->start()); }},
        };
        for (const auto &[what, op] : steps) {
            op();
            // The expected value comes from is_running(): after "stop" it is false, so both
            // queries must say stopping, and after "start_embedded" it is true, so both must say
            // not stopping.
            const bool stopped = !p->is_running();
            EXPECT_EQ(p->is_stopping(), stopped) << what;
            const auto &facade = p->_messaging_facade();
            EXPECT_EQ(facade.is_stopping_fn(facade.ctx), stopped) << what;
        }
        p->close();
    });
}

TEST(ProducerLifecycle, DestroyingOrReplacingARunningEndpointDeregisters) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        {
            // The producer goes out of scope while running and without a close(), so its
            // destruction alone has to stop it and deregister the channel.
            auto p = Producer::create(m.messenger, test::options_for(test::unique_channel("d1")));
            ASSERT_TRUE(p && p->start());
        }
        // Waiting here makes the first deregistration belong to the destroyed producer. The second
        // one, and the back() of the list below, can then be put down to the assignment.
        ASSERT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
        auto a = Producer::create(m.messenger, test::options_for(test::unique_channel("d2")));
        auto b = Producer::create(m.messenger, test::options_for(test::unique_channel("d3")));
        ASSERT_TRUE(a && b && a->start());
        // The name is copied first because after the assignment the handle reports the channel it
        // took over.
        const std::string a_name = a->channel_name();
        *a = std::move(*b);
        ASSERT_TRUE(broker.broker.wait_for("DEREG_REQ", 2, 5s));
        EXPECT_EQ(broker.broker.received_of("DEREG_REQ").back().body()["channel_name"], a_name);
        // The handle now holds the endpoint that was created second and not started, so it is
        // valid but not running, although the one it replaced was running.
        EXPECT_FALSE(a->is_running());
        EXPECT_TRUE(a->is_valid());
        // The moved-from handle is empty: everything refuses.
        EXPECT_FALSE(b->start());
        EXPECT_EQ(b->channel_name(), "");
        EXPECT_TRUE(b->connected_consumers().empty());
    });
}

// The messenger keys its channel hooks and registration by name: a second
// producer of a live channel on the same messenger would take over the first
// one's hooks, and closing either would withdraw the other's registration.
TEST(ProducerCreate, SecondProducerOfALiveChannelIsRefusedUntilTheFirstCloses) {
    test::run_producer_scenario([](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        const std::string name = test::unique_channel("/qvr_test_dup");
        ProducerOptions o = test::options_for(name);
        o.has_shm = true;
        o.shm_config = test::small_block();
        auto first = Producer::create(m.messenger, o);
        ASSERT_TRUE(first && first->start());
        std::atomic<int> closings{0};
        // The counter shows whose hook is in place: had the refused create() below taken over the
        // hooks, the pushed notice would not reach this callback and the count would stay at 0.
        first->on_channel_closing([&] { ++closings; });

        EXPECT_FALSE(Producer::create(m.messenger, o).has_value());
        EXPECT_TRUE(log.has("[producer] channel '" + name +
                            "' already has a live producer on this messenger; create refused"));
        // The refusal is made on this side, without asking the broker, so there is still one
        // registration. The missing deregistration matters as much, because cleaning up after the
        // refused create() by name would have withdrawn the live channel.
        EXPECT_EQ(broker.count("REG_REQ"), 1u);
        EXPECT_EQ(broker.count("DEREG_REQ"), 0u);
        EXPECT_TRUE(first->is_valid());
        EXPECT_TRUE(first->is_running());
        EXPECT_TRUE(test::shm_exists(name));
        broker.push("CHANNEL_CLOSING_NOTIFY", proto::make_channel_closing_notify(name, "test"));
        EXPECT_TRUE(test::eventually([&] { return closings == 1; }));

        first->close();
        // The first registration must be seen to go before the name is used again. The same
        // options then succeed, which shows that close() frees the name on the messenger as well
        // as at the broker.
        ASSERT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
        auto again = Producer::create(m.messenger, o);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(broker.count("REG_REQ"), 2u);
        EXPECT_TRUE(test::shm_exists(name));
        again->close();
        EXPECT_FALSE(test::shm_exists(name));
    });
}

TEST(ProducerCreate, TwoCreatesAtOnceLetOneThrough) {
    test::run_producer_scenario([](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        const ProducerOptions o = test::options_for(test::unique_channel("race"));
        // Each thread writes its own optional and the main thread reads them after both joins, so
        // no lock is needed. The options are const and shared by both.
        std::optional<Producer> a;
        std::optional<Producer> b;
        std::thread ta([&] { a = Producer::create(m.messenger, o); });
        std::thread tb([&] { b = Producer::create(m.messenger, o); });
        ta.join();
        tb.join();
        // Two unequal flags mean exactly one creation succeeded; both failing would be as wrong as
        // both succeeding.
        EXPECT_NE(a.has_value(), b.has_value());
        // One request means the loser was turned away before it reached the broker. The winner is
        // still in scope here, so a deregistration counted below could come only from the loser's
        // cleanup.
        EXPECT_EQ(broker.count("REG_REQ"), 1u);
        EXPECT_EQ(broker.count("DEREG_REQ"), 0u);
    });
}

} // namespace
