// Twin start, run by hand (not by ctest): two quorvane-producer processes
// started at the same moment on one ZeroMQ-transport role directory, twenty
// rounds over ipc:// and twenty over TCP. The hub lets the later
// registration take the channel over and sends the other FORCE_SHUTDOWN,
// which may come at any step of its start. Each round must end with exactly
// one producer running, the channel listed (Ready), and records reaching a
// reader from the one left.
//
//   producer_twin_start_stress [--gtest_filter=*ipc*]   (QUORVANE_TWIN_ROUNDS=n to change 20)
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

int rounds() {
    const char *env = std::getenv("QUORVANE_TWIN_ROUNDS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 20;
}

int free_tcp_port() {
    // The hub's own ports come from the kernel too; one picked the same way
    // and released at once is free for this run.
    static int next = 0;
    if (next == 0) next = 20000 + (::getpid() % 20000);
    return next++;
}

struct RoundOutcome {
    bool ok = false;
    std::string why;
};

RoundOutcome one_round(Hub &hub, RoleDir &role, const std::string &channel, int round) {
    RoundOutcome r;
    auto a = std::make_unique<ProducerRole>(role);
    auto b = std::make_unique<ProducerRole>(role);
    // One of them ends (replaced); the other serves the channel.
    ProducerRole *left = nullptr;
    ProducerRole *survivor = nullptr;
    const bool one_ended = eventually(
        [&] {
            const bool a_up = a->running();
            const bool b_up = b->running();
            if (a_up == b_up) return false;
            survivor = a_up ? a.get() : b.get();
            left = a_up ? b.get() : a.get();
            return true;
        },
        60s, 20ms);
    if (!one_ended) {
        r.why = "not exactly one producer left running\nA:\n" + a->err() + "\nB:\n" + b->err();
        return r;
    }
    left->wait_exit(10s);
    const bool listed = eventually(
        [&] {
            const nlohmann::json row = hub.channel_row(channel);
            return row.is_object() && row.value("status", "") == "Ready";
        },
        30s, 20ms);
    if (!listed) {
        r.why = "channel not listed as Ready: " + hub.channel_row(channel).dump() + "\n" + survivor->err();
        return r;
    }
    ConsumerProbe reader(hub, {.channel = channel, .queue = "zmq", .count = 20, .zmq_depth = 4096});
    if (!reader.wait_connected() || !reader.wait_out("done ", 30s)) {
        r.why = "no records from the survivor\n" + reader.out() + reader.err() + "\nsurvivor:\n" + survivor->err();
        return r;
    }
    reader.send_line("close");
    reader.wait_exit(10s);
    if (!survivor->running()) {
        r.why = "the survivor ended\n" + survivor->err();
        return r;
    }
    // running() reaped it: only a signal that ended it is known.
    std::printf("round %2d: replaced pid %d ended (signal %d, %s), pid %d serves the channel\n", round, left->pid(),
                left->term_signal(),
                left->err().find("during the start") != std::string::npos ? "during its start" : "after its start",
                survivor->pid());
    std::fflush(stdout);
    survivor->signal(SIGTERM);
    if (survivor->wait_exit(30s) != 0) {
        r.why = "the survivor did not stop cleanly\n" + survivor->err();
        return r;
    }
    if (!eventually([&] { return hub.channel_row(channel).is_null(); }, 30s)) {
        r.why = "the channel stayed listed after the stop";
        return r;
    }
    r.ok = true;
    return r;
}

class TwinStart : public ::testing::TestWithParam<bool> {};

TEST_P(TwinStart, EachRoundEndsWithOneProducerAndOneChannel) {
    const bool tcp = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel(tcp ? "twin_tcp" : "twin_ipc");
    RoleDir role(hub, channel);
    role.use_zmq_transport();
    if (tcp) role.config["zmq_out_endpoint"] = "tcp://127.0.0.1:" + std::to_string(free_tcp_port());
    role.save();
    role.write_script(standard_script());
    int passed = 0;
    for (int round = 1; round <= rounds(); ++round) {
        start_row_budget();
        const RoundOutcome outcome = one_round(hub, role, channel, round);
        EXPECT_TRUE(outcome.ok) << "round " << round << ": " << outcome.why;
        if (outcome.ok) ++passed;
    }
    std::printf("%s: %d of %d rounds ended with one producer, one channel and records flowing\n",
                tcp ? "tcp" : "ipc", passed, rounds());
}

INSTANTIATE_TEST_SUITE_P(Transports, TwinStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "tcp" : "ipc"; });

} // namespace
} // namespace quorvane::test::run
