// The producer program's data path, measured against the machine in the same
// run. Run by hand: bench_producer (QVR_BENCH_CORES="p,c" picks the cores).
//
// The record is the one of the producer tests: seq uint64, t_ns uint64,
// samples float32 x 16, label string 16 (96 bytes), in a ring of 8 slots,
// Sequential readers, slot checksums written by the writer and verified by
// the reader.
//
//   raw block   a C++ writer on hub::DataBlockProducer through hub::ShmQueue,
//               configured as quorvane-producer configures its block
//               (Automatic checksum policy, the queue's slot checksum on),
//               zeroing each slot and writing seq and t_ns, as fast as it can,
//               with the program loop's own chores around each record (the
//               message drain, two clock reads, the counters)
//   python      a real quorvane-producer (beside a real quorvane-hub) running
//               a trivial script (sets seq and t_ns, returns True) with
//               "target_period_ms" 0 (max rate)
//   pacing      the same script with "target_period_ms" 1 and
//               "fixed_rate_with_compensation"
//   plain loop  the reference of the pacing: a C++ loop in a process of its
//               own that stamps the clock at the top of each cycle and sleeps
//               as the producer's loop does (a condition variable's
//               wait_until on the next deadline, deadline += period, the
//               thread's timer slack at its least); it runs at the same time
//               as the paced producer, so both meet the same load, and only
//               its cycles within the producer's measured span count
//
// One reader serves all three: a C++ consumer (hub::Consumer with its own
// messenger for the program runs, the data block directly for the raw run)
// that drains the ring through hub::ShmQueue, checks that seq has no gap and
// counts records for a fixed time after a warm-up. For the rates the writer
// and the producer process are pinned to one core, the reader to another; the
// pacing run leaves the producer to the scheduler.
//
// Figures: records/s of each path and python / raw; for the pacing run the
// start-to-start intervals of the script's cycles from the records' t_ns
// (time.monotonic_ns() at the top of on_produce): p50, p99, the p99 and the
// largest deviation from the period, the mean (compensation keeps it at the
// period) and overruns (intervals longer than 1.5 periods); the same for the
// plain loop. The rates run in kRateRounds short rounds, the pacing in
// kPacingRounds; each path runs right beside its reference (the pacing at the
// same time as its reference), the ratios are taken per round and their
// median is the figure. The pacing goal also lists each round's overruns of
// both loops: once they pass about 0.5% of the intervals the p99 lands on an
// overrun, and the ratio flips with it.
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_common.hpp"
#include "bench_programs.hpp"
#include "hub/consumer.hpp"
#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/hub_module.hpp"
#include "hub/messenger.hpp"
#include "hub/shm_queue.hpp"
#include "hub/zmq_context.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace {

namespace hub = quorvane::hub;
namespace utils = quorvane::utils;
namespace fs = std::filesystem;
using namespace quorvane::bench;
using namespace std::chrono_literals;

constexpr size_t kRecordSize = 96;
constexpr uint32_t kSlots = 8;
constexpr const char *kCanonicalText = "slot:seq:uint64:1:0|t_ns:uint64:1:0|samples:float32:16:0|label:string:1:16";
constexpr uint64_t kWarmupNs = 500'000'000ULL;
constexpr uint64_t kRateNs = 1'000'000'000ULL;
constexpr uint64_t kPacingNs = 5'000'000'000ULL;
constexpr auto kRecordTimeout = 2000ms;
// The plain loop stamps from before the producer starts (hub registration,
// warm-up) to its end: 60 s at 1 kHz.
constexpr size_t kMaxStamps = 60000;
// The rates swing with whatever else shares the core, so they take more,
// shorter rounds than the pacing, raw and python right after each other.
constexpr int kRateRounds = 7;
constexpr int kPacingRounds = 5;

