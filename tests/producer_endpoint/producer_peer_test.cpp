// Peer control of the producer endpoint with consumer processes: HELLO, BYE,
// other types, consumer-died notices, queued sends, the embedded pump and
// the peer-dead check.
#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#include <zmq.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count (its header is not installed with g++ 12).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "hub/detail/broker_notices.hpp"
#include "support/producer_fixture.hpp"
#include "utils/format_tools.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelHandle;
using quorvane::hub::ChannelPattern;
using quorvane::hub::Producer;
using quorvane::hub::ProducerOptions;
namespace test = quorvane::test;
namespace proto = quorvane::hub::protocol;
using test::ChannelBroker;
using test::ConnectedMessenger;
using test::ConsumerPeer;
using test::ConsumerProcess;
using test::ScenarioLog;

// What the owner's callbacks saw.
struct Seen {
    // Guards the three string vectors and died. The mutex is not recursive, so a test that holds
    // it must read the vectors directly: calling add or count under the lock would deadlock.
    std::mutex mu;
    std::vector<std::string> joined, left, messages;
    std::vector<uint64_t> died;
    // Kept outside the mutex as an atomic, so a polling condition can compare it without taking
    // the lock while a callback raises it on another thread.
    std::atomic<int> dead{0};

    void attach(Producer &p) {
        p.on_consumer_joined([this](const std::string &id) { add(joined, id); });
        p.on_consumer_left([this](const std::string &id) { add(left, id); });
        // The span only views the received bytes, so they are copied into a string of their own,
        // which the test can compare after the callback has returned.
        p.on_consumer_message([this](const std::string &, std::span<const std::byte> b) {
            add(messages, std::string(reinterpret_cast<const char *>(b.data()), b.size()));
        });
        p.on_consumer_died([this](uint64_t pid, const std::string &) {
            std::lock_guard lk(mu);
            died.push_back(pid);
        });
        p.on_peer_dead([this] { ++dead; });
    }
    // Takes the lock itself and appends to whichever vector it is handed. The vector must be one
    // of this object's own, since mu protects no other.
    void add(std::vector<std::string> &v, const std::string &s) {
        std::lock_guard lk(mu);
        v.push_back(s);
    }
    // Gives a snapshot under the lock. The vectors only grow, so a wait for an exact count also
    // fails when one event too many arrives before the condition is looked at.
    size_t count(const std::vector<std::string> &v) {
        std::lock_guard lk(mu);
        return v.size();
    }
};

