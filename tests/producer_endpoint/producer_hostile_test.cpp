// The producer endpoint under hostile peers and owners: forged, odd and
// oversized control messages, consumers killed at each step, the endpoint
// closed from its own callbacks, two endpoints of one channel name, and a
// fork after creation.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "hub/detail/broker_notices.hpp"
#include "support/producer_fixture.hpp"
#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"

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

// Raw multipart message on a consumer's DEALER (the ROUTER adds the identity).
bool send_raw(ChannelHandle &h, const std::vector<std::string> &frames) {
    zmq::socket_t *sock = h.internal_ctrl_socket_ptr();
    if (!sock) return false;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!sock->send(zmq::buffer(frames[i]), flags)) return false;
    }
    return true;
}

struct Messages {
    std::mutex mu;
    std::vector<std::string> payloads;
    std::atomic<int> joined{0};
    std::atomic<int> left{0};

    void attach(Producer &p) {
        p.on_consumer_joined([this](const std::string &) { ++joined; });
        p.on_consumer_left([this](const std::string &) { ++left; });
        p.on_consumer_message([this](const std::string &, std::span<const std::byte> b) {
            std::lock_guard lk(mu);
            payloads.emplace_back(reinterpret_cast<const char *>(b.data()), b.size());
        });
    }
    bool has(const std::string &payload) {
        std::lock_guard lk(mu);
        return std::find(payloads.begin(), payloads.end(), payload) != payloads.end();
    }
    size_t count() {
        std::lock_guard lk(mu);
        return payloads.size();
    }
};

// HELLO payloads a consumer could forge: none maps a pid, each still lists
// its sender, and a consumer-died notice for the pid it might be read as
// leaves every one listed.
TEST(ProducerHostile, ForgedHelloPayloadsMapNoPid) {
    const std::vector<std::string> forged = {
        R"({"consumer_pid":-5})",
        R"({"consumer_pid":"6"})",
        R"({"consumer_pid":7.0})",
        R"({"consumer_pid":18446744073709551616})",
        std::string("{\"consumer_pid\":8,\"x\":\"\xff\xfe\"}"),
        R"([{"consumer_pid":9}])",
        std::string(2000, '[') + std::string(2000, ']'),
        "{\"consumer_pid\":10" + std::string(256 << 10, ' ') + "}x",
    };
    ConsumerProcess consumer([&](const ConsumerPeer &c) {
        std::vector<ChannelHandle> handles;
        for (const auto &payload : forged) {
            handles.push_back(c.another());
            EXPECT_TRUE(handles.back().send_typed_ctrl("HELLO", payload.data(), payload.size()));
        }
        c.tell("sent");
        EXPECT_EQ(c.wait(), "done");
    });
    test::run_producer_scenario([&](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("forged"));
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Messages seen;
        seen.attach(*p);
        std::mutex mu;
        std::vector<uint64_t> died;
        p->on_consumer_died([&](uint64_t pid, const std::string &) {
            std::lock_guard lk(mu);
            died.push_back(pid);
        });
        ASSERT_TRUE(p->start());
        consumer.connect(broker, o.channel_name);
        ASSERT_EQ(consumer.wait(), "sent");
        // Sanitized builds parse the large payloads slowly.
        const bool all_joined =
            test::eventually([&] { return seen.joined == static_cast<int>(forged.size()); }, 60s);
        consumer.tell("done");
        ASSERT_TRUE(all_joined) << seen.joined;
        EXPECT_EQ(p->connected_consumers().size(), forged.size());
        const uint64_t pids[] = {static_cast<uint64_t>(-5), 5, 6, 7, 8, 9, 10, 0};
        for (const uint64_t pid : pids) {
            broker.push("CONSUMER_DIED_NOTIFY", proto::make_consumer_died_notify(o.channel_name, pid, "forged"));
        }
        ASSERT_TRUE(test::eventually([&] {
            std::lock_guard lk(mu);
            return died.size() == std::size(pids);
        }));
        EXPECT_EQ(p->connected_consumers().size(), forged.size());
    });
    EXPECT_TRUE(consumer.finished_ok());
}

