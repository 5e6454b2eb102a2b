// A role whose consumers are killed again and again: what the producer holds
// for a consumer goes with it, and records still reach a live reader. What
// the producer holds is not countable from outside (the connections live
// inside libzmq), so the producer's anonymous resident memory is read from
// /proc; the bound is far below what a hundred killed consumers left behind
// when their connections were kept, and far above the allocator's own noise.
// Over shared memory a reader has one of the block's 8 heartbeat entries or
// is not attached at all, so a reader that dies holding a record is seen
// dead and released.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// Consumers started together, then killed together: with the live reader,
// as many as the data block has heartbeat entries.
constexpr int kBatch = 7;
// Rounds before the memory is first read: the allocator's pools grow to
// what a batch of live connections needs and then level off.
constexpr int kWarmUpRounds = 4;
// Rounds measured: 96 killed consumers.
constexpr int kRounds = 12;
#endif
// Growth allowed over the measured rounds: a few hundred kB of allocator
// settling is seen; connections kept for gone consumers cost about 25 kB
// each (2.1 MB here).
constexpr std::size_t kSlackKb = 1280;
// Records the live reader must get after each batch is killed, and the
// bound for them: the readers' liveness time-out (5 s) and far more for a
// loaded machine.
constexpr uint64_t kRecordsAfterKills = 20;
constexpr auto kRecordsBound = 30s;

// The records `reader` has read so far (its "stats" answer); nullopt when it
// did not answer.
std::optional<uint64_t> records_read(ConsumerProbe &reader) {
    const std::size_t answers = reader.lines_of("stats").size();
    if (!reader.send_line("stats") || !reader.wait_out("stats n=", 10s, answers + 1)) return std::nullopt;
    return std::stoull(reader.fields_of("stats").at("n"));
}

