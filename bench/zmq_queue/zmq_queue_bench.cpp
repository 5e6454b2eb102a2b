// hub::ZmqQueue between two processes over tcp loopback, beside raw libzmq
// PUSH -> PULL between two processes measured in the same run.
//
// For each item size (16 B as two uint64 fields; 1 KiB and 64 KiB as one
// "bytes" field):
//   ours   push_to (bind, Block, send ring depth 64, SNDHWM 64) ->
//          pull_from (connect, receive ring depth 64); the writer fills the
//          head of its staging buffer and commits, the reader copies the
//          head out of each item it acquires.
//   raw    PUSH (bind, SNDHWM 64, blocking zmq_send of a message the size of
//          our frame) -> PULL (connect, zmq_recv into a preallocated buffer).
// Both run the same driver (bench/common's two-process runner, one
// throughput phase): a warm-up item acknowledged, then items back to back
// for 1 s, the last one flagged; rate = items the reader took / (first
// item's stamp .. reader holding the last). Our reader's ring drops its
// oldest entry when full, so lost items show in recv_overflow_count and are
// not counted as delivered.
// Each process gets --cores-per-side cores of its own (default 2: the
// queue's thread and libzmq's I/O thread run beside the caller). Encode and decode are timed alone, one
// core. Every size runs --runs times (default 3); the table shows medians.
//
// --writer-cpus and --reader-cpus (comma-separated lists) pin the two
// processes to the given cores instead.
//
// Run by hand: bench_zmq_queue [--runs N] [--cores-per-side N] [--only 0|1|2]
//              [--writer-cpus A,B --reader-cpus C,D].
#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "hub/endpoints/item_frame.hpp"
#include "hub/zmq_queue.hpp"
#include "references.hpp"
#include "transfer_driver.hpp"