// One reader run, shared across fork. The reader fills it.
struct ReadControl {
    alignas(64) std::atomic<uint32_t> writer_ready{0};
    alignas(64) std::atomic<uint32_t> stop_writer{0};
    uint64_t records = 0;
    uint64_t first_ns = 0;
    uint64_t last_ns = 0;
    uint64_t gaps = 0;
    uint32_t stamps = 0;
    uint64_t t_ns[kMaxStamps] = {};
    char error[200] = {};
};

void set_error(ReadControl &ctl, const char *what) { std::snprintf(ctl.error, sizeof ctl.error, "%s", what); }

// Logger, crypto, ZeroMQ context and hub module: once per process, so each
// worker starts its own. Log lines go to the worker's log file.
int with_modules(const std::function<int()> &body) {
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    modules.push_back(quorvane::crypto::GetLifecycleModule());
    modules.push_back(hub::GetZMQContextModule());
    modules.push_back(hub::GetLifecycleModule());
    utils::LifecycleGuard guard(std::move(modules));
    return body();
}

// Drains `q` for the warm-up, then counts records for `measure_ns`; keeps
// the t_ns of the counted ones. False (with the reason) on a missing record.
bool drain(hub::QueueReader &q, ReadControl &ctl, uint64_t measure_ns) {
    q.set_verify_checksum(true, false);
    bool have = false;
    uint64_t expect = 0;
    uint64_t t = 0;
    const auto next = [&]() {
        const void *p = q.read_acquire(kRecordTimeout);
        if (p == nullptr) {
            set_error(ctl, "reader: no record within 2 s");
            return false;
        }
        uint64_t seq = 0;
        std::memcpy(&seq, p, 8);
        std::memcpy(&t, static_cast<const char *>(p) + 8, 8);
        q.read_release();
        if (have && seq != expect) ctl.gaps += seq > expect ? seq - expect : 1;
        have = true;
        expect = seq + 1;
        return true;
    };
    const uint64_t start = now_ns();
    while (now_ns() - start < kWarmupNs)
        if (!next()) return false;
    const uint64_t first = now_ns();
    uint64_t n = 0;
    uint64_t now = first;
    while (now - first < measure_ns) {
        if (!next()) return false;
        if (ctl.stamps < kMaxStamps) ctl.t_ns[ctl.stamps++] = t;
        ++n;
        now = now_ns();
    }
    ctl.records = n;
    ctl.first_ns = first;
    ctl.last_ns = now;
    return true;
}

double rate_of(const ReadControl &ctl) {
    return ctl.last_ns > ctl.first_ns ? static_cast<double>(ctl.records) * 1e9 / (ctl.last_ns - ctl.first_ns) : 0.0;
}

std::string channel_hash() {
    const auto d = quorvane::crypto::compute_blake2b_array(kCanonicalText, std::strlen(kCanonicalText));
    return std::string(reinterpret_cast<const char *>(d.data()), d.size());
}

// --- raw data block ----------------------------------------------------------

// The program's loop outside the script, for the C++ writer to do as well:
// each cycle swaps the (empty) incoming queue out under its mutex, and a
// committed slot adds to two counters and stores the cycle's work time,
// read from the clock a second time.
struct LoopChores {
    std::mutex mu;
    std::vector<std::string> incoming;
    std::atomic<uint64_t> written{0}, iterations{0}, work_us{0};

    void drain() {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(mu);
        out.swap(incoming);
    }
    void count(std::chrono::steady_clock::time_point t0) {
        written.fetch_add(1);
        iterations.fetch_add(1);
        const auto now = std::chrono::steady_clock::now();
        work_us.store(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count()));
    }
};