// Waits until `reader` read `more` records beyond those it has now.
::testing::AssertionResult reads_on(ConsumerProbe &reader, uint64_t more, std::chrono::milliseconds bound) {
    const std::optional<uint64_t> start = records_read(reader);
    if (!start) return ::testing::AssertionFailure() << "the reader did not answer: " << reader.err();
    uint64_t now = *start;
    if (eventually(
            [&] {
                now = records_read(reader).value_or(now);
                return now >= *start + more;
            },
            bound, 50ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the reader got " << now - *start << " records, not " << more;
}

struct ChurnCase {
    const char *name;
    bool zmq_transport;
};
void PrintTo(const ChurnCase &c, std::ostream *os) { *os << c.name; }

class ProducerRunConsumerChurn : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(ProducerRunConsumerChurn, KilledConsumersLeaveNothingBehindInTheProducer) {
    // The default channel time-out: a consumer killed inside a record holds
    // the writer only until its death is seen, and the role heartbeats on.
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("churn");
    RoleDir role(hub, channel);
    if (GetParam().zmq_transport) role.use_zmq_transport();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    const std::string queue = GetParam().zmq_transport ? "zmq" : "shm";
    ConsumerProbe live(hub, ConsumerSpec{.channel = channel, .secret = role.secret(), .queue = queue});
    ASSERT_TRUE(live.wait_connected()) << live.out() << live.err();

    std::size_t killed = 0;
    const auto churn = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            std::vector<std::unique_ptr<ConsumerProbe>> batch;
            // Over shared memory the first of each batch is killed holding a record.
            for (int i = 0; i < kBatch; ++i)
                batch.push_back(std::make_unique<ConsumerProbe>(
                    hub, ConsumerSpec{.channel = channel, .secret = role.secret(), .queue = queue, .hold = i == 0}));
            for (auto &c : batch) {
                if (c->wait_connected()) continue;
                ASSERT_TRUE(producer.running()) << producer.err();
                FAIL() << c->out() << c->err() << "\nhub log:\n" << hub.log();
            }
            if (queue == "shm") {
                ASSERT_TRUE(batch.front()->wait_out("holding ")) << batch.front()->err();
            }
            for (auto &c : batch) c->signal(SIGKILL);
            for (auto &c : batch) ASSERT_EQ(c->wait_exit(10s), -1);
            killed += batch.size();
            // The batch's dead holders are released before the next batch.
            ASSERT_TRUE(reads_on(live, kRecordsAfterKills, kRecordsBound)) << producer.err();
        }
        // The broker has found every one of them dead and told the producer.
        ASSERT_TRUE(eventually(
            [&] {
                // Null when the broker's answer was late: ask again.
                const nlohmann::json row = hub.channel_row(channel);
                return row.is_object() && row.value("consumer_count", -1) == 1; // the live reader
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
    EXPECT_TRUE(reads_on(live, kRecordsAfterKills, kRecordsBound)) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Transports, ProducerRunConsumerChurn,
                         ::testing::Values(ChurnCase{"shm", false}, ChurnCase{"zmq", true}),
                         [](const auto &info) { return std::string(info.param.name); });

struct PolicyCase {
    const char *name;
    const char *policy;
};
void PrintTo(const PolicyCase &c, std::ostream *os) { *os << c.name; }

class ProducerRunReaderEntries : public ::testing::TestWithParam<PolicyCase> {};

// Eight readers die without a word, then a ninth attaches, holds a record
// and dies too: it had a heartbeat entry all the same (a dead reader's), so
// the writer sees the holder dead and a live reader gets new records within
// the readers' liveness time-out, at the default channel time-out. Beside 8
// live readers a ninth is refused, naming the limit, and records go on.
TEST_P(ProducerRunReaderEntries, DeadReadersNeverStallTheWriterAndANinthBesideEightLiveIsRefused) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("entries");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = GetParam().policy;
    role.config["target_period_ms"] = 5;
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    const ConsumerSpec spec{.channel = channel, .secret = role.secret()};
    const auto start_readers = [&](int n, std::vector<std::unique_ptr<ConsumerProbe>> &readers) {
        for (int i = 0; i < n; ++i) readers.push_back(std::make_unique<ConsumerProbe>(hub, spec));
        for (auto &c : readers) {
            const std::optional<std::string> line = c->wait_connected();
            ASSERT_TRUE(line) << c->out() << c->err();
            ASSERT_NE(line->find(" shm=1 "), std::string::npos) << *line << c->err();
        }
    };
    {
        std::vector<std::unique_ptr<ConsumerProbe>> dead;
        start_readers(8, dead);
        if (HasFatalFailure()) return;
        for (auto &c : dead) c->signal(SIGKILL);
        for (auto &c : dead) ASSERT_EQ(c->wait_exit(10s), -1);
    }
    {
        ConsumerSpec holding = spec;
        holding.hold = true;
        ConsumerProbe ninth(hub, holding);
        ASSERT_TRUE(ninth.wait_connected()) << ninth.out() << ninth.err();
        ASSERT_TRUE(ninth.wait_out("holding ")) << ninth.out() << ninth.err();
        ninth.signal(SIGKILL);
        ASSERT_EQ(ninth.wait_exit(10s), -1);
    }
    std::vector<std::unique_ptr<ConsumerProbe>> alive;
    start_readers(1, alive);
    if (HasFatalFailure()) return;
    ConsumerProbe &live = *alive.front();
    EXPECT_TRUE(reads_on(live, kRecordsAfterKills, kRecordsBound)) << producer.err() << hub.log();

    start_readers(7, alive);
    if (HasFatalFailure()) return;
    ConsumerProbe refused(hub, spec);
    const std::optional<std::string> line = refused.wait_connected();
    ASSERT_TRUE(line) << refused.out() << refused.err();
    EXPECT_NE(line->find(" shm=0 "), std::string::npos) << *line;
    EXPECT_TRUE(refused.wait_err("Consumer attach refused: the limit of 8 attached readers is reached"))
        << refused.err();
    EXPECT_TRUE(reads_on(live, kRecordsAfterKills, kRecordsBound)) << producer.err();
    EXPECT_TRUE(producer.running()) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Policies, ProducerRunReaderEntries,
                         ::testing::Values(PolicyCase{"sequential", "sequential"},
                                           PolicyCase{"latest_only", "latest_only"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::run