TEST(ProducerPeer, HelloByeMessagesAndConsumerDied) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        const uint64_t pid = static_cast<uint64_t>(::getpid());
        EXPECT_TRUE(c.hello(pid));
        EXPECT_TRUE(c.hello(pid)); // repeat: joined again, listed once
        EXPECT_TRUE(c.ctrl("CTRL", "abc"));
        // Each extra handle is a connection with an identity of its own, so this one process ends
        // up as four listed consumers: the first handle, empty, not_json and claimer.
        ChannelHandle empty = c.another(), not_json = c.another(), claimer = c.another();
        EXPECT_TRUE(empty.send_typed_ctrl("HELLO", "", 0));
        EXPECT_TRUE(not_json.send_typed_ctrl("HELLO", "{oops", 5));
        // A well-formed payload naming the pid that the first connection has already announced.
        // The claimer is still listed as a consumer, but the pid stays mapped to the first
        // identity, which decides who is removed by the died notice below.
        const std::string claim = quorvane::hub::peer::make_hello_payload(pid);
        EXPECT_TRUE(claimer.send_typed_ctrl("HELLO", claim.data(), claim.size()));
        c.tell("joined");
        EXPECT_EQ(c.wait(), "bye");
        EXPECT_TRUE(empty.send_typed_ctrl("BYE", "", 0));
        // The left callback runs for this BYE too, which is why the owner waits for two left
        // events, while the list shrinks by one only, from 4 to 3.
        EXPECT_TRUE(empty.send_typed_ctrl("BYE", "", 0)); // no longer listed
        c.tell("byes");
        EXPECT_EQ(c.wait(), "done");
    });
    test::run_producer_scenario([&](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("peer"));
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Seen seen;
        seen.attach(*p);
        ASSERT_TRUE(p->start());
        consumer.connect(broker, o.channel_name);
        ASSERT_EQ(consumer.wait(), "joined");
        // Every HELLO is reported, with or without a usable payload: two from the first connection
        // and one each from the three others make 5. The list holds each identity once, so it has
        // 4 entries.
        ASSERT_TRUE(test::eventually([&] { return seen.count(seen.joined) == 5; }));
        const auto listed = p->connected_consumers();
        ASSERT_EQ(listed.size(), 4u);
        {
            // The lock lives in a block of its own because seen.count takes the same mutex again
            // further down.
            std::lock_guard lk(seen.mu);
            EXPECT_EQ(seen.joined[0], seen.joined[1]);
            EXPECT_EQ(seen.messages, std::vector<std::string>{"abc"});
        }
        // The list keeps the order of joining, so listed[0] is the first connection and listed[3]
        // the claimer. The identity is compared in hex because that is how the log line prints it.
        EXPECT_TRUE(log.has("claims consumer_pid " + std::to_string(consumer.pid()) + " held by listed consumer " +
                            quorvane::format_tools::bytes_to_hex(listed[0]) + "; mapping kept"));
        consumer.tell("bye");
        ASSERT_EQ(consumer.wait(), "byes");
        ASSERT_TRUE(test::eventually([&] { return seen.count(seen.left) == 2; }));
        EXPECT_EQ(p->connected_consumers().size(), 3u);

        // Died: the mapped (first) identity goes; a pid never seen still reports.
        broker.push("CONSUMER_DIED_NOTIFY", proto::make_consumer_died_notify(o.channel_name, consumer.pid(), "h"));
        // No HELLO ever named this pid, so there is no identity to remove. The owner's callback
        // must still get it, which gives two died events but only one removal.
        broker.push("CONSUMER_DIED_NOTIFY", proto::make_consumer_died_notify(o.channel_name, 999999, "h"));
        // Locks by hand because count takes vectors of strings only and died holds pids.
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lk(seen.mu);
            return seen.died.size() == 2;
        }));
        EXPECT_EQ(seen.died, (std::vector<uint64_t>{static_cast<uint64_t>(consumer.pid()), 999999}));
        const auto after = p->connected_consumers();
        // Of the 3 consumers left after the BYE, the died notice for the consumer's pid takes away
        // listed[0]. The connection with the unreadable payload and the claimer remain, although
        // all of them live in the same process.
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(std::count(after.begin(), after.end(), listed[0]), 0);
        EXPECT_EQ(std::count(after.begin(), after.end(), listed[3]), 1); // the claimer stays
        consumer.tell("done");
        p->close();
        EXPECT_EQ(p->connected_consumers().size(), 2u); // close keeps the registry
    });
    EXPECT_TRUE(consumer.finished_ok());
}

TEST(ProducerPeer, SendsReachConsumersByPattern) {
    for (const auto pattern : {ChannelPattern::PubSub, ChannelPattern::Pipeline}) {
        ConsumerProcess consumer([](const ConsumerPeer &c) {
            std::vector<std::byte> buf;
            // Each receive waits 50 ms at most and is repeated for up to 10 s, so the consumer
            // does not depend on when the owner begins to send.
            const bool got = test::eventually([&] { return c.handle.recv(buf, 50); }, 10s, 1ms);
            EXPECT_TRUE(got);
            c.tell(got ? std::string(reinterpret_cast<const char *>(buf.data()), buf.size()) : "none");
        });
        test::run_producer_scenario([&](const ScenarioLog &) {
            ChannelBroker broker;
            ConnectedMessenger m(broker);
            ProducerOptions o = test::options_for(test::unique_channel("snd"));
            o.pattern = pattern;
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            consumer.connect(broker, o.channel_name);
            std::atomic<bool> stop{false};
            // The frame is sent again every 20 ms because a PubSub subscriber misses whatever was
            // published before its subscription arrived. The endpoint is not started here: send
            // has to work straight from the calling thread.
            std::thread sender([&] {
                while (!stop) {
                    p->send("frame", 5);
                    std::this_thread::sleep_for(20ms);
                }
            });
            // A failed EXPECT goes on to the next line, where an ASSERT would return. That matters
            // here, because destroying a thread that is still joinable ends the whole process.
            EXPECT_EQ(consumer.wait(), "frame");
            stop = true;
            sender.join();
        });
        EXPECT_TRUE(consumer.finished_ok());
    }
}

