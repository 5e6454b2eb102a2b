// The shared-memory data block between two processes pinned to two cores,
// beside the machine's own references measured in the same run.
//
// For each record size (64 B, 4 KiB, 64 KiB, 1 MiB), one table group:
//   cache line    one-way time of a cache line between the two cores (p50 of
//                 stamp-to-seen, as the block's latency is taken); above 1 us
//                 the run is flagged: the two cores were shared or busy
//   line + copies the same, with the writer copying a record into the next
//                 slot of a ring as large as the block's before each stamp and
//                 the reader copying it out after: the line as a transport of
//                 such records finds the caches (the polling goal's reference)
//   zmq ipc       libzmq PUSH -> PULL over ipc:// in a temporary folder
//   plain ring    a protocol-free shared-memory ring (two indices) between the
//                 same cores, same slot count: the fair bound
//   memcpy        one copy of the record (hot buffers, one core)
//   BLAKE2b       crypto::compute_blake2b over the record
//   copy+BLAKE2b  a copy of the record into the next slot of a ring as large
//                 as the block's (touched before the clock starts, timed over
//                 whole passes), then BLAKE2b of that fresh copy: the
//                 checksumming writer's own work
//   block         DataBlockProducer -> DataBlockConsumer, Sequential policy
//                 (every record delivered, checked), checksums off and on
// The ring holds about 8 MiB (8 slots of 1 MiB, so it stays in the cache);
// 1 MiB records run again with 16 slots (plain ring and block, checksums off).
// Every figure is taken in kRounds rounds; within a round each reference runs
// right beside the path it is compared to, on the same cores, and a goal's
// ratio is taken per round: memcpy, BLAKE2b and copy+BLAKE2b are taken
// before, between and after the two block runs, and each run is compared
// with the mean of the takes on either side of it. The goal table closing
// the run shows the median of the rounds' ratios and each round's.
// Both transports run the same driver (transfer_driver.hpp): the writer
// copies the payload in and stamps CLOCK_MONOTONIC just before commit; the
// reader reads the clock right after acquire (zmq: after zmq_recv), copies
// the record out and releases it. Throughput is back to back for 1 s;
// latency is one record in flight, with the reader blocking in its acquire
// (p50/p99) and then polling with a zero time-out (poll p50/p99).
//
// Ratios (ours / reference):
//   rec/s     / zmq rec/s
//   MB/s      / bound: size / (memcpy + BLAKE2b when checksums are on), the
//               work each side does per record, both sides in parallel
//   p50, p99  / zmq p50, p99 (both readers blocking)
//   poll p50  / zmq poll p50, and / the line + copies one-way time
//
// bench_datablock --read-cpu [rounds] [reads] [readers] measures instead the thread CPU one
// read costs (read_cpu_mode.cpp).
// Run by hand: bench_datablock. It takes the last two cores it may use
// (QVR_BENCH_CORES="p,c" picks them; QVR_BENCH_SIZES="64,1048576" limits the
// sizes, for profiling one row); an otherwise loaded machine shows in the
// figures, so the load average is printed before and after. The throughput
// loops read the clock once per 64 records, the latency phases per record.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/hub_module.hpp"
#include "read_cpu_mode.hpp"
#include "references.hpp"
#include "transfer_driver.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace {

namespace hub = quorvane::hub;
namespace utils = quorvane::utils;
using namespace quorvane::bench;

constexpr uint64_t kSecret = 0xbe4c4b10c4a11ULL;
constexpr int kTimeoutMs = 5000;
constexpr size_t kSizes[] = {64, 4096, 65536, 1048576};

// Slots in the ring (and the ZeroMQ high-water marks): about 8 MiB of
// records, between 8 and 1024 of them, so the 1 MiB ring stays in the last
// level cache as the protocol-free ring's does.
int ring_capacity(size_t size) {
    return static_cast<int>(std::clamp<size_t>((8u << 20) / size, 8, 1024));
}


constexpr int kRounds = 3;

// One goal of the closing table: its ratio in each round and its bound.
struct Goal {
    std::string what;
    double bound = 0;
    bool at_most = false; // the ratio must stay at or below the bound
    std::vector<double> ratios;
};

