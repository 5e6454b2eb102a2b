// hub::Consumer under a hostile or careless producer's end and owner:
// malformed, forged, oversized and unfinished control messages, item-queue
// frames with another schema tag, stop and close from the endpoint's own
// callbacks, and two closes at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/consumer_fixture.hpp"
#include "hub/consumer.hpp"
#include "hub/endpoints/item_frame.hpp"
#include "hub/messenger.hpp"
#include "hub/zmq_context.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelPattern;
using quorvane::hub::Consumer;
using quorvane::hub::Messenger;
namespace test = quorvane::test;
namespace wd = quorvane::hub::wire_detail;
using test::connect_raw;
using test::RawChannel;
using test::ScenarioLog;

// Drives a real consumer from raw sockets that the test holds itself, so frames that no ordinary
// producer would build can reach it. A scenario connects the consumer to a RawChannel, installs
// callbacks that write into locals, starts it threaded or embedded, then sends and compares.
// Scenarios that later look for BYE receive HELLO first, because both come out of the same control
// socket in order. The callbacks capture locals declared after the consumer, which go out of scope
// before it does, so the endpoint is closed or destroyed while those locals still exist.
const std::vector<std::string> kBye = {"C", "BYE", ""};

// Control messages no producer sends: each is dropped or delivered as the
// bytes it holds, and the endpoint goes on to the next well-formed one.
TEST(ConsumerHostile, MalformedForgedAndOversizedControlMessages) {
    // 8u << 20 is 8,388,608 bytes, and the expected text holds all of them, so a truncated
    // delivery fails the comparison.
    const std::string big(8u << 20, 'x');
    // 0xff and 0xfe cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that 0x28 cannot
    // continue. The bytes are expected back unchanged, as type and as payload.
    const std::string not_utf8 = "\xff\xfe\xc3\x28";
    // Grows to 203 frames. The expected "MANY:p" means that the type and payload come from the
    // second and third frames and the 200 behind them are ignored.
    std::vector<std::string> many = {"C", "MANY", "p"};
    for (int i = 0; i < 200; ++i) many.push_back("extra");
    struct Case {
        const char *what;
        std::vector<std::string> frames;
        std::string delivered; // "" when dropped
    };
    // The first frame selects the path: "C" with a type and a payload reaches the producer-message
    // callback, and "A" with a payload reaches the data callback. A type the endpoint itself uses,
    // such as HELLO or BYE, is passed on like any other.
    const std::vector<Case> cases = {
        {"kind only", {"C"}, ""},
        {"control without payload", {"C", "T"}, ""},
        {"empty kind", {"", "x", "y"}, ""},
        {"unknown kind", {"Z", "x", "y"}, ""},
        {"empty frames", {"", ""}, ""},
        {"forged HELLO", {"C", "HELLO", "{\"consumer_pid\":1}"}, "HELLO:{\"consumer_pid\":1}"},
        {"forged BYE", {"C", "BYE", ""}, "BYE:"},
        {"non-UTF-8", {"C", not_utf8, not_utf8}, not_utf8 + ":" + not_utf8},
        {"many frames", many, "MANY:p"},
        {"oversized", {"C", "BIG", big}, "BIG:" + big},
        {"oversized Bidir data", {"A", big}, "data:" + big},
    };
    // The same table runs with the endpoint's own threads and with the pump called by the test,
    // since both ways must treat the frames alike.
    for (const bool threaded : {false, true}) {
        test::run_endpoint_scenario([&](const ScenarioLog &) {
            Messenger m;
            const auto name = test::unique_channel("ch");
            RawChannel raw(name, ChannelPattern::Bidir);
            auto c = connect_raw(m, raw, name);
            ASSERT_TRUE(c.has_value());
            // Takes HELLO off the socket, otherwise the last receive of the scenario would find it
            // in place of BYE.
            ASSERT_FALSE(raw.recv_ctrl().empty());
            // Guards got: with threads running, the callbacks append on the endpoint's side while
            // the test thread clears and compares.
            std::mutex mu;
            std::vector<std::string> got;
            c->on_producer_message([&](std::string_view type, std::span<const std::byte> p) {
                std::lock_guard lk(mu);
                // The span carries its length and no terminator, so the size is passed along. This
                // also keeps zero bytes and the invalid UTF-8 intact.
                got.push_back(std::string(type) + ":" + std::string(reinterpret_cast<const char *>(p.data()), p.size()));
            });
            c->on_zmq_data([&](std::span<const std::byte> p) {
                std::lock_guard lk(mu);
                got.push_back("data:" + std::string(reinterpret_cast<const char *>(p.data()), p.size()));
            });
            ASSERT_TRUE(threaded ? c->start() : c->start_embedded());
            for (const Case &k : cases) {
                {
                    // Clearing here loses nothing: the previous round ended only once its NEXT had
                    // arrived, and nothing was sent after that.
                    std::lock_guard lk(mu);
                    got.clear();
                }
                raw.send_raw_ctrl(k.frames);
                // A well-formed marker on the same socket. Messages keep their order there, so
                // once NEXT is seen the odd message before it has been handled, and a drop can be
                // asserted without a sleep.
                raw.send_ctrl("NEXT", "ok");
                const auto delivered = [&] {
                    // An embedded endpoint has no thread to read for it, so the polling condition
                    // pumps. It must do so before taking mu: the callbacks lock mu on this same
                    // thread, and the mutex is not recursive.
                    if (!threaded) c->handle_ctrl_events_nowait();
                    std::lock_guard lk(mu);
                    return !got.empty() && got.back() == "NEXT:ok";
                };
                ASSERT_TRUE(test::eventually(delivered)) << k.what << " threaded=" << threaded;
                std::lock_guard lk(mu);
                // For "unknown kind" the list is just NEXT:ok, and for "forged BYE" it is BYE:
                // followed by NEXT:ok. Comparing the whole list also catches a message delivered
                // twice.
                std::vector<std::string> expected;
                if (!k.delivered.empty()) expected.push_back(k.delivered);
                expected.push_back("NEXT:ok");
                EXPECT_EQ(got, expected) << k.what << " threaded=" << threaded;
            }
            // Still valid after the whole table, the forged BYE included: a BYE from the
            // producer's end is a message for the callback and does not close the consumer.
            EXPECT_TRUE(c->is_valid());
            c->close();
            EXPECT_EQ(raw.recv_ctrl(), kBye);
        });
    }
}