TEST(ProducerPeer, BidirSendToAtOnceBeforeStartQueuedAfterAndDepthBound) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
        std::string got;
        std::vector<std::byte> buf;
        std::string type;
        const int wait_ms = static_cast<int>(test::scaled(std::chrono::seconds(5)).count());
        for (int i = 0; i < 3; ++i) {
            // Control messages and data frames are read through different calls: recv_ctrl yields
            // what send_ctrl sent along with its type, while recv below takes the frame from
            // send_to.
            ASSERT_TRUE(c.handle.recv_ctrl(buf, wait_ms, &type));
            // Type and text are joined into one line, for example "T0:now ", so that the owner can
            // check content, order and gaps with a single comparison.
            got += type + ":" + std::string(reinterpret_cast<const char *>(buf.data()), buf.size()) + " ";
        }
        c.tell(got);
        EXPECT_TRUE(c.handle.recv(buf, wait_ms));
        c.tell(std::string(reinterpret_cast<const char *>(buf.data()), buf.size()));
    });
    test::run_producer_scenario([&](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("bidir"));
        o.pattern = ChannelPattern::Bidir;
        // Room for two entries only, so the third control message queued before a pump must push
        // one out.
        o.ctrl_queue_max_depth = 2;
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(p->send("x", 1)); // Bidir has no broadcast
        Seen seen;
        seen.attach(*p);
        consumer.connect(broker, o.channel_name);
        ASSERT_TRUE(p->start_embedded());
        // An embedded endpoint has no thread of its own to receive with. The HELLO is taken only
        // inside the pump call, so the condition has to pump before it looks at the count.
        ASSERT_TRUE(test::eventually([&] {
            p->handle_peer_events_nowait();
            return seen.count(seen.joined) == 1;
        }));
        // The identity is the address for send_ctrl and send_to. It is known to the owner only
        // after the HELLO has been taken, hence the wait above.
        const std::string id = p->connected_consumers().at(0);
        p->stop();
        EXPECT_TRUE(p->send_ctrl(id, "T0", "now", 3)); // not running: sent at once
        ASSERT_TRUE(p->start_embedded());
        EXPECT_TRUE(p->send_ctrl(id, "T1", "one", 3));
        EXPECT_TRUE(p->send_ctrl(id, "T2", "two", 3));
        // With T1 and T2 the queue is at its depth of 2, so T3 drops the oldest entry, T1, and is
        // accepted. The call still returns true, and the loss shows only in the counter, which
        // becomes 1.
        EXPECT_TRUE(p->send_ctrl(id, "T3", "three", 5));
        EXPECT_EQ(p->ctrl_queue_dropped(), 1u);
        {
            // One pump pass has a time budget, so the queue may take several.
            std::atomic<bool> answered{false};
            // The main thread blocks in wait below, so another one has to pump meanwhile. It is
            // joined before the main thread uses the endpoint again, which keeps the pump to one
            // thread at a time.
            std::thread pump([&] {
                while (!answered.load()) {
                    p->handle_peer_events_nowait();
                    std::this_thread::sleep_for(5ms);
                }
            });
            // T0 left before the restart, T1 was dropped, and T2 and T3 follow in the order they
            // were queued. An EXPECT is used so that the pump thread is stopped and joined on
            // failure as well.
            EXPECT_EQ(consumer.wait(), "T0:now T2:two T3:three ");
            answered = true;
            pump.join();
        }
        // Queued: true, although the router has nobody of that name.
        EXPECT_TRUE(p->send_ctrl("unknown-identity", "T9", "lost", 4));
        // Takes up the entry for the unknown identity. It must not block those behind it: the data
        // frame sent after the restart still has to arrive.
        p->handle_peer_events_nowait();
        p->stop();
        ASSERT_TRUE(p->start()); // threaded: out within a poll interval
        EXPECT_TRUE(p->send_to(id, "data", 4));
        EXPECT_EQ(consumer.wait(), "data");
    });
    EXPECT_TRUE(consumer.finished_ok());
}