bool raw_run(const CorePair &cores, const std::string &dir, ReadControl &ctl) {
    const std::string name = "/qvr_bench_prod_" + std::to_string(getpid());
    constexpr uint64_t kSecret = 0x9b3c41d07e5a1ULL;
    const pid_t writer = fork_pinned(
        cores.producer,
        [&] {
            return with_modules([&] {
                hub::DataBlockConfig c;
                c.shared_secret = kSecret;
                c.physical_page_size = hub::system_page_size();
                c.logical_unit_size = kRecordSize;
                c.ring_buffer_capacity = kSlots;
                c.policy = hub::DataBlockPolicy::RingBuffer;
                c.consumer_sync_policy = hub::ConsumerSyncPolicy::Sequential;
                c.checksum_policy = hub::ChecksumPolicy::Automatic;
                auto p = hub::create_datablock_producer_impl(name, c.policy, c, nullptr, nullptr);
                auto q = hub::ShmQueue::from_producer_ref(*p, kRecordSize, 0, name);
                if (!q->start()) return 1;
                q->set_checksum_options(true, false);
                ctl.writer_ready.store(1, std::memory_order_release);
                // What the program's loop does around the script besides the
                // record itself: the empty message drain under its mutex, the
                // cycle's two clock reads and its counters.
                LoopChores chores;
                uint64_t seq = 0;
                while (ctl.stop_writer.load(std::memory_order_acquire) == 0) {
                    const auto t0 = std::chrono::steady_clock::now();
                    void *slot = q->write_acquire(100ms);
                    chores.drain();
                    if (slot == nullptr) continue;
                    std::memset(slot, 0, kRecordSize);
                    const uint64_t t = now_ns();
                    std::memcpy(slot, &seq, 8);
                    std::memcpy(static_cast<char *>(slot) + 8, &t, 8);
                    q->write_commit();
                    chores.count(t0);
                    ++seq;
                }
                q.reset();
                return 0;
            });
        },
        dir + "/raw_writer.log");
    const pid_t reader = fork_pinned(
        cores.consumer,
        [&] {
            return with_modules([&] {
                const uint64_t start = now_ns();
                while (ctl.writer_ready.load(std::memory_order_acquire) == 0) {
                    if (now_ns() - start > 10'000'000'000ULL) return 1;
                    usleep(1000);
                }
                auto block = hub::find_datablock_consumer_impl(name, kSecret, nullptr, nullptr, nullptr,
                                                               "BENCH-READER", "bench reader");
                if (!block) {
                    set_error(ctl, "reader: attach refused");
                    return 1;
                }
                auto q = hub::ShmQueue::from_consumer(std::move(block), kRecordSize, 0, name);
                q->start();
                const bool ok = drain(*q, ctl, kRateNs);
                ctl.stop_writer.store(1, std::memory_order_release);
                return ok ? 0 : 1;
            });
        },
        dir + "/raw_reader.log");
    const bool ok = wait_ok(reader);
    ctl.stop_writer.store(1);
    const bool wok = wait_ok(writer);
    shm_unlink(name.c_str()); // the writer removes it; this covers a crash
    return ok && wok;
}

// --- quorvane-producer ---------------------------------------------------------

struct Hub {
    std::string dir;
    std::string endpoint;
    std::string pubkey;
};

void write_role(const std::string &role, const Hub &hub, const std::string &channel, uint64_t secret, int period_ms,
                const char *timing) {
    for (const char *sub : {"logs", "run", "vault", "script/python"}) fs::create_directories(role + "/" + sub);
    using nlohmann::json;
    json cfg{{"hub_dir", hub.dir},
             {"producer", {{"uid", "PROD-BENCH-00000001"}, {"name", "bench"}}},
             {"channel", channel},
             {"target_period_ms", period_ms},
             {"shm", {{"enabled", true}, {"secret", secret}, {"slot_count", kSlots}}},
             {"slot_schema",
              {{"fields", json::array({{{"name", "seq"}, {"type", "uint64"}},
                                       {{"name", "t_ns"}, {"type", "uint64"}},
                                       {{"name", "samples"}, {"type", "float32"}, {"count", 16}},
                                       {{"name", "label"}, {"type", "string"}, {"length", 16}}})}}},
             {"validation", {{"update_checksum", true}}}};
    if (timing != nullptr) cfg["loop_timing"] = timing;
    write_text(role + "/producer.json", cfg.dump(2) + "\n");
    write_text(role + "/script/python/__init__.py", "import time\n"
                                                    "\n"
                                                    "_n = 0\n"
                                                    "\n"
                                                    "\n"
                                                    "def on_produce(out_slot, flexzone, messages, api):\n"
                                                    "    global _n\n"
                                                    "    if out_slot is None:\n"
                                                    "        return False\n"
                                                    "    out_slot.t_ns = time.monotonic_ns()\n"
                                                    "    out_slot.seq = _n\n"
                                                    "    _n += 1\n"
                                                    "    return True\n");
}

// One quorvane-producer run with a draining C++ consumer; false with the
// reason in ctl.error or on stderr.
bool program_run(const CorePair &cores, bool pin, const Hub &hub, const std::string &dir, const std::string &tag,
                 int period_ms, const char *timing, uint64_t measure_ns, ReadControl &ctl) {
    static int run_no = 0;
    const std::string channel = "bench.producer." + std::to_string(getpid()) + "." + std::to_string(run_no++);
    const uint64_t secret = 0x51ED00000001ULL + static_cast<uint64_t>(run_no);
    const std::string role = dir + "/" + tag;
    write_role(role, hub, channel, secret, period_ms, timing);
    ChildProgram producer(QUORVANE_PRODUCER_EXE, {role, "--log-file", role + "/logs/producer.log"},
                          role + "/producer.out", pin ? cores.producer : -1);
    const pid_t reader = fork_pinned(
        cores.consumer,
        [&] {
            return with_modules([&] {
                hub::Messenger messenger;
                if (!messenger.connect(hub.endpoint, hub.pubkey)) {
                    set_error(ctl, "reader: broker connect failed");
                    return 1;
                }
                const uint64_t start = now_ns();
                for (bool listed = false; !listed;) {
                    for (const auto &row : messenger.list_channels(1000))
                        listed = listed || row.value("name", std::string()) == channel;
                    if (!listed && now_ns() - start > 30'000'000'000ULL) {
                        set_error(ctl, "reader: the channel was not registered within 30 s");
                        return 1;
                    }
                    if (!listed) usleep(50'000);
                }
                hub::ConsumerOptions o;
                o.channel_name = channel;
                o.expected_schema_hash = channel_hash();
                o.shared_secret = secret;
                o.consumer_name = "bench reader";
                o.timeout_ms = 10000;
                auto c = hub::Consumer::connect(messenger, o);
                if (!c || c->shm() == nullptr) {
                    set_error(ctl, "reader: cannot attach to the channel");
                    return 1;
                }
                bool ok = false;
                {
                    auto q = hub::ShmQueue::from_consumer_ref(*c->shm(), kRecordSize, 0, channel);
                    q->start();
                    ok = drain(*q, ctl, measure_ns);
                }
                c->close();
                return ok ? 0 : 1;
            });
        },
        role + "/reader.log");
    const bool ok = wait_ok(reader);
    const int rc = producer.stop();
    shm_unlink(channel.c_str()); // gone with a clean stop; this covers a crash
    if (rc != 0) {
        std::fprintf(stderr, "bench_producer: quorvane-producer (%s) ended with %d; see %s\n", tag.c_str(), rc,
                     role.c_str());
        return false;
    }
    return ok;
}

// --- figures -------------------------------------------------------------------

struct Pacing {
    size_t intervals = 0;
    double p50_ms = 0, p99_ms = 0, p99_dev_ms = 0, max_dev_ms = 0, mean_ms = 0;
    size_t overruns = 0;
};

Pacing pacing_of(const ReadControl &ctl, double period_ms) {
    Pacing p;
    std::vector<double> d;
    std::vector<double> dev;
    for (uint32_t i = 1; i < ctl.stamps; ++i) d.push_back(static_cast<double>(ctl.t_ns[i] - ctl.t_ns[i - 1]) / 1e6);
    if (d.empty()) return p;
    p.intervals = d.size();
    p.mean_ms = static_cast<double>(ctl.t_ns[ctl.stamps - 1] - ctl.t_ns[0]) / 1e6 / static_cast<double>(d.size());
    for (double v : d) {
        dev.push_back(std::fabs(v - period_ms));
        if (v > 1.5 * period_ms) ++p.overruns;
    }
    std::sort(d.begin(), d.end());
    std::sort(dev.begin(), dev.end());
    const size_t at99 = std::min(d.size() - 1, d.size() * 99 / 100);
    p.p50_ms = d[d.size() / 2];
    p.p99_ms = d[at99];
    p.p99_dev_ms = dev[at99];
    p.max_dev_ms = dev.back();
    return p;
}

// The plain C++ loop the pacing is compared with, in a process of its own
// (not pinned, as the producer is not): the producer loop's sleep with
// nothing else, stamps in ctl.t_ns. It runs beside the paced producer, from
// before its start until `ctl.stop_writer`, so that both meet the same load;
// only its stamps inside the producer's measured span are compared.
pid_t start_plain_loop(const std::string &dir, ReadControl &ctl) {
    return fork_pinned(
        -1,
        [&] {
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            std::mutex mu;
            std::condition_variable cv;
            const auto period = std::chrono::milliseconds(1);
            auto deadline = std::chrono::steady_clock::now() + period;
            while (ctl.stop_writer.load(std::memory_order_acquire) == 0) {
                const auto top = std::chrono::steady_clock::now();
                if (ctl.stamps < kMaxStamps) ctl.t_ns[ctl.stamps++] = now_ns();
                std::unique_lock<std::mutex> lock(mu);
                if (deadline > top) {
                    cv.wait_until(lock, deadline, [] { return false; });
                    deadline += period;
                } else {
                    deadline += period; // overrun: the schedule is kept, as compensation does
                }
            }
            return 0;
        },
        dir + "/plain_loop.log");
}

// Keeps the stamps of `ctl` within [from_ns, to_ns].
void keep_span(ReadControl &ctl, uint64_t from_ns, uint64_t to_ns) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < ctl.stamps; ++i)
        if (ctl.t_ns[i] >= from_ns && ctl.t_ns[i] <= to_ns) ctl.t_ns[kept++] = ctl.t_ns[i];
    ctl.stamps = kept;
}

