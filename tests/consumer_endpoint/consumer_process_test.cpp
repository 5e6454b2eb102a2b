// A producer endpoint and a consumer endpoint in two processes of their own,
// with the broker double in the test process.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "support/consumer_fixture.hpp"
#include "hub/detail/broker_notices.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::Consumer;
using quorvane::hub::Producer;
namespace test = quorvane::test;
namespace proto = quorvane::hub::protocol;
using test::ChannelRegistryDouble;
using test::RoleLink;
using test::RoleProcess;

// The producer role: creates the channel, reports each consumer event to the
// test, and ends on "quit".
void producer_role(const RoleLink &link, const std::string &name, int peer_dead_ms) {
    auto o = test::producer_options(name);
    // Callers that do not test the peer check pass 30000, long enough to keep it out of their way.
    // The killed-consumer test passes 300.
    o.peer_dead_timeout_ms = peer_dead_ms;
    auto p = Producer::create(link.messenger, o);
    ASSERT_TRUE(p.has_value());
    // The handlers are installed before start, so the first join cannot slip past them. They
    // capture p by reference and therefore depend on this function staying in its loop.
    p->on_consumer_joined([&](const std::string &) {
        const auto list = p->connected_consumers();
        // The list is read inside the handler and already contains the newcomer, so the first join
        // reports "joined 1". In the same way the handler for leaving reports a list without the
        // one that left.
        link.tell("joined " + std::to_string(list.size()));
    });
    p->on_consumer_left([&](const std::string &) { link.tell("left " + std::to_string(p->connected_consumers().size())); });
    p->on_consumer_died([&](uint64_t pid, const std::string &) {
        link.tell("died " + std::to_string(pid) + " " + std::to_string(p->connected_consumers().size()));
    });
    p->on_peer_dead([&] { link.tell("peer-dead"); });
    ASSERT_TRUE(p->start());
    // Told only after start has succeeded. The tests wait for it before they start the consumer
    // process, so its HELLO meets a running producer.
    link.tell("created");
    for (;;) {
        const std::string cmd = link.wait(60s);
        if (cmd == "ctrl") {
            // Pings each listed consumer. The tests use it to give a consumer the first control
            // message, which arms its peer-dead check.
            for (const auto &id : p->connected_consumers()) p->send_ctrl(id, "PING", "x", 1);
        } else {
            break;
        }
    }
}

// Follows one consumer from discovery to deregistration and checks each stage both at the broker
// double and at the producer. The consumer is never started: connect alone says HELLO, and close
// alone says BYE and deregisters.
TEST(ConsumerProcess, ConnectsOnceReadyAndCloseDeregistersAndSaysBye) {
    const auto name = test::unique_channel("cp");
    RoleProcess producer([&](const RoleLink &link) { producer_role(link, name, 30000); });
    RoleProcess consumer([&](const RoleLink &link) {
        // Asks discovery again and again until the test lets the channel be
        // ready, however late that is.
        auto o = test::consumer_options(name);
        o.timeout_ms = static_cast<int>(link.budget.left(120s).count());
        auto c = Consumer::connect(link.messenger, o);
        ASSERT_TRUE(c.has_value());
        link.tell("connected");
        ASSERT_EQ(link.wait(), "close");
        c->close();
        link.tell("closed");
        // The messenger drops commands still queued when it is destroyed:
        // stay until the deregistration has gone out.
        link.wait();
    });
    ChannelRegistryDouble broker;
    // Set before the producer starts, so there is no moment at which discovery could find the
    // channel ready.
    broker.hold_readiness(true);
    producer.start(broker);
    ASSERT_EQ(producer.wait(), "created");
    consumer.start(broker);
    // Not ready yet: discovery is asked again and again.
    EXPECT_TRUE(broker.wait_for("DISC_REQ", 3, 10s, name));
    // Three discovery requests have been seen and still no registration: a consumer registers only
    // after the broker has answered that the channel is ready.
    EXPECT_EQ(broker.count("CONSUMER_REG_REQ", name), 0u);
    broker.hold_readiness(false);
    ASSERT_EQ(consumer.wait(), "connected");
    EXPECT_EQ(producer.wait(), "joined 1");
    const auto regs = broker.broker().received_of("CONSUMER_REG_REQ");
    // However many discovery requests it took, they end in a single registration.
    ASSERT_EQ(regs.size(), 1u);
    const auto body = regs[0].request_body();
    // The pid in the request must be that of the child process. A missing key falls back to 0 and
    // fails the comparison without throwing.
    EXPECT_EQ(body.value("consumer_pid", uint64_t{0}), static_cast<uint64_t>(consumer.pid()));
    EXPECT_EQ(body.value("consumer_uid", ""), "CONS-TEST-1");
    EXPECT_EQ(body.value("consumer_name", ""), "test-consumer");
    EXPECT_EQ(broker.consumers(name), (std::vector<uint64_t>{static_cast<uint64_t>(consumer.pid())}));
    consumer.tell("close");
    EXPECT_EQ(consumer.wait(), "closed");
    EXPECT_EQ(producer.wait(), "left 0");
    // The consumer process is still held in its last wait here, so the queued request has time to
    // go out. Only then is it told to exit.
    EXPECT_TRUE(broker.wait_for("CONSUMER_DEREG_REQ", 1, 5s, name));
    EXPECT_TRUE(broker.consumers(name).empty());
    consumer.tell("exit");
    EXPECT_TRUE(consumer.finished_ok());
    producer.tell("quit");
    EXPECT_TRUE(producer.finished_ok());
}