// Data frames of Bidir consumers arrive on the control socket: they reach no
// callback and do not count as a sign of life; control messages after them
// are served as usual.
TEST(ProducerPeer, BidirDataFramesAreDiscarded) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
        // 40 frames 25 ms apart fill about a second, while the time-out is 300 ms. If such frames
        // counted as a sign of life, the silence would begin only after the last of them.
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(c.handle.send("data", 4));
            std::this_thread::sleep_for(25ms);
        }
        c.tell("data sent");
        EXPECT_EQ(c.wait(), "after");
        EXPECT_TRUE(c.ctrl("CTRL", "after"));
        EXPECT_EQ(c.wait(), "done");
    });
    test::run_producer_scenario([&](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("bidata"));
        o.pattern = ChannelPattern::Bidir;
        o.peer_dead_timeout_ms = 300;
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Seen seen;
        seen.attach(*p);
        ASSERT_TRUE(p->start());
        consumer.connect(broker, o.channel_name);
        ASSERT_EQ(consumer.wait(), "data sent");
        // A second of data frames, more than three time-outs: still declared dead.
        EXPECT_TRUE(test::eventually([&] { return seen.dead == 1; }));
        EXPECT_TRUE(log.has("declaring peer dead."));
        consumer.tell("after");
        // Waits for exactly one message. The 40 data frames were sent before it, so any of them
        // reaching the callback would make the count too high.
        ASSERT_TRUE(test::eventually([&] { return seen.count(seen.messages) == 1; }));
        // Held until the scenario returns, so the vectors are read directly from here on and none
        // of the locking helpers may be called.
        std::lock_guard lk(seen.mu);
        EXPECT_EQ(seen.messages, std::vector<std::string>{"after"});
        EXPECT_EQ(seen.joined.size(), 1u);
        EXPECT_TRUE(seen.left.empty());
        consumer.tell("done");
    });
    EXPECT_TRUE(consumer.finished_ok());
}

// Depth 0 is unbounded: many entries queued before one pump all go out, in order.
TEST(ProducerPeer, DepthZeroNeverDrops) {
    constexpr int kCount = 600;
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
        std::vector<std::byte> buf;
        int in_order = 0;
        for (int i = 0; i < kCount; ++i) {
            // Gives up at the first receive that times out and reports the count so far, so a lost
            // frame leads to a wrong number and not to a consumer that hangs.
            if (!c.handle.recv(buf, test::scaled_ms(5000))) break;
            // Compares each frame with its position. If frame 3 were lost, "4" would arrive at
            // position 3 and every later one would be off too, leaving a count of 3 although 599
            // frames came in.
            if (std::string(reinterpret_cast<const char *>(buf.data()), buf.size()) == std::to_string(i)) ++in_order;
        }
        c.tell(std::to_string(in_order));
    });
    test::run_producer_scenario([&](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("deep"));
        o.pattern = ChannelPattern::Bidir;
        o.ctrl_queue_max_depth = 0;
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Seen seen;
        seen.attach(*p);
        consumer.connect(broker, o.channel_name);
        ASSERT_TRUE(p->start_embedded());
        ASSERT_TRUE(test::eventually([&] {
            p->handle_peer_events_nowait();
            return seen.count(seen.joined) == 1;
        }));
        const std::string id = p->connected_consumers().at(0);
        // Nothing pumps during this loop, so all 600 entries pile up in the queue. That is the
        // case in which a bound, or a zero taken as "no room", would show as a drop.
        for (int i = 0; i < kCount; ++i) {
            const std::string text = std::to_string(i);
            ASSERT_TRUE(p->send_to(id, text.data(), text.size()));
        }
        EXPECT_EQ(p->ctrl_queue_dropped(), 0u);
        // One pump sends for a few milliseconds only: pump until the consumer
        // has them all.
        std::atomic<bool> counted{false};
        std::thread pump([&] {
            while (!counted) {
                p->handle_peer_events_nowait();
                std::this_thread::sleep_for(1ms);
            }
        });
        // The consumer answers only after its loop has ended, and that needs the pump running
        // throughout. The comparison does not abort, so the thread is always joined afterwards.
        EXPECT_EQ(consumer.wait(), std::to_string(kCount));
        counted = true;
        pump.join();
        EXPECT_EQ(p->ctrl_queue_dropped(), 0u);
    });
    EXPECT_TRUE(consumer.finished_ok());
}

