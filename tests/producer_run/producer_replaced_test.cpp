// A producer replaced under a live channel: killed and started again at once,
// or taken over by a second process on its role directory. The new one makes
// its segment anew under the same name and the broker keeps the channel
// Ready, so the consumer of the old segment must find out by itself and hear
// that the channel closed; connecting again then reads the new producer.
#include <gtest/gtest.h>

#include <csignal>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

enum class Replacement { KilledAndRestarted, TakenOver };

struct ReplacedCase {
    Replacement replacement;
    bool zmq_transport;
};

class ProducerRunReplaced : public ::testing::TestWithParam<ReplacedCase> {};

// The second producer of the role is up: its on_init ran (after its
// registration and its new segment) and the broker lists the channel Ready.
// Until then the broker may still name the dead producer, and the segment's
// name its orphan: a consumer that connects then joins the old producer and
// is rightly told that the channel closed.
::testing::AssertionResult wait_replacement_up(Hub &hub, const RoleDir &role, ChildProgram &second) {
    if (!wait_script(role, "init\n", 30s, 2))
        return ::testing::AssertionFailure() << "no second on_init\nscript log:\n" << read_file(script_log(role))
                                             << "\nstderr:\n" << second.err();
    return wait_role_up(hub, role, second);
}

// Over the ZeroMQ transport the consumer's data socket follows the new
// producer to the same address; its control link to the old one is what
// shows that the producer was replaced.
TEST_P(ProducerRunReplaced, ItsConsumerIsToldTheChannelClosed) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("replaced");
    RoleDir role(hub, channel);
    if (GetParam().zmq_transport) role.use_zmq_transport();
    role.write_script(standard_script());
    auto first = std::make_unique<ProducerRole>(role);
    ASSERT_TRUE(wait_role_up(hub, role, *first));
    const ConsumerSpec probe{.channel = channel,
                             .secret = GetParam().zmq_transport ? 0 : role.secret(),
                             .queue = GetParam().zmq_transport ? "zmq" : "shm",
                             .count = 20,
                             // A block producer's held items arrive at once at a
                             // new ZeroMQ reader: a ring too shallow drops some.
                             .zmq_depth = 4096};

    ConsumerProbe consumer(hub, probe);
    ASSERT_TRUE(consumer.wait_connected()) << consumer.out() << consumer.err();
    ASSERT_TRUE(consumer.wait_out("done ")) << consumer.out() << consumer.err();

    std::unique_ptr<ProducerRole> second;
    if (GetParam().replacement == Replacement::KilledAndRestarted) {
        first->signal(SIGKILL);
        ASSERT_EQ(first->wait_exit(10s), -1);
        second = std::make_unique<ProducerRole>(role); // long before the broker's channel time-out
    } else {
        second = std::make_unique<ProducerRole>(role);
        // Over ZeroMQ nothing in its own view changes: the hub tells it.
        const char *told = GetParam().zmq_transport ? "FORCE_SHUTDOWN for '" : "was taken over";
        ASSERT_TRUE(first->wait_err(told, 30s)) << first->err() << second->err();
        EXPECT_EQ(first->wait_exit(30s), 0) << first->err();
    }
    // The check runs once a second; the bound leaves room for a loaded machine.
    EXPECT_TRUE(consumer.wait_out("channel_closing", 30s)) << consumer.out() << consumer.err() << second->err();
    EXPECT_TRUE(consumer.running()) << consumer.err();

    // The application connects again and reads the new producer's records.
    // Over ZeroMQ the told consumer leaves first: two readers of one queue
    // would share its items.
    if (GetParam().zmq_transport) {
        consumer.send_line("close");
        EXPECT_EQ(consumer.wait_exit(30s), 0) << consumer.err();
    }
    ASSERT_TRUE(wait_replacement_up(hub, role, *second));
    ConsumerProbe again(hub, probe);
    ASSERT_TRUE(again.wait_connected()) << again.out() << again.err() << second->err();
    ASSERT_TRUE(again.wait_out("done ", 30s)) << again.out() << again.err();
    const auto done = again.fields_of("done");
    for (const char *key : {"gaps", "bad_payload", "bad_checksum"}) EXPECT_EQ(done.at(key), "0") << key << again.out();
    EXPECT_EQ(again.err().find("no longer names"), std::string::npos) << again.err();
    stop_and_expect_clean(*second, hub, role);
}

// The producer dies while a consumer attaches: the consumer is registered
// but its HELLO cannot reach the (stopped, then killed) producer. It must not
// wait out its whole connect time-out for a control port that never answers
// again: once the broker names the restarted producer, the owner hears the
// channel close, and connecting again reads the new producer.
class ProducerRunReplacedWhileAttaching : public ::testing::TestWithParam<bool> {};