void print_pacing(const char *what, const Pacing &p, uint64_t gaps) {
    std::printf("%-28s %10zu %8.3f %8.3f %10.4f %12.3f %8.4f %10zu %6llu\n", what, p.intervals, p.p50_ms, p.p99_ms,
                p.p99_dev_ms, p.max_dev_ms, p.mean_ms, p.overruns, static_cast<unsigned long long>(gaps));
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string listed(const std::vector<double> &v) {
    std::string out;
    for (double x : v) {
        char buf[24];
        std::snprintf(buf, sizeof buf, " %.3f", x);
        out += buf;
    }
    return out;
}

template <class T> std::unique_ptr<T, void (*)(T *)> shared_page() { return {map_shared<T>(), &unmap_shared<T>}; }

// Waits for quorvane-hub to get ready and fills `hub` from its start-up
// line; the port goes into hub.json for the roles. False when it did not.
bool start_hub(ChildProgram &hub_program, Hub &hub) {
    if (!hub_program.wait_for_text(" pubkey=", 20s)) {
        std::fprintf(stderr, "bench_producer: quorvane-hub did not get ready:\n%s\n", hub_program.log().c_str());
        return false;
    }
    const std::string out = hub_program.log();
    const size_t at = out.find("ready endpoint=") + 15;
    hub.endpoint = out.substr(at, out.find(' ', at) - at);
    const size_t key = out.find("pubkey=", at) + 7;
    hub.pubkey = out.substr(key, out.find('\n', key) - key);
    write_text(hub.dir + "/hub.json",
               R"({"hub": {"uid": "HUB-BENCH-00000001", "broker_endpoint": ")" + hub.endpoint + "\"}}");
    return true;
}