// A Pipeline producer with no puller: its queued data frames cannot leave,
// and neither a pusher, a pump nor stop waits for them (each used to wait up
// to 1 s per queued frame). What cannot leave stays queued within its depth
// (oldest dropped, counted) and goes out once a puller connects.
TEST(ProducerPeer, ReturnsWithoutWaitingForTheBacklog) {
    constexpr auto kBound = 2s; // far below the 8 s a backlog of eight took
    constexpr int kSends = 12;
    constexpr uint64_t kDepth = 8;
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        std::vector<std::byte> buf;
        std::string got;
        // Reads as many frames as the queue can hold and stops early if one fails to come within
        // 10 s, so the owner gets an answer in either case.
        for (uint64_t i = 0; i < kDepth && c.handle.recv(buf, 10000); ++i) {
            got += std::string(reinterpret_cast<const char *>(buf.data()), buf.size()) + ",";
        }
        c.tell(got);
    });
    test::run_producer_scenario([&](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        // Both ways of running get the same backlog, but the one consumer process connects in the
        // threaded round only. The embedded round comes first and ends at the continue below.
        for (const bool embedded : {true, false}) {
            SCOPED_TRACE(embedded ? "embedded" : "threaded");
            ProducerOptions o = test::options_for(test::unique_channel("nopull"));
            o.pattern = ChannelPattern::Pipeline;
            o.ctrl_queue_max_depth = kDepth;
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            ASSERT_TRUE(embedded ? p->start_embedded() : p->start());
            // The clock covers the sends, the pumps between them and the stop, since none of these
            // may wait for a puller.
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kSends; ++i) {
                const std::string text = std::to_string(i);
                // A Pipeline has no addressed peers: the name given here matches nobody, yet the
                // frame later reaches the puller that connects.
                ASSERT_TRUE(p->send_to("nobody", text.data(), text.size()));
                if (embedded) p->handle_peer_events_nowait();
            }
            p->stop();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, kBound);
            // Nothing can leave, so 12 sends into a depth of 8 drop 4 entries. These are the
            // oldest, numbers 0 to 3.
            EXPECT_EQ(p->ctrl_queue_dropped(), kSends - kDepth);
            if (embedded) continue;
            consumer.connect(broker, o.channel_name);
            // The queue outlives stop and start. The entries kept from before, 4 to 11, go out in
            // their old order as soon as the puller is there.
            ASSERT_TRUE(p->start());
            EXPECT_EQ(consumer.wait(), "4,5,6,7,8,9,10,11,");
        }
    });
    EXPECT_TRUE(consumer.finished_ok());
}

TEST(ProducerPeer, EmbeddedPumpCapsAndSocketHandle) {
    // 150 messages numbered on from 0, and 150 more each time it is told.
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        std::string command = "more";
        // The first batch goes out unasked because command starts as "more". next is not reset
        // between batches, so the numbers run 0 to 149, then 150 to 299, and so on. Any other
        // command ends the loop.
        for (int next = 0; command == "more"; command = c.wait()) {
            for (const int end = next + 150; next < end; ++next) EXPECT_TRUE(c.ctrl("CTRL", std::to_string(next)));
            c.tell("sent");
        }
        EXPECT_EQ(command, "done");
    });
    test::run_producer_scenario([&](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("pump"));
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Seen seen;
        seen.attach(*p);
        consumer.connect(broker, o.channel_name);
        ASSERT_EQ(consumer.wait(), "sent");
        // The messages may already be waiting in the socket by now, but a pump before the start
        // must leave them there. They have to be delivered after it, beginning with number 0.
        p->handle_peer_events_nowait(); // not running: nothing
        EXPECT_EQ(seen.count(seen.messages), 0u);
        ASSERT_TRUE(p->start_embedded());
        void *sock = p->peer_ctrl_socket_handle();
        ASSERT_NE(sock, nullptr);
        zmq_pollitem_t item{sock, 0, ZMQ_POLLIN, 0};
        // Shows that the lent socket can be put into the owner's own poll loop. One readable item
        // means that something has arrived, not that all 150 messages have.
        ASSERT_EQ(zmq_poll(&item, 1, test::scaled_ms(5000)), 1);
        // The messages come over TCP at their own pace: a pass takes what has
        // come, at most 100, and says so when it stops at 100. Passes run
        // until one has stopped there and every message sent has been taken;
        // once all are taken with none stopped, the consumer sends 150 more.
        size_t sent = 150;
        std::vector<size_t> passes;
        const auto capped = [&] { return static_cast<size_t>(std::count(passes.begin(), passes.end(), 100u)); };
        const bool done = test::eventually(
            [&] {
                // Passes of 60 and 90, say, would take all 150 without reaching the cap. Then
                // another 150 are requested and sent becomes 300. A pass of 100 followed by one of
                // 50 would end the wait.
                if (seen.count(seen.messages) == sent && capped() == 0) {
                    consumer.tell("more");
                    if (consumer.wait() != "sent") return false;
                    sent += 150;
                }
                // The difference gives the size of one pass. This holds because the callbacks of
                // an embedded endpoint run inside the pump call, on this thread, so nothing is
                // added between the two counts.
                const size_t before = seen.count(seen.messages);
                p->handle_peer_events_nowait();
                passes.push_back(seen.count(seen.messages) - before);
                return seen.count(seen.messages) == sent && capped() > 0;
            },
            20s);
        std::string taken;
        for (const size_t n : passes)
            if (n > 0) taken += " " + std::to_string(n);
        EXPECT_TRUE(done) << seen.count(seen.messages) << " of " << sent << " taken, passes" << taken;
        // The list cannot be empty here: the first try sees 0 messages against 150 sent, so it
        // skips the request for more and records a pass.
        EXPECT_LE(*std::max_element(passes.begin(), passes.end()), 100u) << "passes" << taken;
        // One log line is expected for each pass that took exactly 100, and none for smaller ones.
        EXPECT_EQ(log.count("Producer: handle_peer_events_nowait hit recv batch cap (100)"), capped())
            << "passes" << taken;
        {
            std::lock_guard lk(seen.mu);
            // First and last number are checked against the total, so after 300 sent the last must
            // be "299". A message lost or moved at either end would show here.
            EXPECT_EQ(seen.messages.front(), "0");
            EXPECT_EQ(seen.messages.back(), std::to_string(sent - 1));
        }
        // A pump of a threaded endpoint does nothing and the socket is not lent.
        p->stop();
        // ZeroMQ sockets must not be shared between threads without care. Once the endpoint runs
        // its own thread, the handle is therefore withheld, and it stays null after close.
        ASSERT_TRUE(p->start());
        EXPECT_EQ(p->peer_ctrl_socket_handle(), nullptr);
        p->close();
        EXPECT_EQ(p->peer_ctrl_socket_handle(), nullptr);
        consumer.tell("done");
    });
    EXPECT_TRUE(consumer.finished_ok());
}