double median_of(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Goals {
public:
    void add(const std::string &what, double ratio, double bound, bool at_most = false) {
        for (Goal &g : goals_) {
            if (g.what == what) {
                g.ratios.push_back(ratio);
                return;
            }
        }
        goals_.push_back({what, bound, at_most, {ratio}});
    }

    void print() const {
        std::printf("\n%-58s %8s %8s  %-4s %s\n", "goal (median of the rounds' ratios)", "median", "bound", "met",
                    "rounds");
        for (const Goal &g : goals_) {
            const double m = median_of(g.ratios);
            const bool met = m > 0 && (g.at_most ? m <= g.bound : m >= g.bound);
            std::string rounds;
            for (double r : g.ratios) {
                char buf[16];
                std::snprintf(buf, sizeof buf, " %.2f", r);
                rounds += buf;
            }
            std::printf("%-58s %8.2f %s%7.2f  %-4s%s\n", g.what.c_str(), m, g.at_most ? "<=" : ">=", g.bound,
                        met ? "yes" : "NO", rounds.c_str());
        }
    }

private:
    std::vector<Goal> goals_;
};

// The factories need the hub module; a lifecycle guard works once per
// process, so each worker starts its own. Log lines go to the console sink,
// which is the worker's log file.
int with_hub_modules(const std::function<int()> &body) {
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    modules.push_back(quorvane::crypto::GetLifecycleModule());
    modules.push_back(hub::GetLifecycleModule());
    utils::LifecycleGuard guard(std::move(modules));
    return body();
}

PathResult block_run(size_t size, bool checksums, int capacity, const std::string &dir, const CorePair &cores) {
    static int run_no = 0;
    const std::string name = "/qvr_bench_" + std::to_string(getpid()) + "_" + std::to_string(run_no++);

    const auto producer = [&](RunControl &ctl) {
        return with_hub_modules([&] {
            hub::DataBlockConfig c;
            c.shared_secret = kSecret;
            c.physical_page_size = hub::system_page_size();
            c.logical_unit_size = size;
            c.ring_buffer_capacity = static_cast<uint32_t>(capacity);
            c.policy = hub::DataBlockPolicy::RingBuffer;
            c.consumer_sync_policy = hub::ConsumerSyncPolicy::Sequential;
            c.checksum_policy = checksums ? hub::ChecksumPolicy::Enforced : hub::ChecksumPolicy::None;
            c.hub_name = "bench hub";
            c.producer_name = "bench writer";
            std::unique_ptr<hub::DataBlockProducer> p;
            try {
                p = hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::RingBuffer, c, nullptr, nullptr);
            } catch (const std::exception &e) {
                std::snprintf(ctl.error, sizeof ctl.error, "create: %s", e.what());
                ctl.producer_ready.store(2);
                return 1;
            }
            ctl.producer_ready.store(1, std::memory_order_release);
            const std::vector<std::byte> src = make_payload(size);
            const bool ok = drive_producer(ctl, [&](uint64_t seq, bool last, uint64_t stamp) {
                auto h = p->acquire_write_slot(kTimeoutMs);
                if (!h) {
                    return false;
                }
                const std::span<std::byte> buf = h->buffer_span();
                if (buf.size() < size) {
                    return false;
                }
                std::memcpy(buf.data(), src.data(), size);
                const RecordHead head{seq, stamp != 0 ? stamp : now_ns(), last ? 1u : 0u};
                std::memcpy(buf.data(), &head, sizeof head);
                return h->commit(size) && p->release_write_slot(*h);
            });
            return ok ? 0 : 1;
        });
    };

    const auto consumer = [&](RunControl &ctl) {
        return with_hub_modules([&] {
            auto c = hub::find_datablock_consumer_impl(name, kSecret, nullptr, nullptr, nullptr, "BENCH-READER",
                                                       "bench reader");
            if (!c) {
                set_error(ctl, "consumer: attach refused");
                return 1;
            }
            std::vector<std::byte> dst(size);
            const bool ok = drive_consumer(ctl, [&](RecordHead &head, uint64_t *acquired, bool poll) {
                std::unique_ptr<hub::SlotConsumeHandle> h;
                if (poll) {
                    const uint64_t start = now_ns();
                    while (!(h = c->acquire_consume_slot(0))) {
                        if (now_ns() - start > static_cast<uint64_t>(kTimeoutMs) * 1000000ULL) {
                            return false;
                        }
                    }
                } else {
                    h = c->acquire_consume_slot(kTimeoutMs);
                }
                if (acquired != nullptr) {
                    *acquired = now_ns();
                }
                if (!h || !h->read(dst.data(), size, 0)) {
                    return false;
                }
                std::memcpy(&head, dst.data(), sizeof head);
                return c->release_consume_slot(*h);
            });
            return ok ? 0 : 1;
        });
    };

    const std::string tag = std::string(checksums ? "/block_cksum_" : "/block_plain_") + std::to_string(size) + "_" +
                            std::to_string(capacity);
    PathResult r = run_pair(cores, size, dir + tag, producer, consumer);
    shm_unlink(name.c_str()); // the writer removes it; this covers a crash
    return r;
}

