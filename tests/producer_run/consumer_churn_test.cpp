// A role whose consumers are killed again and again: what the producer holds
// for a consumer goes with it. Nothing of it is countable from outside (the
// connections live inside libzmq), so the producer's anonymous resident
// memory is read from /proc; the bound is far below what a hundred killed
// consumers left behind when their connections were kept, and far above
// the allocator's own noise.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back, so only the role's
// survival is checked there, with fewer and smaller rounds: eight
// instrumented consumers starting at once starve a loaded machine.
constexpr bool kMemoryChecked = false;
constexpr int kBatch = 4;
constexpr int kWarmUpRounds = 1;
constexpr int kRounds = 4;
#else
constexpr bool kMemoryChecked = true;
// Consumers started together, then killed together.
constexpr int kBatch = 8;
// Rounds before the memory is first read: the allocator's pools grow to
// what a batch of live connections needs and then level off.
constexpr int kWarmUpRounds = 4;
// Rounds measured: 96 killed consumers.
constexpr int kRounds = 12;
#endif
// Growth allowed over the measured rounds: a few hundred kB of allocator
// settling is seen; connections kept for gone consumers cost about 25 kB
// each (2.5 MB here).
constexpr std::size_t kSlackKb = 1280;

struct ChurnCase {
    const char *name;
    bool zmq_transport;
};
void PrintTo(const ChurnCase &c, std::ostream *os) { *os << c.name; }

class ProducerRunConsumerChurn : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(ProducerRunConsumerChurn, KilledConsumersLeaveNothingBehindInTheProducer) {
    // A consumer killed inside a record holds the writer until the readers'
    // liveness time-out releases it, and the role heartbeats only while its
    // loop moves: on a slow (instrumented, loaded) machine a few such kills
    // in a row outlast the default channel time-out, which is not what this
    // test is about.
    Hub hub(HubSettings{.channel_timeout_s = 120});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("churn");
    RoleDir role(hub, channel);
    if (GetParam().zmq_transport) role.use_zmq_transport();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    std::size_t killed = 0;
    const auto churn = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            std::vector<std::unique_ptr<ConsumerProbe>> batch;
            for (int i = 0; i < kBatch; ++i)
                batch.push_back(std::make_unique<ConsumerProbe>(
                    hub, ConsumerSpec{.channel = channel,
                                      .secret = role.secret(),
                                      .queue = GetParam().zmq_transport ? "zmq" : "shm"}));
            for (auto &c : batch) {
                if (c->wait_connected()) continue;
                ASSERT_TRUE(producer.running()) << producer.err();
                FAIL() << c->out() << c->err() << "\nhub log:\n" << hub.log();
            }
            for (auto &c : batch) c->signal(SIGKILL);
            for (auto &c : batch) ASSERT_EQ(c->wait_exit(10s), -1);
            killed += batch.size();
        }
        // The broker has found every one of them dead and told the producer.
        ASSERT_TRUE(eventually(
            [&] {
                // Null when the broker's answer was late: ask again.
                const nlohmann::json row = hub.channel_row(channel);
                return row.is_object() && row.value("consumer_count", -1) == 0;
            },
            30s))
            << hub.channel_row(channel).dump();
        ASSERT_TRUE(producer.wait_err("CONSUMER_DIED_NOTIFY", 30s, killed)) << producer.err();
    };

    churn(kWarmUpRounds);
    if (HasFatalFailure()) return;
    const std::size_t base_kb = proc_status_kb(producer.pid(), "RssAnon");
    ASSERT_GT(base_kb, 0u);
    churn(kRounds);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(producer.running()) << producer.err();

    if (kMemoryChecked) {
        // A gone consumer's connections are torn down on the producer's next
        // control cycle, not at once.
        std::size_t now_kb = 0;
        EXPECT_TRUE(eventually(
            [&] {
                now_kb = proc_status_kb(producer.pid(), "RssAnon");
                return now_kb < base_kb + kSlackKb;
            },
            10s, 50ms))
            << "RssAnon " << base_kb << " kB after warm-up, " << now_kb << " kB after " << kRounds * kBatch
            << " more killed consumers";
    }
    stop_and_expect_clean(producer, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Transports, ProducerRunConsumerChurn,
                         ::testing::Values(ChurnCase{"shm", false}, ChurnCase{"zmq", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::run