TEST(ProducerPeer, PeerDeadAfterSilenceOnceAndAgainAfterAMessage) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
        EXPECT_EQ(c.wait(), "again");
        EXPECT_TRUE(c.ctrl("CTRL", "x"));
        pause(); // until killed
    });
    test::run_producer_scenario([&](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("dead"));
        o.peer_dead_timeout_ms = 300;
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Seen seen;
        seen.attach(*p);
        ASSERT_TRUE(p->start());
        consumer.connect(broker, o.channel_name);
        ASSERT_TRUE(test::eventually([&] { return seen.dead == 1; }));
        EXPECT_TRUE(log.has("(timeout=300ms); declaring peer dead."));
        // Three time-outs' worth of further silence. The declaration is made once per silence, so
        // the count must not move until a message has come in.
        std::this_thread::sleep_for(900ms);
        EXPECT_EQ(seen.dead, 1); // not again during the same silence
        consumer.tell("again");
        // The control message ends the first silence and arms the check again. The consumer then
        // falls silent in pause, which leads to the second declaration.
        ASSERT_TRUE(test::eventually([&] { return seen.dead == 2; }));
        ::kill(consumer.pid(), SIGKILL);
    });
    // The result is ignored on purpose, since a consumer ended by SIGKILL does not finish
    // normally.
    consumer.finished_ok();
}

TEST(ProducerPeer, NoPeerDeadWithTimeoutZeroOrWithoutCallback) {
    // Two separate ways to switch the check off: a time-out of 0 with the callback set, and a
    // time-out of 100 ms with no callback.
    for (const bool with_callback : {true, false}) {
        ConsumerProcess consumer([](const ConsumerPeer &c) {
            EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
            EXPECT_EQ(c.wait(), "done");
        });
        test::run_producer_scenario([&](const ScenarioLog &log) {
            ChannelBroker broker;
            ConnectedMessenger m(broker);
            ProducerOptions o = test::options_for(test::unique_channel("nodead"));
            o.peer_dead_timeout_ms = with_callback ? 0 : 100;
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            Seen seen;
            seen.attach(*p);
            // attach has just set this callback, so a null function is stored over it to get an
            // endpoint that has a time-out but nobody to tell.
            if (!with_callback) p->on_peer_dead(nullptr);
            ASSERT_TRUE(p->start());
            consumer.connect(broker, o.channel_name);
            ASSERT_TRUE(test::eventually([&] { return seen.count(seen.joined) == 1; }));
            // Six times the 100 ms time-out of the second case, so an active check would have had
            // ample time to fire. The log is looked at too, because without a callback the counter
            // could not show it.
            std::this_thread::sleep_for(600ms);
            EXPECT_EQ(seen.dead, 0);
            EXPECT_FALSE(log.has("declaring peer dead"));
            consumer.tell("done");
        });
        EXPECT_TRUE(consumer.finished_ok());
    }
}