// Odd shapes on the control socket: short, wrongly kinded or many-frame
// messages are read and dropped or served by their first four frames; an
// oversized payload arrives whole; a duplicate is served twice; the endpoint
// answers afterwards.
TEST(ProducerHostile, OddAndOversizedControlMessages) {
    const std::string big(16 << 20, 'b');
    ConsumerProcess consumer([&](const ConsumerPeer &c) {
        EXPECT_TRUE(send_raw(c.handle, {"C"}));
        EXPECT_TRUE(send_raw(c.handle, {"C", "CTRL"}));
        EXPECT_TRUE(send_raw(c.handle, {"", "CTRL", "empty-kind"}));
        EXPECT_TRUE(send_raw(c.handle, {"X", "CTRL", "wrong-kind"}));
        EXPECT_TRUE(send_raw(c.handle, {"A", "CTRL", "data-kind"}));
        std::vector<std::string> many = {"C", "CTRL", "many"};
        for (int i = 0; i < 2000; ++i) many.push_back("extra");
        EXPECT_TRUE(send_raw(c.handle, many));
        EXPECT_TRUE(send_raw(c.handle, {"Cxyz", "CTRL", "long-kind"}));
        EXPECT_TRUE(c.ctrl("CTRL", "twice"));
        EXPECT_TRUE(c.ctrl("CTRL", "twice"));
        EXPECT_TRUE(c.ctrl("", "empty-type"));
        EXPECT_TRUE(c.ctrl("CTRL", big));
        EXPECT_TRUE(c.ctrl("CTRL", "last"));
        c.tell("sent");
        EXPECT_EQ(c.wait(), "done");
    });
    test::run_producer_scenario([&](const ScenarioLog &) {
        ChannelBroker broker;
        ConnectedMessenger m(broker);
        ProducerOptions o = test::options_for(test::unique_channel("odd"));
        auto p = Producer::create(m.messenger, o);
        ASSERT_TRUE(p.has_value());
        Messages seen;
        seen.attach(*p);
        ASSERT_TRUE(p->start());
        consumer.connect(broker, o.channel_name);
        ASSERT_EQ(consumer.wait(), "sent");
        ASSERT_TRUE(test::eventually([&] { return seen.has("last"); }, 30s));
        std::lock_guard lk(seen.mu);
        const std::vector<std::string> expected = {"many", "long-kind", "twice", "twice", "empty-type", big, "last"};
        EXPECT_TRUE(seen.payloads == expected) << seen.payloads.size() << " payloads";
        EXPECT_EQ(seen.joined, 0);
        consumer.tell("done");
    });
    EXPECT_TRUE(consumer.finished_ok());
}

// A consumer killed before its HELLO, after it, or while sending a large
// message leaves an endpoint that serves the next consumer at once; sends to
// the dead identity neither fail the caller nor hold the peer thread.
TEST(ProducerHostile, ConsumerKilledAtEachStep) {
    enum class Step { BeforeHello, AfterHello, MidSend };
    for (const Step step : {Step::BeforeHello, Step::AfterHello, Step::MidSend}) {
        SCOPED_TRACE(static_cast<int>(step));
        ConsumerProcess victim([step](const ConsumerPeer &c) {
            if (step != Step::BeforeHello) {
                EXPECT_TRUE(c.hello(static_cast<uint64_t>(::getpid())));
            }
            c.tell("go");
            if (step == Step::MidSend) {
                const std::string huge(64 << 20, 'h');
                for (;;) c.ctrl("CTRL", huge);
            }
            pause();
        });
        ConsumerProcess witness([](const ConsumerPeer &c) {
            EXPECT_EQ(c.wait(), "speak");
            EXPECT_TRUE(c.ctrl("CTRL", "witness"));
            EXPECT_EQ(c.wait(), "done");
        });
        test::run_producer_scenario([&](const ScenarioLog &) {
            ChannelBroker broker;
            ConnectedMessenger m(broker);
            ProducerOptions o = test::options_for(test::unique_channel("victim"));
            o.pattern = ChannelPattern::Bidir;
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            Messages seen;
            seen.attach(*p);
            ASSERT_TRUE(p->start());
            victim.connect(broker, o.channel_name);
            witness.connect(broker, o.channel_name);
            ASSERT_EQ(victim.wait(), "go");
            if (step == Step::AfterHello) {
                ASSERT_TRUE(test::eventually([&] { return seen.joined == 1; }));
            }
            if (step == Step::MidSend) std::this_thread::sleep_for(50ms);
            ::kill(victim.pid(), SIGKILL);
            const auto listed = p->connected_consumers();
            for (const auto &id : listed) {
                for (int i = 0; i < 300; ++i) EXPECT_TRUE(p->send_to(id, "x", 1));
            }
            witness.tell("speak");
            EXPECT_TRUE(test::eventually([&] { return seen.has("witness"); }));
            std::lock_guard lk(seen.mu);
            for (const auto &payload : seen.payloads) {
                EXPECT_TRUE(payload == "witness" || payload.size() == (64u << 20)) << payload.size();
            }
            witness.tell("done");
        });
        EXPECT_TRUE(witness.finished_ok());
        ::kill(victim.pid(), SIGKILL); // again: a scenario that failed before its kill
        EXPECT_TRUE(test::wait_child(victim.pid()).signaled);
    }
}