// ZeroMQ delivers a multipart message whole or not at all: a producer's end
// that goes away in the middle of one leaves nothing behind at the consumer.
TEST(ConsumerHostile, AProducerThatClosesMidMessageDeliversNothing) {
    test::run_endpoint_scenario([](const ScenarioLog &log) {
        Messenger m;
        const auto name = test::unique_channel("ch");
        // Held in an optional so that the producer's end can be destroyed in mid-scenario while
        // the consumer lives on.
        std::optional<RawChannel> raw(std::in_place, name, ChannelPattern::Bidir);
        auto c = connect_raw(m, *raw, name);
        ASSERT_TRUE(c.has_value());
        ASSERT_FALSE(raw->recv_ctrl().empty());
        std::atomic<int> calls{0};
        c->on_producer_message([&](std::string_view, std::span<const std::byte>) { ++calls; });
        c->on_zmq_data([&](std::span<const std::byte>) { ++calls; });
        ASSERT_TRUE(c->start());
        // The message is still open when reset destroys the sender, so its last part can never
        // follow.
        raw->send_unfinished_ctrl({"C", "HALF"});
        raw.reset();
        // There is no event to wait for when nothing should happen, so the consumer gets a fixed
        // time in which a wrong delivery would show.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(calls.load(), 0);
        // Losing the peer does not stop the threads. The endpoint runs until its owner closes it.
        EXPECT_TRUE(c->is_running());
        c->close();
        EXPECT_FALSE(c->is_valid());
        EXPECT_FALSE(log.has("callback threw"));
    });
}