std::string size_label(size_t size) {
    if (size >= (1u << 20)) {
        return std::to_string(size >> 20) + " MiB";
    }
    if (size >= 1024) {
        return std::to_string(size >> 10) + " KiB";
    }
    return std::to_string(size) + " B";
}

// Fixed-width cells; "-" where a figure does not apply.
std::string num(double v, const char *fmt = "%.3g") {
    if (v <= 0) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Operations per second of an operation taking `ns`; 0 when it was not measured.
double per_s(double ns) { return ns > 0 ? 1e9 / ns : 0.0; }

std::string ratio(double ours, double ref) { return ours > 0 && ref > 0 ? num(ours / ref, "%.2f") : "-"; }

struct Row {
    std::string size, path, rps, mbps, p50, p99, poll50, poll99;
    std::string r_rps, r_mbps, r_p50, r_p99, r_poll, r_line;
};

void print_row(const Row &r) {
    std::printf("%-7s %-16s %9s %9s %8s %8s %8s %8s | %7s %7s %7s %7s %7s %8s\n", r.size.c_str(), r.path.c_str(),
                r.rps.c_str(), r.mbps.c_str(), r.p50.c_str(), r.p99.c_str(), r.poll50.c_str(), r.poll99.c_str(),
                r.r_rps.c_str(), r.r_mbps.c_str(), r.r_p50.c_str(), r.r_p99.c_str(), r.r_poll.c_str(),
                r.r_line.c_str());
    std::fflush(stdout);
}

Row path_row(const std::string &size, const std::string &path, const PathResult &r) {
    Row row;
    row.size = size;
    row.path = path;
    if (!r.ok) {
        row.rps = "FAILED: " + r.error;
        return row;
    }
    row.rps = num(r.throughput.records_per_s);
    row.mbps = num(r.throughput.bytes_per_s / 1e6);
    row.p50 = num(r.wait.p50_us, "%.2f");
    row.p99 = num(r.wait.p99_us, "%.2f");
    row.poll50 = num(r.poll.p50_us, "%.2f");
    row.poll99 = num(r.poll.p99_us, "%.2f");
    return row;
}

void print_failed(const Row &row) {
    std::printf("%-7s %-16s %s\n", row.size.c_str(), row.path.c_str(), row.rps.c_str());
}

// A path's row, or its failure.
void print_path(const Row &row, bool ok) { ok ? print_row(row) : print_failed(row); }

// The work each side of the block does per record, timed on the producer's core.
struct SideRefs {
    double copy_ns = 0;       // memcpy
    double hash_ns = 0;       // BLAKE2b
    double fresh_hash_ns = 0; // copy+BLAKE2b
    bool ok() const { return copy_ns > 0 && hash_ns > 0 && fresh_hash_ns > 0; }
};

SideRefs side_refs(size_t size, const CorePair &cores) {
    return {memcpy_ns(size, cores.producer), blake2b_ns(size, cores.producer),
            blake2b_fresh_copy_ns(size, ring_capacity(size), cores.producer)};
}

double mean_of(double a, double b) { return a > 0 && b > 0 ? (a + b) / 2 : 0.0; }

// The references of a block run: the mean of the takes just before and just after it.
SideRefs mean_of(const SideRefs &a, const SideRefs &b) {
    return {mean_of(a.copy_ns, b.copy_ns), mean_of(a.hash_ns, b.hash_ns), mean_of(a.fresh_hash_ns, b.fresh_hash_ns)};
}

void print_side_refs(const std::string &label, size_t size, const SideRefs &refs) {
    const auto mbps = [&](double ns) { return num(per_s(ns) * size / 1e6); };
    print_row({label, "memcpy", num(per_s(refs.copy_ns)), mbps(refs.copy_ns), "-", "-", "-", "-", "", "", "", "", "",
               ""});
    print_row({label, "BLAKE2b", num(per_s(refs.hash_ns)), mbps(refs.hash_ns), "-", "-", "-", "-", "", "", "", "", "",
               ""});
    print_row({label, "copy+BLAKE2b", num(per_s(refs.fresh_hash_ns)), mbps(refs.fresh_hash_ns), "-", "-", "-", "-",
               "", "", "", "", "", ""});
}

// What every size group of the run shares.
struct BenchRun {
    CorePair cores;
    std::string dir;
    Goals goals;
    bool all_ok = true;
    bool shared_cores = false;
};

// The cache line's one-way time, bare and with the record's copies around it.
struct LineTimes {
    double line_ns = 0;
    double loaded_ns = 0;
};

LineTimes measure_lines(BenchRun &run, const std::string &label, size_t size) {
    // The cache line is taken again beside each size: the ratio of a round
    // uses the figure measured next to it.
    LineTimes t;
    t.line_ns = cache_line_one_way_ns(run.cores);
    print_row({label, "cache line 1-way", "-", "-", "-", "-", num(t.line_ns / 1e3, "%.3f"), "-", "", "", "", "", "",
               ""});
    // The same line with the record's copies around each trip: a poll of
    // a large record meets caches the copies have filled, which a bare
    // line never does; the polling goal compares with this one.
    t.loaded_ns = cache_line_one_way_ns(run.cores, size, ring_capacity(size));
    print_row({label, "line + copies", "-", "-", "-", "-", num(t.loaded_ns / 1e3, "%.3f"), "-", "", "", "", "", "",
               ""});
    // Two separate cores pass a line in well under a microsecond; far more
    // means the two workers took turns on one core (or another job ran there).
    if (t.line_ns > 1000.0) {
        run.shared_cores = true;
        std::printf("WARNING: cache-line one-way %.0f ns: the two cores look shared or busy; figures are not "
                    "comparable\n",
                    t.line_ns);
    }
    run.all_ok = run.all_ok && t.line_ns > 0 && t.loaded_ns > 0;
    return t;
}

// With checksums off: the block's polling p50 against the line + copies,
// taken again after the block, counted only when the two takes agree.
void polling_goal(BenchRun &run, const std::string &label, size_t size, const PathResult &ours, double loaded_line_ns) {
    // The two vCPUs may be moved between host cores while the block
    // runs (a line between them then takes 0.07 us or 0.3 us); a
    // round whose reference moved that much compares two machines.
    const double after_ns = cache_line_one_way_ns(run.cores, size, ring_capacity(size));
    const double moved = std::max(after_ns, loaded_line_ns) / std::max(1.0, std::min(after_ns, loaded_line_ns));
    if (after_ns > 0 && moved <= 1.5) {
        run.goals.add(label + " cksum off: polling p50 / line+copies p50",
                      ours.poll.p50_us * 2e3 / (loaded_line_ns + after_ns), 3.0, true);
    } else {
        std::printf("%-7s line + copies %.3f us before the block, %.3f us after: the cores moved, the "
                    "polling ratio of this round is not counted\n",
                    label.c_str(), loaded_line_ns / 1e3, after_ns / 1e3);
    }
}

// The references a block run is compared with.
struct Beside {
    const PathResult &zmq;
    const PathResult &ring;
    SideRefs refs;
    double loaded_line_ns = 0;
};

Row block_row(const std::string &label, size_t size, bool checksums, const PathResult &ours, const Beside &ref) {
    Row row = path_row(label, checksums ? "block cksum on" : "block cksum off", ours);
    const double bound_bps = per_s(ref.refs.copy_ns + (checksums ? ref.refs.hash_ns : 0.0)) * size;
    row.r_rps = ratio(ours.throughput.records_per_s, ref.zmq.throughput.records_per_s);
    row.r_mbps = ratio(ours.throughput.bytes_per_s, bound_bps);
    row.r_p50 = ratio(ours.wait.p50_us, ref.zmq.wait.p50_us);
    row.r_p99 = ratio(ours.wait.p99_us, ref.zmq.wait.p99_us);
    row.r_poll = ratio(ours.poll.p50_us, ref.zmq.poll.p50_us);
    row.r_line = ratio(ours.poll.p50_us * 1e3, ref.loaded_line_ns);
    return row;
}

void add_block_goals(BenchRun &run, const std::string &label, size_t size, bool checksums, const PathResult &ours,
                     const Beside &ref) {
    const double rps = ours.throughput.records_per_s;
    if (!checksums && size == 64) {
        run.goals.add("64 B cksum off: rec/s / zmq ipc", rps / ref.zmq.throughput.records_per_s, 1.0);
        run.goals.add("64 B cksum off: rec/s / plain shm ring", rps / ref.ring.throughput.records_per_s, 0.5);
    }
    if (!checksums && size == (1u << 20)) {
        run.goals.add("1 MiB cksum off: MB/s / plain shm ring", rps / ref.ring.throughput.records_per_s, 0.8);
        if (ref.refs.copy_ns > 0) {
            run.goals.add("1 MiB cksum off: MB/s / memcpy", rps / per_s(ref.refs.copy_ns), 0.5);
        }
    }
    if (checksums && ref.refs.fresh_hash_ns > 0) {
        run.goals.add(label + " cksum on: MB/s / copy+BLAKE2b", rps / per_s(ref.refs.fresh_hash_ns), 0.9);
    }
    if (ours.poll.p50_us > 0) {
        run.goals.add(label + (checksums ? " cksum on" : " cksum off") + ": blocking p50 / polling p50",
                      ours.wait.p50_us / ours.poll.p50_us, 2.0, true);
    }
    // With checksums on, hashing the record is most of the latency.
    if (ours.poll.p50_us > 0 && !checksums) {
        polling_goal(run, label, size, ours, ref.loaded_line_ns);
    }
}

// The block with checksums off, then on; the side references are taken
// before, between and after the two runs, so each run's ratios use the
// takes right beside it. Returns the last take.
SideRefs block_rows(BenchRun &run, const std::string &label, size_t size, Beside ref) {
    SideRefs before = ref.refs;
    for (const bool checksums : {false, true}) {
        const PathResult ours = block_run(size, checksums, ring_capacity(size), run.dir, run.cores);
        const SideRefs after = side_refs(size, run.cores);
        run.all_ok = run.all_ok && ours.ok && after.ok();
        ref.refs = mean_of(before, after);
        before = after;
        if (!ours.ok) {
            print_failed(path_row(label, checksums ? "block cksum on" : "block cksum off", ours));
            continue;
        }
        print_row(block_row(label, size, checksums, ours, ref));
        add_block_goals(run, label, size, checksums, ours, ref);
    }
    return before;
}

// Large records also with twice the slots: whether the ring still fits the
// cache decides much of their rate, so both sizes are shown. The memcpy the
// block is compared with is the mean of the take before the plain ring and
// one right after the block.
void twice_slots_rows(BenchRun &run, const std::string &label, size_t size, const SideRefs &before) {
    const int twice = 2 * ring_capacity(size);
    const std::string tag = "x" + std::to_string(twice) + " ";
    const PathResult ring2 = plain_ring(size, twice, run.cores, run.dir + "/ring2_" + std::to_string(size));
    const PathResult ours2 = block_run(size, false, twice, run.dir, run.cores);
    const double copy_ns = mean_of(before.copy_ns, memcpy_ns(size, run.cores.producer));
    print_path(path_row(label, tag + "plain ring", ring2), ring2.ok);
    print_path(path_row(label, tag + "block off", ours2), ours2.ok);
    run.all_ok = run.all_ok && ring2.ok && ours2.ok && copy_ns > 0;
    if (ring2.ok && ours2.ok) {
        const double rps2 = ours2.throughput.records_per_s;
        run.goals.add(label + " " + tag + "slots cksum off: MB/s / plain shm ring",
                      rps2 / ring2.throughput.records_per_s, 0.8);
        if (copy_ns > 0) {
            run.goals.add(label + " " + tag + "slots cksum off: MB/s / memcpy", rps2 / per_s(copy_ns), 0.5);
        }
    }
}

// One table group: the references and the block at one record size.
void run_size(BenchRun &run, size_t size) {
    const std::string label = size_label(size);
    const LineTimes lines = measure_lines(run, label, size);
    const PathResult zmq = zmq_push_pull(size, ring_capacity(size), run.dir, run.cores);
    print_path(path_row(label, "zmq ipc", zmq), zmq.ok);
    const PathResult ring = plain_ring(size, ring_capacity(size), run.cores, run.dir + "/ring_" + std::to_string(size));
    print_path(path_row(label, "plain shm ring", ring), ring.ok);
    const SideRefs refs = side_refs(size, run.cores);
    print_side_refs(label, size, refs);
    run.all_ok = run.all_ok && zmq.ok && ring.ok && refs.ok();
    const SideRefs last = block_rows(run, label, size, Beside{zmq, ring, refs, lines.loaded_ns});
    std::printf("%-7s ring %d slots (%zu KiB), zmq high-water marks %d\n", label.c_str(), ring_capacity(size),
                static_cast<size_t>(ring_capacity(size)) * size / 1024, ring_capacity(size));
    if (size >= (1u << 20)) {
        twice_slots_rows(run, label, size, last);
    }
}

// QVR_BENCH_SIZES="64,1048576" measures only those sizes (profiling one row).
std::vector<size_t> chosen_sizes() {
    std::vector<size_t> sizes(std::begin(kSizes), std::end(kSizes));
    if (const char *env = std::getenv("QVR_BENCH_SIZES")) {
        sizes.clear();
        for (const char *p = env; *p != '\0';) {
            char *end = nullptr;
            const unsigned long long v = std::strtoull(p, &end, 10);
            if (end == p) {
                break;
            }
            if (v >= sizeof(RecordHead)) {
                sizes.push_back(static_cast<size_t>(v));
            }
            p = *end == ',' ? end + 1 : end;
        }
    }
    return sizes;
}

void print_header(const CorePair &cores) {
    std::printf("data block, producer on cpu %d -> consumer on cpu %d; load average %s\n", cores.producer,
                cores.consumer, load_average().c_str());
    std::printf("rec/s records per second; MB/s 10^6 bytes per second; latencies in us (commit stamp to acquire);\n"
                "ratios ours / reference: rec/s, p50, p99, poll p50 / zmq ipc; MB/s / bound = size / (memcpy [+ BLAKE2b]);\n"
                "xline = poll p50 / line + copies one-way (rates: above 1 beats the reference; times: below 1 does)\n\n");
    print_row({"size", "path", "rec/s", "MB/s", "p50", "p99", "poll p50", "poll p99", "xrec/s", "xMB/s", "xp50",
               "xp99", "xpoll", "xline"});
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--read-cpu") == 0) {
        return quorvane::bench::run_read_cpu_mode(argc, argv);
    }
    BenchRun run;
    run.cores = chosen_cores();
    if (run.cores.producer < 0 || run.cores.consumer < 0) {
        std::fprintf(stderr, "bench_datablock: needs two cores to pin to\n");
        return 1;
    }
    char tmpl[] = "/tmp/qvr_bench_datablock_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "bench_datablock: mkdtemp failed\n");
        return 1;
    }
    run.dir = tmpl;
    print_header(run.cores);
    const std::vector<size_t> sizes = chosen_sizes();
    for (int round = 1; round <= kRounds; ++round) {
        std::printf("-- round %d of %d\n", round, kRounds);
        for (const size_t size : sizes) {
            run_size(run, size);
        }
    }
    run.goals.print();
    if (run.shared_cores) {
        std::printf("(cores looked shared: the goal table above is not a valid measurement)\n");
    }
    std::printf("\nload average after the run: %s\n", load_average().c_str());
    if (run.all_ok) {
        std::filesystem::remove_all(run.dir);
    } else {
        std::printf("worker logs kept in %s\n", run.dir.c_str());
    }
    return run.all_ok ? 0 : 1;
}