// The opposite of the patient exit above: close, destruction and the end of the process follow at
// once, and BYE must still reach the producer.
TEST(ConsumerProcess, ByeArrivesWhenTheConsumerExitsRightAfterClose) {
    const auto name = test::unique_channel("cp");
    RoleProcess producer([&](const RoleLink &link) { producer_role(link, name, 30000); });
    RoleProcess consumer([&](const RoleLink &link) {
        auto c = Consumer::connect(link.messenger, test::consumer_options(name));
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->start());
        link.tell("connected");
        ASSERT_EQ(link.wait(), "close");
        c->close();
        c.reset(); // sockets closed at once; the process ends right away
    });
    ChannelRegistryDouble broker;
    producer.start(broker);
    ASSERT_EQ(producer.wait(), "created");
    consumer.start(broker);
    ASSERT_EQ(consumer.wait(), "connected");
    EXPECT_EQ(producer.wait(), "joined 1");
    consumer.tell("close");
    // The process has ended before the producer's report is read, so "left 0" cannot depend on a
    // consumer that lingers.
    EXPECT_TRUE(consumer.finished_ok());
    EXPECT_EQ(producer.wait(), "left 0");
    producer.tell("quit");
    EXPECT_TRUE(producer.finished_ok());
}

// The order is what matters: the consumer must have received a control message before the producer
// is killed, because the peer-dead check is not armed until then.
TEST(ConsumerProcess, AKilledProducerIsDeclaredDeadOnce) {
    const auto name = test::unique_channel("cp");
    RoleProcess producer([&](const RoleLink &link) { producer_role(link, name, 30000); });
    RoleProcess consumer([&](const RoleLink &link) {
        auto o = test::consumer_options(name);
        // Short enough for a quick test. The producer keeps 30000, so only the consumer's side
        // declares anybody dead.
        o.peer_dead_timeout_ms = 300;
        auto c = Consumer::connect(link.messenger, o);
        ASSERT_TRUE(c.has_value());
        std::atomic<int> dead{0}, pings{0};
        c->on_peer_dead([&] { ++dead; });
        c->on_producer_message([&](std::string_view, std::span<const std::byte>) { ++pings; });
        ASSERT_TRUE(c->start());
        link.tell("connected");
        EXPECT_TRUE(test::eventually([&] { return pings.load() == 1; }));
        // Tells the test that the check is armed and the producer may now be killed.
        link.tell("pinged");
        EXPECT_TRUE(test::eventually([&] { return dead.load() == 1; }));
        // More than two further timeouts of 300ms, enough for a repeated declaration to raise the
        // count or add a second log line.
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(dead.load(), 1);
        EXPECT_EQ(link.log.count("[hub::Consumer] No peer message for "), 1u);
    });
    ChannelRegistryDouble broker;
    producer.start(broker);
    ASSERT_EQ(producer.wait(), "created");
    consumer.start(broker);
    ASSERT_EQ(consumer.wait(), "connected");
    EXPECT_EQ(producer.wait(), "joined 1");
    producer.tell("ctrl");
    ASSERT_EQ(consumer.wait(), "pinged");
    producer.kill_now();
    // A killed process does not finish well, so false is the expected answer and shows that the
    // kill took effect.
    EXPECT_FALSE(producer.finished_ok());
    // The assertions about the dead peer run in the consumer's process, and their outcome reaches
    // the test through this result.
    EXPECT_TRUE(consumer.finished_ok());
}

// Two separate signals are checked in turn. Silence makes the producer report "peer-dead" after
// its 300ms, without naming a consumer. The broker's notice then names the pid, and the list is
// empty by the time its handler runs.
TEST(ConsumerProcess, AKilledConsumerIsDeadToTheProducerAndTheBrokerNoticeUnlistsIt) {
    const auto name = test::unique_channel("cp");
    RoleProcess producer([&](const RoleLink &link) { producer_role(link, name, 300); });
    RoleProcess consumer([&](const RoleLink &link) {
        auto c = Consumer::connect(link.messenger, test::consumer_options(name));
        ASSERT_TRUE(c.has_value());
        link.tell("connected");
        // Keeps the process alive and connected until it is killed, so that no close and no BYE is
        // sent.
        link.wait(60s);
    });
    ChannelRegistryDouble broker;
    producer.start(broker);
    ASSERT_EQ(producer.wait(), "created");
    consumer.start(broker);
    ASSERT_EQ(consumer.wait(), "connected");
    EXPECT_EQ(producer.wait(), "joined 1");
    consumer.kill_now();
    EXPECT_FALSE(consumer.finished_ok());
    EXPECT_EQ(producer.wait(), "peer-dead");
    const uint64_t pid = static_cast<uint64_t>(consumer.pid());
    // The double plays the broker's part and pushes the notice itself. The pid in it is the one
    // the producer's handler must report back.
    ASSERT_TRUE(broker.push_to_producer(name, "CONSUMER_DIED_NOTIFY",
                                        proto::make_consumer_died_notify(name, pid, "localhost")));
    EXPECT_EQ(producer.wait(), "died " + std::to_string(pid) + " 0");
    producer.tell("quit");
    EXPECT_TRUE(producer.finished_ok());
}

} // namespace