// The raw block and the program at max rate, right after each other per
// round; the rounds' python / raw ratios.
std::vector<double> rate_rounds(const CorePair &cores, const Hub &hub, const std::string &dir, bool &all_ok) {
    std::vector<double> rate_ratios;
    std::printf("%-8s %14s %14s %10s %12s %8s\n", "rate", "raw rec/s", "python rec/s", "ratio", "python cycle",
                "gaps");
    for (int round = 1; round <= kRateRounds; ++round) {
        auto raw = shared_page<ReadControl>();
        auto py = shared_page<ReadControl>();
        const bool raw_ok = raw_run(cores, dir, *raw);
        const bool py_ok = program_run(cores, true, hub, dir, "max_rate", 0, nullptr, kRateNs, *py);
        all_ok = all_ok && raw_ok && py_ok;
        if (!raw_ok || !py_ok) {
            std::printf("round %d FAILED: %s\n", round, raw_ok ? py->error : raw->error);
            continue;
        }
        rate_ratios.push_back(rate_of(*py) / rate_of(*raw));
        std::printf("%d of %d %14.0f %14.0f %10.3f %9.2f us %8llu\n", round, kRateRounds, rate_of(*raw), rate_of(*py),
                    rate_ratios.back(), 1e6 / rate_of(*py), static_cast<unsigned long long>(raw->gaps + py->gaps));
    }
    std::printf("(raw: C++ writer on hub::ShmQueue; python: quorvane-producer at max rate; both on cpu %d)\n\n",
                cores.producer);
    return rate_ratios;
}