// The consumer's PULL queue takes items whose frames carry the tag of its
// expected schema hash; a frame with another tag is counted and logged, and
// the items around it still arrive. Without an expected hash of 8 bytes or
// more the queue checks no tag.
TEST(ConsumerHostile, ItemQueueRefusesFramesWithAnotherSchemaTag) {
    struct Case {
        std::string expected_hash;
        bool checks_tag;
    };
    // The first hash is 32 bytes of 0xab, long enough to yield a tag. "short" has 5 bytes, below
    // the 8 needed, so the same three frames must all pass.
    const Case cases[] = {{std::string(32, '\xab'), true}, {"short", false}};
    for (const Case &k : cases) {
        test::run_endpoint_scenario([&](const ScenarioLog &log) {
            Messenger m;
            test::TempDir dir;
            const auto name = test::unique_channel("ct");
            const std::string endpoint = "ipc://" + (dir / "items").string();
            // A single uint64 field, so the item is just the id and can be copied out whole.
            const std::vector<quorvane::hub::ZmqSchemaField> schema = {{"uint64", 1, 0}};
            zmq::socket_t push(*quorvane::hub::get_zmq_context(), zmq::socket_type::push);
            // With linger 0, closing the socket discards unsent frames, so a failed scenario
            // cannot hold up the end of the context.
            push.set(zmq::sockopt::linger, 0);
            // The push side binds, which leaves the consumer's PULL queue as the side that
            // connects.
            push.bind(endpoint);
            // The transport and the endpoint are given to the raw channel, not to the consumer's
            // options: the consumer learns from the channel's description where its items come
            // from.
            RawChannel raw(name, ChannelPattern::Pipeline, false, "zmq", endpoint);
            auto o = test::consumer_options(name);
            o.expected_schema_hash = k.expected_hash;
            o.zmq_schema = schema;
            auto c = connect_raw(m, raw, name, o);
            ASSERT_TRUE(c.has_value());
            ASSERT_NE(c->queue(), nullptr);

            const auto fields = wd::compute_field_layout(schema, "aligned").fields;
            wd::FrameTag right{};
            // All bytes of the expected hash are equal, so filling the tag with 0xab matches it
            // whichever part of the hash the tag is taken from.
            std::memset(right.data(), 0xab, right.size());
            wd::FrameTag wrong{};
            // Copies the eight characters without the literal's terminator.
            std::memcpy(wrong.data(), "XXXXXXXX", 8);
            const auto send_item = [&](const wd::FrameTag &tag, uint64_t id) {
                msgpack::sbuffer frame;
                // The id serves both as the third argument of encode_frame and, through its
                // address, as the item that the field layout describes.
                wd::encode_frame(frame, tag, id, fields, &id);
                push.send(zmq::buffer(frame.data(), frame.size()), zmq::send_flags::none);
            };
            send_item(right, 1);
            send_item(wrong, 2);
            send_item(right, 3);
            std::vector<uint64_t> ids;
            for (int i = 0; i < 3; ++i) {
                // With the check on, ids holds 1 and 3 after two reads and a third item would be
                // an error, so that read waits only 300ms. The other reads expect an item and get
                // the long, scaled limit.
                const void *item = c->queue()->read_acquire(k.checks_tag && ids.size() == 2 ? 300ms : test::scaled(5000ms));
                if (!item) break;
                uint64_t id = 0;
                // The id is copied out before read_release, after which the slot is no longer the
                // reader's. memcpy makes no demand on the item's alignment.
                std::memcpy(&id, item, sizeof id);
                ids.push_back(id);
                c->queue()->read_release();
            }
            const std::string warn = "[hub::ZmqQueue] schema tag mismatch on '" + endpoint + "'";
            if (k.checks_tag) {
                EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
                // Item 3 was sent after the refused frame and has been read by now, so the refusal
                // is already counted and needs no wait.
                EXPECT_EQ(c->queue()->metrics().recv_frame_error_count, 1u);
                EXPECT_TRUE(log.wait_for(warn, 5s));
            } else {
                EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
                EXPECT_EQ(c->queue()->metrics().recv_frame_error_count, 0u);
                EXPECT_FALSE(log.has(warn));
            }
            c->close();
        });
    }
}

// stop or close called by a callback on the endpoint's own thread ends the
// threads without joining the caller's own; the owner's next call joins
// them, and BYE leaves once.
TEST(ConsumerHostile, StopOrCloseFromItsOwnCallback) {
    enum class Call { CloseFromControl, CloseFromData, StopFromControl };
    for (const Call call : {Call::CloseFromControl, Call::CloseFromData, Call::StopFromControl}) {
        test::run_endpoint_scenario([call](const ScenarioLog &log) {
            Messenger m;
            const auto name = test::unique_channel("co");
            RawChannel raw(name, ChannelPattern::Pipeline);
            auto c = connect_raw(m, raw, name);
            ASSERT_TRUE(c.has_value());
            ASSERT_FALSE(raw.recv_ctrl().empty());
            std::atomic<int> calls{0};
            // Runs on whichever endpoint thread delivers the message. It reaches the consumer
            // through a reference to the test's own optional.
            const auto act = [&] {
                // Counted before stop or close is called, so calls reaching 1 does not mean that
                // the call has returned. The test polls is_running separately for that reason.
                ++calls;
                if (call == Call::StopFromControl) {
                    c->stop();
                } else {
                    c->close();
                }
            };
            c->on_producer_message([&](std::string_view, std::span<const std::byte>) { act(); });
            c->on_zmq_data([&](std::span<const std::byte>) { act(); });
            ASSERT_TRUE(c->start());
            if (call == Call::CloseFromData) {
                raw.send_data("go");
            } else {
                raw.send_ctrl("GO", "");
            }
            ASSERT_TRUE(test::eventually([&] { return calls.load() == 1; }));
            EXPECT_TRUE(test::eventually([&] { return !c->is_running(); }));
            // A scoped enum has no stream output, so the failure message prints its number.
            const int which = static_cast<int>(call);
            if (call == Call::StopFromControl) {
                EXPECT_TRUE(c->is_valid()) << which;
                ASSERT_TRUE(c->start()); // joins the stopped threads first
                // Proves that the restarted threads deliver. The callback stops the endpoint once
                // more, which again leaves its threads for the owner to join.
                raw.send_ctrl("AGAIN", "");
                EXPECT_TRUE(test::eventually([&] { return calls.load() == 2; }));
                // Both callbacks are taken away before the owner closes, so that only the owner's
                // call is left to act on the endpoint.
                c->on_producer_message(nullptr);
                c->on_zmq_data(nullptr);
            } else {
                // The callbacks are withdrawn: nothing more reaches them.
                raw.send_ctrl("LATE", "");
                raw.send_data("late");
                // Time for either late message to reach a callback that should be gone. The count
                // has to stay at 1.
                std::this_thread::sleep_for(200ms);
                EXPECT_EQ(calls.load(), 1) << which;
                EXPECT_FALSE(c->is_valid());
                // Close is final where stop is not: the stopped endpoint above starts again, this
                // one refuses.
                EXPECT_FALSE(c->start());
                EXPECT_FALSE(c->send_ctrl("X", "a", 1));
                EXPECT_TRUE(raw.recv_ctrl(200ms).empty()); // BYE waits for the owner
            }
            // After a close from a callback this is the second close, and it is the one that joins
            // the threads and lets BYE out. After a stop it is the first.
            c->close();
            EXPECT_EQ(raw.recv_ctrl(), kBye);
            EXPECT_TRUE(raw.recv_ctrl(200ms).empty());
            EXPECT_FALSE(log.has("callback threw"));
        });
    }
}