TEST(ProducerPeer, KilledConsumerIsDeclaredDead) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
        c.tell("hello sent");
        pause();
    });
    test::run_producer_scenario([&](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("kill"));
        o.peer_dead_timeout_ms = 400;
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Seen seen;
        seen.attach(*p);
        ASSERT_TRUE(p->start_embedded());
        consumer.connect(broker, o.channel_name);
        ASSERT_EQ(consumer.wait(), "hello sent");
        // The HELLO has to be taken before the kill, so that the consumer is known to the endpoint
        // when its silence begins.
        ASSERT_TRUE(test::eventually([&] {
            p->handle_peer_events_nowait();
            return seen.count(seen.joined) == 1;
        }));
        ::kill(consumer.pid(), SIGKILL);
        // The check of an embedded endpoint runs within the pump. Merely waiting out the 400 ms
        // would never declare anything, so each try pumps first.
        ASSERT_TRUE(test::eventually([&] {
            p->handle_peer_events_nowait();
            return seen.dead == 1;
        }));
    });
    // Killed by the scenario; again here, so a scenario that failed before
    // its kill never leaves this wait on a consumer that pauses for ever.
    ::kill(consumer.pid(), SIGKILL);
    // The child sits in pause and never returns by itself, so its end must be reported as caused
    // by a signal and not as an exit.
    const auto r = quorvane::test::wait_child(consumer.pid());
    EXPECT_TRUE(r.signaled);
}

// Bytes the process holds allocated now (the sanitizers keep their own heap).
size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The bytes in use in malloc's arenas. Blocks that malloc maps separately are counted in
    // another field and do not appear in this figure.
    return mallinfo2().uordblks;
#endif
}

// Consumer connections that go are torn down on the producer's side although
// nothing is ever broadcast on the data socket, threaded and embedded alike:
// the producer's live heap stays flat over many of them.
TEST(ProducerPeer, GoneConsumerConnectionsAreReleasedWithoutABroadcast) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kPerRound = 5; // each connection asks the broker, slowly when instrumented
#else
    constexpr int kPerRound = 10;
#endif
    // 8 rounds of 10 make 80 connections after the baseline. At about 20 kB each, keeping them
    // would cost some 1.6 MB, and 40 in the instrumented build some 800 kB. Both lie above the 512
    // kB allowed.
    constexpr int kRounds = 8;
    // Each connection kept cost the producer ~20 kB; teardown leaves noise only.
    constexpr size_t kSlackBytes = 512 * 1024;
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "embedded");
        ConsumerProcess consumer([](const ConsumerPeer &c) {
            const std::string hello = quorvane::hub::peer::make_hello_payload(static_cast<uint64_t>(::getpid()));
            // Any other line (or none) ends it: a failed scenario says "done" at once.
            while (c.wait() == "open") {
                std::vector<ChannelHandle> handles;
                for (int i = 0; i < kPerRound; ++i) {
                    handles.push_back(c.another());
                    // A send waits a bounded time for the connection; a slow handshake is retried.
                    EXPECT_TRUE(test::eventually(
                        [&] { return handles.back().send_typed_ctrl("HELLO", hello.data(), hello.size()); }));
                }
                c.tell("opened");
                if (c.wait() != "close") return;
                // Destroying the handles is what closes the connections, so it has to happen
                // before the owner is told "closed".
                handles.clear();
                c.tell("closed");
            }
        });
        test::run_producer_scenario([&](const ScenarioLog &) {
            ChannelBroker broker;
            ConnectedMessenger m(broker);
            ProducerOptions o = test::options_for(test::unique_channel("gone"));
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            Seen seen;
            seen.attach(*p);
            ASSERT_TRUE(threaded ? p->start() : p->start_embedded());
            consumer.connect(broker, o.channel_name);
            // Its destructor sends "done" on every way out of the scenario, including the early
            // return of a failed ASSERT. Without it the consumer would stay in wait and the check
            // after the scenario would wait with it.
            struct Done {
                const ConsumerProcess &c;
                ~Done() { c.tell("done"); }
            } done{consumer};
            const auto pump = [&] {
                if (!threaded) p->handle_peer_events_nowait();
            };
            size_t base = 0;
            // Runs one round more than kRounds: round 0 sets the baseline and rounds 1 to 8 are
            // the ones measured against it.
            for (int round = 0; round <= kRounds; ++round) {
                consumer.tell("open");
                ASSERT_EQ(consumer.wait(), "opened");
                ASSERT_TRUE(test::eventually([&] {
                    pump();
                    // The joined list never shrinks, so the expected count is the running total,
                    // for example 30 after round 2 with 10 per round.
                    return seen.count(seen.joined) == static_cast<size_t>((round + 1) * kPerRound);
                }));
                consumer.tell("close");
                ASSERT_EQ(consumer.wait(), "closed");
                // Round 0 warms the allocator up; the teardown takes a few control cycles.
                if (round == 0) {
                    for (int i = 0; i < 20; ++i) {
                        pump();
                        std::this_thread::sleep_for(10ms);
                    }
                    // Read after 200 ms of cycles, so that the first round's connections are gone.
                    // Taken too early, the baseline would include them and hide a later growth.
                    base = live_heap_bytes();
                }
            }
            size_t now = 0;
            // Asks repeatedly because the last round's teardown may still be under way. Pumping in
            // each try is needed for the embedded case, which cleans up only when driven.
            EXPECT_TRUE(test::eventually(
                [&] {
                    pump();
                    now = live_heap_bytes();
                    return now < base + kSlackBytes;
                },
                10s, 20ms))
                << "live heap " << base << " B after the first round, " << now << " B after "
                << kRounds * kPerRound << " more connections";
            p->close();
        });
        EXPECT_TRUE(consumer.finished_ok());
    }
}