TEST_P(ProducerRunReplacedWhileAttaching, TheConsumerIsToldLongBeforeItsTimeOut) {
    const bool zmq = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("attaching");
    RoleDir role(hub, channel);
    if (zmq) role.use_zmq_transport();
    role.write_script(standard_script());
    auto first = std::make_unique<ProducerRole>(role);
    ASSERT_TRUE(wait_role_up(hub, role, *first));
    // Alive for the kernel (its ports accept), silent for ZeroMQ.
    first->signal(SIGSTOP);
    ConsumerSpec spec{.channel = channel,
                      .secret = zmq ? 0 : role.secret(),
                      .queue = zmq ? "zmq" : "shm",
                      .count = 20,
                      .zmq_depth = 4096};
    ConsumerSpec slow = spec;
    slow.timeout_ms = 600000; // far beyond every bound below
    ConsumerProbe consumer(hub, slow);
    const bool registered = eventually([&] { return hub.channel_row(channel).value("consumer_count", -1) == 1; }, 30s, 20ms);
    first->signal(SIGKILL);
    ASSERT_TRUE(registered) << hub.channel_row(channel).dump() << consumer.err();
    ASSERT_EQ(first->wait_exit(10s), -1);
    ProducerRole second(role);

    ASSERT_TRUE(consumer.wait_out("channel_closing", 30s)) << consumer.out() << consumer.err() << second.err()
                                                           << "\nhub log:\n" << hub.log();
    consumer.send_line("close");
    EXPECT_EQ(consumer.wait_exit(30s), 0) << consumer.err();

    ASSERT_TRUE(wait_replacement_up(hub, role, second));
    ConsumerProbe again(hub, spec);
    ASSERT_TRUE(again.wait_connected()) << again.out() << again.err() << second.err();
    ASSERT_TRUE(again.wait_out("done ", 30s)) << again.out() << again.err();
    const auto done = again.fields_of("done");
    for (const char *key : {"gaps", "bad_payload", "bad_checksum"}) EXPECT_EQ(done.at(key), "0") << key << again.out();
    stop_and_expect_clean(second, hub, role);
}

// The first producer is held in on_init while a second one on the role
// directory takes the channel over. Released, it must run no cycle: at once
// (its segment name is no longer its own before its first cycle), or after
// the hub answered one of its heartbeats (sent from a connection that is no
// longer the channel's producer) with FORCE_SHUTDOWN.
struct ReplacedInInitCase {
    const char *label;
    bool wait_for_hub;
};
void PrintTo(const ReplacedInInitCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunReplacedInInit : public ::testing::TestWithParam<ReplacedInInitCase> {};

TEST_P(ProducerRunReplacedInInit, RunsNoCycle) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("ininit");
    RoleDir role(hub, channel);
    // Only the process that finds run/hold waits (and takes the file away).
    role.write_script(standard_script(R"PY(    if not state.get("ran"):
        state["ran"] = True
        report("cycle %d" % os.getpid())
)PY",
                                      {}, R"PY(    _run = os.path.dirname(_LOG)
    if os.path.exists(os.path.join(_run, "hold")):
        os.remove(os.path.join(_run, "hold"))
        report("held %d" % os.getpid())
        while not os.path.exists(os.path.join(_run, "release")):
            time.sleep(0.01)
)PY"));
    write_file(role.path() / "run" / "hold", "");
    ProducerRole first(role);
    ASSERT_TRUE(wait_script(role, "held " + std::to_string(first.pid()) + "\n", 30s)) << first.err();
    ProducerRole second(role);
    ASSERT_TRUE(wait_role_up(hub, role, second));
    ASSERT_TRUE(wait_script(role, "cycle " + std::to_string(second.pid()) + "\n", 30s)) << second.err();
    if (GetParam().wait_for_hub) {
        // The messenger's periodic heartbeat (every 2 s) meets the hub's answer.
        ASSERT_TRUE(first.wait_err("FORCE_SHUTDOWN for '", 30s)) << first.err() << hub.log();
    }
    write_file(role.path() / "run" / "release", "");
    EXPECT_EQ(first.wait_exit(30s), 0) << first.err();
    const std::string log = read_file(script_log(role));
    EXPECT_EQ(log.find("cycle " + std::to_string(first.pid()) + "\n"), std::string::npos) << log << first.err();
    EXPECT_TRUE(second.running()) << second.err();
    stop_and_expect_clean(second, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Notices, ProducerRunReplacedInInit,
                         ::testing::Values(ReplacedInInitCase{"released_at_once", false},
                                           ReplacedInInitCase{"released_after_the_hub_told_it", true}),
                         [](const auto &info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Transports, ProducerRunReplacedWhileAttaching, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "zmq" : "shm"; });

INSTANTIATE_TEST_SUITE_P(Replacements, ProducerRunReplaced,
                         ::testing::Values(ReplacedCase{Replacement::KilledAndRestarted, false},
                                           ReplacedCase{Replacement::TakenOver, false},
                                           ReplacedCase{Replacement::KilledAndRestarted, true},
                                           ReplacedCase{Replacement::TakenOver, true}),
                         [](const ::testing::TestParamInfo<ReplacedCase> &info) {
                             const std::string how = info.param.replacement == Replacement::KilledAndRestarted
                                                         ? "KilledAndRestarted"
                                                         : "TakenOver";
                             return how + (info.param.zmq_transport ? "_zmq" : "_shm");
                         });

} // namespace
} // namespace quorvane::test::run