// The pacing rounds' ratios and each round's overruns of both loops.
struct PacingRounds {
    std::vector<double> ratios;
    std::vector<std::pair<size_t, size_t>> overruns; // producer, plain loop
};

// One pacing round: the paced producer with the plain loop running beside it.
void pacing_round(const CorePair &cores, const Hub &hub, const std::string &dir, PacingRounds &rounds,
                  bool &all_ok) {
    auto paced = shared_page<ReadControl>();
    auto plain = shared_page<ReadControl>();
    // Not pinned: on a busy machine a pinned loop waits for whatever else
    // runs on its core, and the pacing would show that instead.
    const pid_t plain_pid = start_plain_loop(dir, *plain);
    const bool paced_ok =
        program_run(cores, false, hub, dir, "fixed_1ms", 1, "fixed_rate_with_compensation", kPacingNs, *paced);
    plain->stop_writer.store(1, std::memory_order_release);
    const bool plain_ok = wait_ok(plain_pid);
    // The producer's stamps are those of its measured records; the span
    // runs from the first to the last of them.
    if (paced_ok && paced->stamps > 1) keep_span(*plain, paced->t_ns[0], paced->t_ns[paced->stamps - 1]);
    all_ok = all_ok && paced_ok && plain_ok;

    std::printf("pacing: period 1 ms, fixed rate with compensation, start-to-start intervals\n");
    std::printf("%-28s %10s %8s %8s %10s %12s %8s %10s %6s\n", "loop", "intervals", "p50 ms", "p99 ms", "p99 dev ms",
                "max dev ms", "mean ms", "overruns", "gaps");
    const Pacing pp = paced_ok ? pacing_of(*paced, 1.0) : Pacing{};
    const Pacing pr = plain_ok ? pacing_of(*plain, 1.0) : Pacing{};
    paced_ok ? print_pacing("quorvane-producer (python)", pp, paced->gaps)
             : static_cast<void>(std::printf("quorvane-producer FAILED: %s\n", paced->error));
    plain_ok ? print_pacing("plain C++ loop", pr, 0) : static_cast<void>(std::printf("plain C++ loop FAILED\n"));
    if (paced_ok && plain_ok && pr.p99_dev_ms > 0) {
        rounds.ratios.push_back(pp.p99_dev_ms / pr.p99_dev_ms);
        rounds.overruns.emplace_back(pp.overruns, pr.overruns);
        std::printf("%-44s %12.3f\n", "ratio p99 deviation producer / plain loop", rounds.ratios.back());
    }
    std::printf("(deviation: |interval - period|; overruns: intervals above 1.5 periods)\n\n");
}