// The owner's callback closes or stops the endpoint on the thread that runs
// it (peer thread, write thread, pump): the call returns, the endpoint ends
// as asked, and the owner's later close and destruction finish the work.
TEST(ProducerHostile, CloseOrStopFromTheEndpointsOwnThreads) {
    enum class From { PeerThread, WriteJob, Pump };
    for (const From from : {From::PeerThread, From::WriteJob, From::Pump}) {
        for (const bool close : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(from)) + (close ? " close" : " stop"));
            ConsumerProcess consumer([](const ConsumerPeer &c) {
                (void)c.ctrl("HELLO", quorvane::hub::peer::make_hello_payload(static_cast<uint64_t>(::getpid()))); // a trigger only: the producer may close first
                EXPECT_EQ(c.wait(), "done");
            });
            test::run_producer_scenario([&](const ScenarioLog &log) {
                ChannelBroker broker;
                ConnectedMessenger m(broker);
                ProducerOptions o = test::options_for(test::unique_channel("/qvr_test_self"));
                o.has_shm = from == From::WriteJob;
                o.shm_config = test::small_block();
                auto p = Producer::create(m.messenger, o);
                ASSERT_TRUE(p.has_value());
                std::atomic<bool> returned{false};
                auto end_it = [&] {
                    if (close) {
                        p->close();
                    } else {
                        p->stop();
                    }
                    returned = true;
                };
                if (from == From::WriteJob) {
                    ASSERT_TRUE(p->start());
                    p->_enqueue_write_job(end_it);
                } else {
                    p->on_consumer_joined([&](const std::string &) { end_it(); });
                    ASSERT_TRUE(from == From::Pump ? p->start_embedded() : p->start());
                }
                consumer.connect(broker, o.channel_name);
                ASSERT_TRUE(test::eventually([&] {
                    if (from == From::Pump) p->handle_peer_events_nowait();
                    return returned.load();
                }));
                EXPECT_TRUE(test::eventually([&] { return !p->is_running(); }));
                EXPECT_FALSE(log.has("callback threw"));
                EXPECT_EQ(p->is_valid(), !close);
                if (close) {
                    EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
                }
                ASSERT_EQ(p->start(), !close); // a stopped endpoint starts again
                p.reset();
                EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
                EXPECT_FALSE(test::shm_exists(o.channel_name));
            });
            consumer.tell("done");
            EXPECT_TRUE(consumer.finished_ok());
        }
    }
}

} // namespace

namespace {

// The owner's callback or write job destroys the endpoint on the thread that
// runs it: that thread is detached instead of joining itself, and the
// endpoint is withdrawn and its data block removed once the thread is done.
TEST(ProducerHostile, DestroyedFromTheEndpointsOwnThreads) {
    enum class From { PeerThread, WriteJob };
    for (const From from : {From::PeerThread, From::WriteJob}) {
        SCOPED_TRACE(static_cast<int>(from));
        ConsumerProcess consumer([](const ConsumerPeer &c) {
            (void)c.ctrl("HELLO", quorvane::hub::peer::make_hello_payload(static_cast<uint64_t>(::getpid()))); // a trigger only
            EXPECT_EQ(c.wait(), "done");
        });
        test::run_producer_scenario([&](const ScenarioLog &log) {
            ChannelBroker broker;
            ConnectedMessenger m(broker);
            ProducerOptions o = test::options_for(test::unique_channel("/qvr_test_selfdestroy"));
            o.has_shm = true;
            o.shm_config = test::small_block();
            auto p = Producer::create(m.messenger, o);
            ASSERT_TRUE(p.has_value());
            std::atomic<bool> returned{false};
            auto destroy = [&] {
                p.reset();
                returned = true;
            };
            if (from == From::PeerThread) p->on_consumer_joined([&](const std::string &) { destroy(); });
            ASSERT_TRUE(p->start());
            consumer.connect(broker, o.channel_name);
            if (from == From::WriteJob) p->_enqueue_write_job(destroy);
            ASSERT_TRUE(test::eventually([&] { return returned.load(); }));
            EXPECT_TRUE(broker.broker.wait_for("DEREG_REQ", 1, 5s));
            EXPECT_TRUE(test::eventually([&] { return !test::shm_exists(o.channel_name); }));
            EXPECT_FALSE(log.has("callback threw"));
        });
        consumer.tell("done");
        EXPECT_TRUE(consumer.finished_ok());
    }
}

} // namespace