// Two threads close one threaded endpoint at once: the shut-down runs once
// (one BYE) and neither returns before the endpoint is closed.
TEST(ConsumerHostile, TwoClosesAtOnce) {
    test::run_endpoint_scenario([](const ScenarioLog &) {
        // How far the two calls overlap is a matter of timing, hence twenty rounds. Each needs a
        // new channel and consumer, since a closed one cannot be started again.
        for (int round = 0; round < 20; ++round) {
            Messenger m;
            const auto name = test::unique_channel("cc");
            RawChannel raw(name, ChannelPattern::Pipeline);
            auto c = connect_raw(m, raw, name);
            ASSERT_TRUE(c.has_value());
            ASSERT_FALSE(raw.recv_ctrl().empty());
            ASSERT_TRUE(c->start());
            std::atomic<int> ready{0};
            std::atomic<int> invalid_after{0};
            const auto closer = [&] {
                // Each thread announces itself and spins until both have, which brings the two
                // closes as near together as possible.
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                c->close();
                // Checked by each thread right after its own close returns. A total of 1 would
                // mean that one of them came back while the other was still shutting the endpoint
                // down.
                if (!c->is_valid() && !c->is_running()) ++invalid_after;
            };
            std::thread a(closer);
            std::thread b(closer);
            a.join();
            b.join();
            EXPECT_EQ(invalid_after.load(), 2) << round;
            EXPECT_EQ(raw.recv_ctrl(), kBye) << round;
            EXPECT_TRUE(raw.recv_ctrl(100ms).empty()) << round;
        }
    });
}

// A callback destroys the endpoint on the thread that runs it: that thread
// is detached instead of joining itself, and BYE leaves once it is done.
TEST(ConsumerHostile, DestroyedFromItsOwnCallback) {
    for (const bool from_data : {false, true}) {
        SCOPED_TRACE(from_data ? "data thread" : "control thread");
        test::run_endpoint_scenario([from_data](const ScenarioLog &log) {
            Messenger m;
            const auto name = test::unique_channel("cd");
            RawChannel raw(name, ChannelPattern::Pipeline);
            auto c = connect_raw(m, raw, name);
            ASSERT_TRUE(c.has_value());
            ASSERT_FALSE(raw.recv_ctrl().empty());
            std::atomic<bool> returned{false};
            // This lambda lives in the test's frame, not inside the consumer, so it can still
            // write returned after reset has destroyed the consumer.
            const auto destroy = [&] {
                c.reset();
                returned = true;
            };
            c->on_producer_message([&](std::string_view, std::span<const std::byte>) { destroy(); });
            c->on_zmq_data([&](std::span<const std::byte>) { destroy(); });
            ASSERT_TRUE(c->start());
            if (from_data) {
                raw.send_data("go");
            } else {
                raw.send_ctrl("GO", "");
            }
            // Waiting for the flag keeps the test thread away from c while the callback thread
            // resets it.
            ASSERT_TRUE(test::eventually([&] { return returned.load(); }));
            // No owner is left to call close, so BYE has to come from the destruction itself.
            EXPECT_EQ(raw.recv_ctrl(), kBye);
            EXPECT_TRUE(raw.recv_ctrl(200ms).empty());
            EXPECT_FALSE(log.has("callback threw"));
        });
    }
}

} // namespace