std::string listed_overruns(const PacingRounds &rounds) {
    std::string out;
    for (const auto &[producer, plain] : rounds.overruns)
        out += " " + std::to_string(producer) + "/" + std::to_string(plain);
    return out;
}

void print_goals(const std::vector<double> &rate_ratios, const PacingRounds &pacing) {
    std::printf("%-52s %8s %8s  %-4s %s\n", "goal (median of the rounds' ratios)", "median", "bound", "met", "rounds");
    const double rate_m = median_of(rate_ratios);
    const double pace_m = median_of(pacing.ratios);
    std::printf("%-52s %8.3f >=%6.2f  %-4s%s\n", "max rate: python / raw block", rate_m, 0.8,
                rate_m >= 0.8 ? "yes" : "NO", listed(rate_ratios).c_str());
    std::printf("%-52s %8.3f <=%6.2f  %-4s%s;  overruns producer/plain loop:%s\n",
                "1 ms pacing: p99 deviation producer / plain loop", pace_m, 1.2,
                pace_m > 0 && pace_m <= 1.2 ? "yes" : "NO", listed(pacing.ratios).c_str(),
                listed_overruns(pacing).c_str());
}

// The rate rounds, the pacing rounds and the goals; false when a run failed.
bool run_rounds(const CorePair &cores, const Hub &hub, const std::string &dir) {
    bool all_ok = true;
    const std::vector<double> rate_ratios = rate_rounds(cores, hub, dir, all_ok);
    PacingRounds pacing;
    for (int round = 1; round <= kPacingRounds; ++round) {
        std::printf("-- pacing round %d of %d\n", round, kPacingRounds);
        pacing_round(cores, hub, dir, pacing, all_ok);
    }
    print_goals(rate_ratios, pacing);
    return all_ok;
}

} // namespace

int main() {
    const CorePair cores = chosen_cores();
    if (cores.producer < 0 || cores.consumer < 0) {
        std::fprintf(stderr, "bench_producer: needs two cores to pin to\n");
        return 1;
    }
    char tmpl[] = "/tmp/qvr_bench_producer_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "bench_producer: mkdtemp failed\n");
        return 1;
    }
    const std::string dir = tmpl;
    std::printf("producer bench: writer/producer on cpu %d, reader on cpu %d; load average %s\n", cores.producer,
                cores.consumer, load_average().c_str());
    std::printf("record %zu B (seq u64, t_ns u64, samples f32 x16, label str16), %u slots, Sequential, slot "
                "checksums written and verified\n\n",
                kRecordSize, kSlots);

    // The hub takes a free port; the role reads it from hub.json.
    Hub hub;
    hub.dir = dir + "/hub";
    fs::create_directories(hub.dir);
    write_text(hub.dir + "/hub.json",
               R"({"hub": {"uid": "HUB-BENCH-00000001", "broker_endpoint": "tcp://127.0.0.1:0"}})");
    bool all_ok = true;
    {
        ChildProgram hub_program(QUORVANE_HUB_EXE, {hub.dir, "--log-file", hub.dir + "/hub.log"}, dir + "/hub.out");
        if (!start_hub(hub_program, hub)) return 1;
        all_ok = run_rounds(cores, hub, dir);
        if (hub_program.stop() != 0) {
            std::fprintf(stderr, "bench_producer: quorvane-hub did not stop cleanly\n");
            all_ok = false;
        }
    }
    std::printf("\nload average after the run: %s\n", load_average().c_str());
    if (all_ok) {
        fs::remove_all(dir);
    } else {
        std::printf("logs kept in %s\n", dir.c_str());
    }
    return all_ok ? 0 : 1;
}
