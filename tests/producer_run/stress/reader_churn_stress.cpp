// Reader churn, run by hand (not by ctest): a producer role on shared memory,
// one live reader throughout, and 10 readers started one after another over
// the run, each SIGKILLed 0.3-2 s after it starts; with holds, every other
// reader keeps its first record until it dies. Default time-outs (channel
// 10 s). Each policy runs without holds, then with them;
// a run passes when the channel was never ended, the live reader never
// waited 3 s or more between two records, and the producer kept at least
// half the rate of the run without holds. One table line per run, with the
// load average.
//
// A reader alive while it holds a record holds the writer on that slot
// whenever the writer comes round to it, so the rate with holds depends on
// how often the writer laps the ring: QUORVANE_CHURN_SLOTS sets the ring's
// slots (the role's default 8 unless set). QUORVANE_CHURN_READERS=n starts
// n readers in all, one every run time / n; QUORVANE_CHURN_READERS=0 keeps
// 10 seats filled instead, a reader started as soon as one is killed (about
// five live holders at any time: the writer waits on them, so the rate
// with holds falls far below half while the channel is kept).
//
//   producer_reader_churn_stress [--gtest_filter=*latest_only*]   (QUORVANE_CHURN_SECONDS=n to change 30)
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

constexpr int kSeats = 10;
constexpr auto kMaxGap = 3s;

std::chrono::seconds run_time() {
    const char *env = std::getenv("QUORVANE_CHURN_SECONDS");
    const int n = env ? std::atoi(env) : 0;
    return std::chrono::seconds(n > 0 ? n : 30);
}

// Readers to start in all over a run; 0: every seat refilled at once.
int total_readers() {
    const char *env = std::getenv("QUORVANE_CHURN_READERS");
    const int n = env ? std::atoi(env) : kSeats;
    return n > 0 ? n : 0;
}

int ring_slots() {
    const char *env = std::getenv("QUORVANE_CHURN_SLOTS");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 8;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct RunFigures {
    bool channel_ok = false;
    double records_per_s = 0;
    uint64_t max_gap_ms = 0;
    int readers_started = 0;
    int readers_held = 0;
    std::string why;
};

// The live reader's "stats" fields; empty when it did not answer.
std::map<std::string, std::string> stats_of(ConsumerProbe &reader) {
    const std::size_t answers = reader.lines_of("stats").size();
    if (!reader.send_line("stats") || !reader.wait_out("stats n=", 10s, answers + 1)) return {};
    return reader.fields_of("stats");
}

RunFigures churn_run(const std::string &policy, bool holds) {
    start_row_budget();
    RunFigures f;
    Hub hub;
    if (!hub.ready()) {
        f.why = "hub not ready";
        return f;
    }
    const std::string channel = unique_channel("churn_" + policy + (holds ? "_held" : "_free"));
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = policy;
    role.config["shm"]["slot_count"] = ring_slots();
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    if (!wait_role_up(hub, role, producer)) {
        f.why = "producer not up: " + producer.err();
        return f;
    }
    const ConsumerSpec live_spec{.channel = channel, .secret = role.secret()};
    ConsumerProbe live(hub, live_spec);
    if (!live.wait_connected()) {
        f.why = "live reader not connected: " + live.err();
        return f;
    }
    // Counted from the live reader's first record.
    if (!eventually(
            [&] {
                const auto stats = stats_of(live);
                return stats.count("n") != 0 && stats.at("n") != "0";
            },
            20s, 50ms)) {
        f.why = "no record reached the live reader";
        return f;
    }
    const auto first = stats_of(live);
    const auto t0 = std::chrono::steady_clock::now();

    struct Seat {
        std::unique_ptr<ConsumerProbe> reader;
        std::chrono::steady_clock::time_point kill_at;
    };
    std::vector<Seat> seats(kSeats);
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> life_ms(300, 2000);
    const auto end = t0 + run_time();
    const int total = total_readers();
    const auto spacing = total > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(run_time()) / total
                                   : std::chrono::steady_clock::duration::zero();
    auto next_start = t0;
    while (std::chrono::steady_clock::now() < end) {
        const auto now = std::chrono::steady_clock::now();
        for (int i = 0; i < kSeats; ++i) {
            Seat &seat = seats[i];
            if (seat.reader && now >= seat.kill_at) {
                seat.reader->signal(SIGKILL);
                seat.reader->wait_exit(10s);
                seat.reader.reset();
            }
            if (!seat.reader && (total == 0 || (f.readers_started < total && now >= next_start))) {
                next_start += spacing;
                const bool hold = holds && (total > 0 ? f.readers_started : i) % 2 == 0;
                seat.reader = std::make_unique<ConsumerProbe>(
                    hub, ConsumerSpec{.channel = channel, .secret = role.secret(), .hold = hold});
                seat.kill_at = now + std::chrono::milliseconds(life_ms(rng));
                ++f.readers_started;
                f.readers_held += hold ? 1 : 0;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto last = stats_of(live);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (Seat &seat : seats) {
        if (seat.reader) seat.reader->signal(SIGKILL);
    }
    if (first.empty() || last.empty()) {
        f.why = "the live reader did not answer";
        return f;
    }
    f.records_per_s = static_cast<double>(std::stoull(last.at("last")) - std::stoull(first.at("last"))) / seconds;
    f.max_gap_ms = std::stoull(last.at("max_gap_ms"));
    const nlohmann::json row = hub.channel_row(channel);
    const bool ready = row.is_object() && row.value("status", "") == "Ready";
    const bool ended = live.out().find("channel_closing") != std::string::npos ||
                       live.out().find("force_shutdown") != std::string::npos;
    f.channel_ok = producer.running() && ready && !ended;
    if (!f.channel_ok) f.why = "channel ended: " + row.dump() + "\n" + producer.err();
    if (f.channel_ok) stop_and_expect_clean(producer, hub, role);
    return f;
}

class ReaderChurn : public ::testing::TestWithParam<const char *> {};

TEST_P(ReaderChurn, HeldRecordsNeitherEndTheChannelNorHalveTheRate) {
    const std::string policy = GetParam();
    const RunFigures free_run = churn_run(policy, false);
    const std::string free_load = load_average();
    ASSERT_TRUE(free_run.channel_ok) << free_run.why;
    const RunFigures held_run = churn_run(policy, true);
    const std::string held_load = load_average();
    EXPECT_TRUE(held_run.channel_ok) << held_run.why;
    const auto line = [&](const char *label, const RunFigures &f, const std::string &load) {
        std::printf("%-12s %-8s %3d slots %4.0f s  %8.1f records/s  longest gap %5llu ms  readers %3d (%3d held)  channel %s  "
                    "load %s\n",
                    policy.c_str(), label, ring_slots(), static_cast<double>(run_time().count()), f.records_per_s,
                    static_cast<unsigned long long>(f.max_gap_ms), f.readers_started, f.readers_held,
                    f.channel_ok ? "kept" : "ENDED", load.c_str());
    };
    line("no holds", free_run, free_load);
    line("holds", held_run, held_load);
    std::printf("%-12s rate with holds / without: %.2f\n", policy.c_str(),
                free_run.records_per_s > 0 ? held_run.records_per_s / free_run.records_per_s : 0.0);
    std::fflush(stdout);
    EXPECT_LT(held_run.max_gap_ms, static_cast<uint64_t>(std::chrono::milliseconds(kMaxGap).count()));
    EXPECT_GE(held_run.records_per_s, free_run.records_per_s / 2);
}

INSTANTIATE_TEST_SUITE_P(Policies, ReaderChurn, ::testing::Values("sequential", "latest_only"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace quorvane::test::run