namespace {

namespace hub = quorvane::hub;
namespace wd = quorvane::hub::wire_detail;
using namespace quorvane::bench;

constexpr int kDepth = 64;
constexpr int kTimeoutMs = 5000;
constexpr uint64_t kRunNs = 1'000'000'000ULL;

struct Shape {
    const char *label;
    std::vector<hub::ZmqSchemaField> schema;
};

const Shape kShapes[] = {
    {"16 B", {{"uint64", 1, 0}, {"uint64", 1, 0}}},
    {"1 KiB", {{"bytes", 1, 1024}}},
    {"64 KiB", {{"bytes", 1, 65536}}},
};

// What the workers leave for the parent besides RunControl.
struct Side {
    char endpoint[256] = {};
    hub::QueueMetrics writer{};
    hub::QueueMetrics reader{};
    uint64_t sent = 0;
};

// The item's head. Two-field items (16 B) carry seq | last << 63 and the
// stamp; larger items carry a RecordHead at their start.
void put_head(void *item, size_t item_size, uint64_t seq, uint64_t stamp, bool last) {
    if (item_size == 16) {
        const uint64_t v[2] = {seq | (last ? 1ULL << 63 : 0), stamp};
        std::memcpy(item, v, sizeof v);
    } else {
        const RecordHead h{seq, stamp, last ? 1u : 0u};
        std::memcpy(item, &h, sizeof h);
    }
}

RecordHead get_head(const void *item, size_t item_size) {
    if (item_size == 16) {
        uint64_t v[2];
        std::memcpy(v, item, sizeof v);
        return RecordHead{v[0] & ~(1ULL << 63), v[1], v[0] >> 63};
    }
    RecordHead h{};
    std::memcpy(&h, item, sizeof h);
    return h;
}

bool pin_to_set(const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Throughput driver shared by both paths. `send(seq, last)` publishes one
// item; `recv(head)` takes the next one (false on time-out).
template <typename Send> bool drive_sender(RunControl &ctl, Side &side, Send &&send) {
    if (!spin_until(ctl.consumer_ready, 1u)) return set_error(ctl, "producer: consumer never got ready"), false;
    uint64_t seq = 0;
    if (!send(seq++, false) || !spin_until(ctl.acked, uint64_t{1})) {
        return set_error(ctl, "producer: warm-up item not acknowledged"), false;
    }
    const uint64_t start = now_ns();
    for (;;) {
        const bool last = now_ns() - start >= kRunNs;
        if (!send(seq++, last)) return set_error(ctl, "producer: send failed"), false;
        if (last) break;
    }
    side.sent = seq - 1;
    return spin_until(ctl.phase_done, 1u);
}

template <typename Recv> bool drive_receiver(RunControl &ctl, Recv &&recv) {
    ctl.consumer_ready.store(1, std::memory_order_release);
    RecordHead head{};
    if (!recv(head)) return set_error(ctl, "consumer: no warm-up item"), false;
    ctl.acked.store(1, std::memory_order_release);
    uint64_t records = 0;
    uint64_t last_seq = 0;
    do {
        if (!recv(head)) return set_error(ctl, "consumer: no item"), false;
        if (head.seq <= last_seq) return set_error(ctl, "consumer: items out of order"), false;
        last_seq = head.seq;
        if (records++ == 0) ctl.first_stamp_ns = head.stamp_ns;
    } while (head.last == 0);
    ctl.end_ns = now_ns();
    ctl.records = records;
    ctl.phase_done.store(1, std::memory_order_release);
    return true;
}

struct Figures {
    bool ok = false;
    double items_per_s = 0;
    Side side;
    std::string error;
};

// Runs one pair; the workers re-pin themselves to their two cores.
template <typename P, typename C>
Figures run(const std::vector<int> &pcpus, const std::vector<int> &ccpus, size_t item_size, const std::string &log,
            P &&producer, C &&consumer) {
    auto *side = map_shared<Side>();
    const CorePair cores{pcpus[0], ccpus[0]};
    const PathResult r = run_pair(
        cores, item_size, log,
        [&](RunControl &ctl) { return pin_to_set(pcpus) ? producer(ctl, *side) : 3; },
        [&](RunControl &ctl) { return pin_to_set(ccpus) ? consumer(ctl, *side) : 3; });
    Figures f;
    f.ok = r.ok;
    f.items_per_s = r.throughput.records_per_s;
    f.side = *side;
    f.error = r.error;
    unmap_shared(side);
    return f;
}

Figures ours(const Shape &shape, size_t item_size, const std::vector<int> &p, const std::vector<int> &c,
             const std::string &dir) {
    const auto producer = [&](RunControl &ctl, Side &side) {
        auto w = hub::ZmqQueue::push_to("tcp://127.0.0.1:0", shape.schema, "aligned", true, std::nullopt, kDepth,
                                        kDepth, hub::OverflowPolicy::Block, 10);
        if (!w || !w->start()) {
            ctl.producer_ready.store(2);
            return 1;
        }
        auto &q = dynamic_cast<hub::ZmqQueue &>(*w);
        std::snprintf(side.endpoint, sizeof side.endpoint, "%s", q.actual_endpoint().c_str());
        {
            // Payload bytes once, as the raw path's message buffer holds them.
            const std::vector<std::byte> payload = make_payload(item_size);
            void *buf = w->write_acquire(std::chrono::milliseconds(kTimeoutMs));
            if (buf == nullptr) return 1;
            std::memcpy(buf, payload.data(), item_size);
            w->write_discard();
        }
        ctl.producer_ready.store(1, std::memory_order_release);
        const bool ok = drive_sender(ctl, side, [&](uint64_t seq, bool last) {
            void *buf = w->write_acquire(std::chrono::milliseconds(kTimeoutMs));
            if (buf == nullptr) return false;
            put_head(buf, item_size, seq, now_ns(), last);
            w->write_commit();
            return true;
        });
        side.writer = w->metrics();
        return ok ? 0 : 1;
    };
    const auto consumer = [&](RunControl &ctl, Side &side) {
        auto r = hub::ZmqQueue::pull_from(side.endpoint, shape.schema, "aligned", false, kDepth, std::nullopt);
        if (!r || !r->start()) return set_error(ctl, "pull_from failed"), 1;
        const bool ok = drive_receiver(ctl, [&](RecordHead &head) {
            const void *item = r->read_acquire(std::chrono::milliseconds(kTimeoutMs));
            if (item == nullptr) return false;
            head = get_head(item, item_size);
            return true;
        });
        side.reader = r->metrics();
        return ok ? 0 : 1;
    };
    return run(p, c, item_size, dir + "/ours_" + std::to_string(item_size), producer, consumer);
}

struct RawSocket {
    void *ctx = zmq_ctx_new();
    void *sock = nullptr;
    RawSocket(int type) : sock(zmq_socket(ctx, type)) {
        if (type == ZMQ_PUSH) zmq_setsockopt(sock, ZMQ_SNDHWM, &kDepth, sizeof kDepth);
        const int linger = 0;
        zmq_setsockopt(sock, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(sock, ZMQ_RCVTIMEO, &kTimeoutMs, sizeof kTimeoutMs);
    }
    ~RawSocket() {
        zmq_close(sock);
        zmq_ctx_term(ctx);
    }
};

Figures raw(size_t item_size, size_t message_size, const std::vector<int> &p, const std::vector<int> &c,
            const std::string &dir) {
    const auto producer = [&](RunControl &ctl, Side &side) {
        RawSocket push(ZMQ_PUSH);
        if (zmq_bind(push.sock, "tcp://127.0.0.1:0") != 0) {
            ctl.producer_ready.store(2);
            return 1;
        }
        size_t len = sizeof side.endpoint;
        zmq_getsockopt(push.sock, ZMQ_LAST_ENDPOINT, side.endpoint, &len);
        std::vector<std::byte> buf = make_payload(message_size);
        ctl.producer_ready.store(1, std::memory_order_release);
        const bool ok = drive_sender(ctl, side, [&](uint64_t seq, bool last) {
            put_head(buf.data(), item_size, seq, now_ns(), last);
            return zmq_send(push.sock, buf.data(), message_size, 0) == static_cast<int>(message_size);
        });
        return ok ? 0 : 1;
    };
    const auto consumer = [&](RunControl &ctl, Side &side) {
        RawSocket pull(ZMQ_PULL);
        if (zmq_connect(pull.sock, side.endpoint) != 0) return set_error(ctl, "zmq_connect failed"), 1;
        std::vector<std::byte> buf(message_size);
        const bool ok = drive_receiver(ctl, [&](RecordHead &head) {
            if (zmq_recv(pull.sock, buf.data(), message_size, 0) != static_cast<int>(message_size)) return false;
            head = get_head(buf.data(), item_size);
            return true;
        });
        return ok ? 0 : 1;
    };
    return run(p, c, item_size, dir + "/raw_" + std::to_string(item_size), producer, consumer);
}

// Nanoseconds per encode and per decode of one item, on one core.
void time_codec(const Shape &shape, int cpu, double &enc_ns, double &dec_ns, size_t &frame_size) {
    pin_to_cpu(cpu);
    const wd::FieldLayout layout = wd::compute_field_layout(shape.schema, "aligned");
    std::vector<std::byte> item = make_payload(layout.item_size);
    put_head(item.data(), layout.item_size, 123456789, now_ns(), false);
    msgpack::sbuffer buf(8192);
    wd::encode_frame(buf, {}, 123456789, layout.fields, item.data());
    frame_size = buf.size();
    const uint64_t n = std::max<uint64_t>(2000, 20'000'000 / (layout.item_size + 64));
    uint64_t t0 = now_ns();
    for (uint64_t i = 0; i < n; ++i) {
        wd::encode_frame(buf, {}, 123456789 + i, layout.fields, item.data());
        asm volatile("" : : "r"(buf.data()) : "memory");
    }
    enc_ns = static_cast<double>(now_ns() - t0) / static_cast<double>(n);
    std::vector<std::byte> out(layout.item_size);
    t0 = now_ns();
    for (uint64_t i = 0; i < n; ++i) {
        const wd::DecodedFrame d = wd::decode_frame(buf.data(), buf.size(), layout.fields, out.data(), out.size());
        asm volatile("" : : "r"(out.data()), "r"(d.seq) : "memory");
    }
    dec_ns = static_cast<double>(now_ns() - t0) / static_cast<double>(n);
}

// "3,4" -> {3, 4}; empty on anything else.
std::vector<int> parse_cpus(const char *text) {
    std::vector<int> cpus;
    for (const char *p = text; *p != '\0';) {
        char *end = nullptr;
        const long c = std::strtol(p, &end, 10);
        if (end == p || c < 0 || c >= CPU_SETSIZE) return {};
        cpus.push_back(static_cast<int>(c));
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') return {};
    }
    return cpus;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int runs = 3;
    size_t per_side = 2;
    int only = -1; // --only I: the I-th item size alone (0: 16 B, 1: 1 KiB, 2: 64 KiB)
    std::vector<int> writer_cpus, reader_cpus;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--writer-cpus") == 0) writer_cpus = parse_cpus(argv[i + 1]);
        if (std::strcmp(argv[i], "--reader-cpus") == 0) reader_cpus = parse_cpus(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--cores-per-side") == 0) per_side = std::clamp(std::atoi(argv[i + 1]), 1, 4);
        if (std::strcmp(argv[i], "--only") == 0) only = std::atoi(argv[i + 1]);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) allowed.push_back(c);
    }
    if (allowed.size() < 2 * per_side) {
        std::fprintf(stderr, "bench_zmq_queue needs %zu cores, has %zu\n", 2 * per_side, allowed.size());
        return 1;
    }
    // The last cores allowed, away from core 0 and its interrupts.
    std::vector<int> pcpus(allowed.end() - static_cast<long>(2 * per_side), allowed.end() - static_cast<long>(per_side));
    std::vector<int> ccpus(allowed.end() - static_cast<long>(per_side), allowed.end());
    if (!writer_cpus.empty() || !reader_cpus.empty()) {
        if (writer_cpus.empty() || reader_cpus.empty()) {
            std::fprintf(stderr, "bench_zmq_queue: --writer-cpus and --reader-cpus go together (lists like 3,4)\n");
            return 1;
        }
        pcpus = writer_cpus;
        ccpus = reader_cpus;
    }
    char tmpl[] = "/tmp/qvr_bench_zmq_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;

    std::printf("hub::ZmqQueue vs raw libzmq PUSH/PULL, tcp loopback, Block, depth %d, %d run(s) per size\n", kDepth,
                runs);
    const auto list = [](const std::vector<int> &v) {
        std::string s;
        for (int c : v) s += (s.empty() ? "" : ",") + std::to_string(c);
        return s;
    };
    std::printf("writer process on cpus %s; reader process on cpus %s; load average before: %s\n",
                list(pcpus).c_str(), list(ccpus).c_str(), load_average().c_str());
    std::printf("\n%-7s %6s %12s %9s %12s %9s %7s %8s %8s  %s\n", "item", "frame", "ours it/s", "ours MB/s",
                "raw it/s", "raw MB/s", "ratio", "enc ns", "dec ns",
                "counters (writer retry/drop/overrun, reader overflow/frame err/gap)");
    bool all_ok = true;
    for (const Shape &shape : kShapes) {
        if (only >= 0 && &shape != &kShapes[only % 3]) continue;
        const size_t item_size = wd::compute_field_layout(shape.schema, "aligned").item_size;
        double enc = 0, dec = 0;
        size_t frame = 0;
        {
            // Timed in a child so that the parent keeps its affinity.
            auto *page = map_shared<std::array<double, 3>>();
            const pid_t pid = fork_pinned(pcpus[0], [&] {
                size_t fs = 0;
                time_codec(shape, pcpus[0], (*page)[0], (*page)[1], fs);
                (*page)[2] = static_cast<double>(fs);
                return 0;
            });
            wait_ok(pid);
            enc = (*page)[0];
            dec = (*page)[1];
            frame = static_cast<size_t>((*page)[2]);
            unmap_shared(page);
        }
        std::vector<double> our_rates, raw_rates, ratios;
        Figures last_ours;
        for (int i = 0; i < runs; ++i) {
            const Figures o = ours(shape, item_size, pcpus, ccpus, dir);
            const Figures r = raw(item_size, frame, pcpus, ccpus, dir);
            if (!o.ok || !r.ok) {
                std::printf("%-7s run %d failed: %s %s\n", shape.label, i, o.error.c_str(), r.error.c_str());
                all_ok = false;
                continue;
            }
            our_rates.push_back(o.items_per_s);
            raw_rates.push_back(r.items_per_s);
            ratios.push_back(o.items_per_s / r.items_per_s);
            last_ours = o;
            std::printf("  %-7s run %d: ours %.0f it/s, raw %.0f it/s, ratio %.2f (ours dropped %llu, load %s)\n",
                        shape.label, i, o.items_per_s, r.items_per_s, o.items_per_s / r.items_per_s,
                        static_cast<unsigned long long>(o.side.reader.recv_overflow_count +
                                                        o.side.writer.send_drop_count),
                        load_average().c_str());
        }
        const double om = median(our_rates), rm = median(raw_rates);
        const hub::QueueMetrics &w = last_ours.side.writer;
        const hub::QueueMetrics &rd = last_ours.side.reader;
        std::printf("%-7s %6zu %12.0f %9.1f %12.0f %9.1f %7.2f %8.0f %8.0f  %llu/%llu/%llu, %llu/%llu/%llu\n",
                    shape.label, frame, om, om * static_cast<double>(item_size) / 1e6, rm,
                    rm * static_cast<double>(item_size) / 1e6, median(ratios), enc, dec,
                    static_cast<unsigned long long>(w.send_retry_count),
                    static_cast<unsigned long long>(w.send_drop_count),
                    static_cast<unsigned long long>(w.overrun_count),
                    static_cast<unsigned long long>(rd.recv_overflow_count),
                    static_cast<unsigned long long>(rd.recv_frame_error_count),
                    static_cast<unsigned long long>(rd.recv_gap_count));
        std::fflush(stdout);
    }
    std::printf("\nratio: median over runs of ours / raw items per second (goal >= 0.70); load average after: %s\n",
                load_average().c_str());
    std::filesystem::remove_all(dir);
    return all_ok ? 0 : 1;
}