// The owner's flush sends what is queued without a consumer message arriving,
// receives nothing and never runs the peer-dead check: a consumer that only
// reads is not declared dead however long it stays silent.
TEST(ProducerPeer, FlushSendsQueuedFramesOnlyAndSkipsThePeerDeadCheck) {
    ConsumerProcess consumer([](const ConsumerPeer &c) {
        EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
        std::vector<std::byte> buf;
        std::string type;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(c.handle.recv_ctrl(buf, test::scaled_ms(5000), &type));
            c.tell(type + ":" + std::string(reinterpret_cast<const char *>(buf.data()), buf.size()));
        }
        EXPECT_EQ(c.wait(), "go");
        EXPECT_TRUE(c.ctrl("CTRL", "late"));
        c.tell("sent");
        EXPECT_EQ(c.wait(), "done");
    });
    test::run_producer_scenario([&](const ScenarioLog &log) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("flush"));
        o.peer_dead_timeout_ms = 200;
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Seen seen;
        seen.attach(*p);
        consumer.connect(broker, o.channel_name);
        ASSERT_TRUE(p->start_embedded());
        ASSERT_TRUE(test::eventually([&] {
            p->handle_peer_events_nowait();
            return seen.count(seen.joined) == 1;
        }));
        const std::string id = p->connected_consumers().at(0);
        for (int i = 0; i < 3; ++i) {
            const std::string text = "m" + std::to_string(i);
            ASSERT_TRUE(p->send_ctrl(id, "T", text.data(), text.size()));
            // The only call that drives the endpoint in this loop. The consumer's answer in the
            // next line proves that the flush alone sent the entry.
            p->flush_peer_sends_nowait();
            EXPECT_EQ(consumer.wait(), "T:" + text);
            // Three pauses of 150 ms exceed the 200 ms time-out, so a flush that ran the check
            // would have declared the consumer dead by the last pass.
            std::this_thread::sleep_for(150ms); // 450 ms of silence in all
        }
        EXPECT_EQ(seen.dead, 0);
        consumer.tell("go");
        ASSERT_EQ(consumer.wait(), "sent");
        // The message has come once the lent socket is readable.
        zmq_pollitem_t item{p->peer_ctrl_socket_handle(), 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq_poll(&item, 1, test::scaled_ms(5000)), 1);
        // The message is known to be waiting in the socket at this point, so a count of 0
        // afterwards shows that the flush left it there. The pump that follows then delivers it.
        p->flush_peer_sends_nowait();
        EXPECT_EQ(seen.count(seen.messages), 0u); // nothing received
        p->handle_peer_events_nowait();
        EXPECT_EQ(seen.count(seen.messages), 1u);
        EXPECT_EQ(seen.dead, 0); // the message came before the check
        EXPECT_FALSE(log.has("declaring peer dead"));
        // Threaded, stopped or closed: the flush does nothing.
        p->stop();
        // Flushing must be harmless in every state: after stop there is no embedded endpoint to
        // drive, after start the endpoint's own thread does the sending, and after close nothing
        // is left to send on.
        p->flush_peer_sends_nowait();
        ASSERT_TRUE(p->start());
        p->flush_peer_sends_nowait();
        p->close();
        p->flush_peer_sends_nowait();
        consumer.tell("done");
    });
    EXPECT_TRUE(consumer.finished_ok());
}

} // namespace
