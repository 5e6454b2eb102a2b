/*
 * Produces reference figures to hold a transport against: the one-way time of a cache line between
 * two cores, the cost of memcpy and BLAKE2b, and full runs over a ZeroMQ PUSH/PULL pair and a bare
 * shared-memory ring. Timed work runs in forked children, which leave their results in shared
 * mappings that the parent makes before the fork and reads after the children have exited. Both
 * transports hand a producer and a consumer body to run_pair(), and those bodies pass per-record
 * callbacks to drive_producer() and drive_consumer(). A failed child yields 0.0 from the plain
 * timings and an error text from the transports.
 */
#include "references.hpp"

#include <sys/mman.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "transfer_driver.hpp"
#include "utils/crypto_utils.hpp"

namespace quorvane::bench {

namespace {

constexpr uint64_t kOpTimeNs = 100'000'000ULL; // per memcpy/BLAKE2b figure
constexpr int kRecvTimeoutMs = 5000;

constexpr uint64_t kPingWarmup = 10000;

// The producer side stamps the clock into `line`; the consumer side reads the
// clock once it sees the stamp and answers on `back`. One sample per trip.
struct PingPage {
    alignas(64) std::atomic<uint64_t> line{0};
    alignas(64) std::atomic<uint64_t> back{0};
    alignas(64) uint64_t samples[kMaxLatencySamples] = {};
};

struct OpPage {
    double ns = 0;
};

// Times the operation `make_op()` returns, in a child pinned to `cpu`: the
// child builds it, so every buffer the operation writes is allocated and
// touched by the process that times it (a buffer touched before the fork
// would take a copy-on-write fault on each page the first time it is
// written). One `pass` of calls (the operation cycles through that many
// buffers) warms caches and lazy initialisation; then whole passes repeat, in
// growing batches, until kOpTimeNs passed.
template <typename MakeOp> double time_op(int cpu, uint64_t pass, MakeOp &&make_op) {
    auto *page = map_shared<OpPage>();
    const pid_t pid = fork_pinned(cpu, [&] {
        auto op = make_op();
        const auto run_passes = [&](uint64_t passes) {
            for (uint64_t i = 0; i < passes * pass; ++i) {
                op();
            }
        };
        run_passes(1);
        // Caps a batch near 4096 calls: a pass of 1 allows 4096 passes, 64 allows 64, and 5000
        // still gets 1. Growing batches make clock reads rare, and the cap bounds how far the last
        // batch overruns.
        const uint64_t max_batch = std::max<uint64_t>(1, 4096 / pass);
        uint64_t passes = 0;
        uint64_t batch = 1;
        const uint64_t start = now_ns();
        uint64_t elapsed = 0;
        while (elapsed < kOpTimeNs) {
            run_passes(batch);
            passes += batch;
            batch = std::min(batch * 2, max_batch);
            elapsed = now_ns() - start;
        }
        page->ns = static_cast<double>(elapsed) / static_cast<double>(passes * pass);
        return 0;
    });
    const double ns = wait_ok(pid) ? page->ns : 0.0;
    unmap_shared(page);
    return ns;
}

} // namespace

// Median time from the producer's stamp to the consumer seeing it, with one trip in flight. The
// record copies on either side fall outside that span, yet they run between the stamps and so
// still affect the caches.
double cache_line_one_way_ns(const CorePair &cores, size_t record_size, int slots) {
    auto *page = map_shared<PingPage>();
    // A shorter warm-up for large records, whose copies take most of each trip.
    const uint64_t warmup = record_size >= (64u << 10) ? 100 : kPingWarmup;
    const size_t ring_bytes = record_size * static_cast<size_t>(std::max(slots, 1));
    void *ring = nullptr;
    // mmap refuses a zero length, so without a payload there is no ring and both workers skip
    // their copies.
    if (ring_bytes != 0) {
        ring = mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (ring == MAP_FAILED) {
            unmap_shared(page);
            return 0.0;
        }
    }
    auto *slot_base = static_cast<std::byte *>(ring);
    // Trips walk the ring in order: with 4 slots of 256 bytes, trips 1 and 5 both use offset 256.
    const auto slot_at = [&](uint64_t trip) {
        return slot_base + (trip % static_cast<uint64_t>(std::max(slots, 1))) * record_size;
    };
    const uint64_t trips = warmup + kMaxLatencySamples;
    const pid_t pinger = fork_pinned(cores.producer, [&] {
        const std::vector<std::byte> src = make_payload(record_size);
        for (uint64_t i = 1; i <= trips; ++i) {
            if (record_size != 0) {
                std::memcpy(slot_at(i), src.data(), record_size);
            }
            // The release store publishes the slot's bytes with the stamp: the other side loads
            // with acquire, so seeing the stamp means seeing the record.
            page->line.store(now_ns(), std::memory_order_release);
            while (page->back.load(std::memory_order_acquire) != i) {
                cpu_relax();
            }
        }
        return 0;
    });
    const pid_t ponger = fork_pinned(cores.consumer, [&] {
        std::vector<std::byte> dst(record_size);
        uint64_t seen = 0;
        for (uint64_t i = 1; i <= trips; ++i) {
            uint64_t stamp = 0;
            // A new trip shows as a stamp that differs from the last one, starting from 0; stamps
            // of successive trips lie a full round trip apart.
            while ((stamp = page->line.load(std::memory_order_acquire)) == seen) {
                cpu_relax();
            }
            const uint64_t now = now_ns();
            seen = stamp;
            if (i > warmup) {
                // With a warm-up of 10000, trip 10001 fills sample 0 and trip 30000 fills sample
                // 19999, the last.
                page->samples[i - warmup - 1] = now - stamp;
            }
            if (record_size != 0) {
                std::memcpy(dst.data(), slot_at(i), record_size);
            }
            page->back.store(i, std::memory_order_release);
        }
        return 0;
    });
    const bool ok = wait_pair(pinger, ponger);
    const double ns = ok ? percentiles(page->samples, kMaxLatencySamples).p50_us * 1e3 : 0.0;
    if (ring != nullptr) {
        munmap(ring, ring_bytes);
    }
    unmap_shared(page);
    return ns;
}

double memcpy_ns(size_t size, int cpu) {
    return time_op(cpu, 1, [size] {
        return [src = make_payload(size), dst = std::vector<std::byte>(size), size]() mutable {
            std::memcpy(dst.data(), src.data(), size);
            // Tells the compiler the destination is read here; otherwise it could drop a copy
            // whose result is unused.
            asm volatile("" : : "r"(dst.data()) : "memory");
        };
    });
}

double blake2b_ns(size_t size, int cpu) {
    return time_op(cpu, 1, [size] {
        return [src = make_payload(size), size] {
            uint8_t digest[crypto::kBlake2bSize];
            crypto::compute_blake2b(digest, src.data(), size);
            asm volatile("" : : "r"(digest) : "memory");
        };
    });
}

// Each call copies the payload into the next slot and hashes it there, so the digest reads bytes
// this core has just written. The pass equals the slot count, so the untimed first pass touches
// every slot.
double blake2b_fresh_copy_ns(size_t size, int slots, int cpu) {
    const auto count = static_cast<size_t>(std::max(slots, 1));
    return time_op(cpu, count, [size, count] {
        return [src = make_payload(size), ring = std::vector<std::byte>(size * count), next = size_t{0}, size,
                count]() mutable {
            std::byte *slot = ring.data() + next * size;
            next = next + 1 == count ? 0 : next + 1;
            std::memcpy(slot, src.data(), size);
            uint8_t digest[crypto::kBlake2bSize];
            crypto::compute_blake2b(digest, slot, size);
            asm volatile("" : : "r"(digest), "r"(slot) : "memory");
        };
    });
}

namespace {

std::string log_tail(const std::string &path, size_t max_lines = 6) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string out;
    // Of 10 lines with a limit of 6, output starts at index 4; a log that can't be opened gives an
    // empty string.
    for (size_t i = lines.size() > max_lines ? lines.size() - max_lines : 0; i < lines.size(); ++i) {
        out += "\n    | " + lines[i];
    }
    return out;
}

} // namespace

// Forks both workers around one shared RunControl and turns what they leave there into figures.
// The producer body must set producer_ready to 1 once it can take a partner, or to another value
// when its set-up fails, because the consumer waits on it before starting.
PathResult run_pair(const CorePair &cores, size_t record_size, const std::string &log_prefix,
                    const std::function<int(RunControl &)> &producer,
                    const std::function<int(RunControl &)> &consumer) {
    auto *ctl = map_shared<RunControl>();
    const std::string producer_log = log_prefix + "_producer.log";
    const std::string consumer_log = log_prefix + "_consumer.log";
    const pid_t p = fork_pinned(cores.producer, [&] { return producer(*ctl); }, producer_log);
    const pid_t c = fork_pinned(
        cores.consumer,
        [&] {
            // The value is checked again because a producer that could not set up stores 2; the
            // consumer then exits instead of running its body.
            if (!spin_until(ctl->producer_ready, 1u) || ctl->producer_ready.load() != 1) {
                return 1;
            }
            return consumer(*ctl);
        },
        consumer_log);
    PathResult r;
    r.ok = wait_pair(p, c);
    r.error = ctl->error;
    if (r.ok) {
        r.throughput = throughput_of(*ctl, record_size);
        r.wait = percentiles(ctl->lat_ns[0], ctl->lat_count[0]);
        r.poll = percentiles(ctl->lat_ns[1], ctl->lat_count[1]);
    } else {
        r.error += "\n  producer " + producer_log + log_tail(producer_log) + "\n  consumer " + consumer_log +
                   log_tail(consumer_log);
    }
    unmap_shared(ctl);
    return r;
}

namespace {

// One context per socket, built inside the child that uses it. The socket must close before the
// context ends, as zmq_ctx_term() blocks while a socket is open.
struct ZmqSocket {
    void *ctx = zmq_ctx_new();
    void *sock = nullptr;
    ZmqSocket(int type, int hwm) {
        sock = zmq_socket(ctx, type);
        const int opt = type == ZMQ_PUSH ? ZMQ_SNDHWM : ZMQ_RCVHWM;
        zmq_setsockopt(sock, opt, &hwm, sizeof hwm);
    }
    ~ZmqSocket() {
        zmq_close(sock);
        zmq_ctx_term(ctx);
    }
    ZmqSocket(const ZmqSocket &) = delete;
    ZmqSocket &operator=(const ZmqSocket &) = delete;
};

} // namespace

PathResult zmq_push_pull(size_t record_size, int hwm, const std::string &dir, const CorePair &cores) {
    const std::string endpoint = "ipc://" + dir + "/push_pull.ipc";
    const auto producer = [&](RunControl &ctl) {
        ZmqSocket push(ZMQ_PUSH, hwm);
        if (zmq_bind(push.sock, endpoint.c_str()) != 0) {
            std::snprintf(ctl.error, sizeof ctl.error, "zmq_bind %s: %s", endpoint.c_str(),
                          zmq_strerror(zmq_errno()));
            ctl.producer_ready.store(2);
            return 1;
        }
        ctl.producer_ready.store(1, std::memory_order_release);
        // The payload sits in the send buffer once; zmq_send copies it, as
        // the data block's writer copies its payload into the slot.
        std::vector<std::byte> buf = make_payload(record_size);
        const bool ok = drive_producer(ctl, [&](uint64_t seq, bool last, uint64_t stamp) {
            // A stamp of 0 asks for the clock here, right before the send; any other value is
            // carried unchanged. The head overwrites the front of the payload, so record_size must
            // be at least sizeof(RecordHead).
            const RecordHead head{seq, stamp != 0 ? stamp : now_ns(), last ? 1u : 0u};
            std::memcpy(buf.data(), &head, sizeof head);
            return zmq_send(push.sock, buf.data(), record_size, 0) == static_cast<int>(record_size);
        });
        // Returning destroys `push`; under ZeroMQ's default linger, ending its context waits until
        // queued records have gone out.
        return ok ? 0 : 1;
    };
    const auto consumer = [&](RunControl &ctl) {
        ZmqSocket pull(ZMQ_PULL, hwm);
        zmq_setsockopt(pull.sock, ZMQ_RCVTIMEO, &kRecvTimeoutMs, sizeof kRecvTimeoutMs);
        if (zmq_connect(pull.sock, endpoint.c_str()) != 0) {
            set_error(ctl, "zmq_connect failed");
            return 1;
        }
        std::vector<std::byte> buf(record_size);
        const bool ok = drive_consumer(ctl, [&](RecordHead &head, uint64_t *acquired, bool poll) {
            int n = -1;
            // ZMQ_RCVTIMEO doesn't apply to non-blocking receives, so this branch keeps the same
            // limit itself. EAGAIN means nothing has arrived; other errors leave the loop and fail
            // the length check below.
            if (poll) {
                const uint64_t start = now_ns();
                while ((n = zmq_recv(pull.sock, buf.data(), record_size, ZMQ_DONTWAIT)) < 0 && zmq_errno() == EAGAIN) {
                    if (now_ns() - start > static_cast<uint64_t>(kRecvTimeoutMs) * 1000000ULL) {
                        return false;
                    }
                }
            } else {
                n = zmq_recv(pull.sock, buf.data(), record_size, 0);
            }
            if (acquired != nullptr) {
                *acquired = now_ns();
            }
            // zmq_recv() reports a message's full length even when it cut it to fit, so longer
            // records are refused as well as short ones and errors.
            if (n != static_cast<int>(record_size)) {
                return false;
            }
            std::memcpy(&head, buf.data(), sizeof head);
            return true;
        });
        return ok ? 0 : 1;
    };
    return run_pair(cores, record_size, dir + "/zmq_" + std::to_string(record_size), producer, consumer);
}

namespace {

// The protocol-free ring: one producer index, one consumer index, slots of
// record_size bytes, nothing else. What any shared-memory transport between
// these two cores could reach at best.
// The ring's give-up time for a spin on the other side, with no clock read
// per record: the first clock read comes after 4096 spins.
class SpinLimit {
public:
    // Costs just a counter step on most calls: call 4096 starts the time and returns false, and
    // later checks come every 4096 calls, so the limit runs from that first reading.
    bool expired() {
        if ((++spins_ & 0xfff) != 0) {
            return false;
        }
        const uint64_t now = now_ns();
        if (start_ == 0) {
            start_ = now;
        }
        return now - start_ > static_cast<uint64_t>(kRecvTimeoutMs) * 1000000ULL;
    }

private:
    uint32_t spins_ = 0;
    uint64_t start_ = 0;
};

// Both counts only grow, and the slot is the count modulo the capacity. With 8 slots, tail 13 and
// head 9 mean 4 records waiting, in slots 1 to 4. Separate cache lines keep one side's store from
// disturbing the other's index.
struct RingIndices {
    alignas(64) std::atomic<uint64_t> tail{0}; // records published
    alignas(64) std::atomic<uint64_t> head{0}; // records consumed
};

} // namespace

PathResult plain_ring(size_t record_size, int capacity, const CorePair &cores, const std::string &log_prefix) {
    auto *idx = map_shared<RingIndices>();
    const size_t bytes = record_size * static_cast<size_t>(capacity);
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        unmap_shared(idx);
        PathResult r;
        r.error = "mmap of the ring failed";
        return r;
    }
    auto *slots = static_cast<std::byte *>(mem);
    const auto cap = static_cast<uint64_t>(capacity);
    const auto producer = [&](RunControl &ctl) {
        ctl.producer_ready.store(1, std::memory_order_release);
        const std::vector<std::byte> src = make_payload(record_size);
        uint64_t tail = 0;
        // Last head read from the shared page, reloaded just when the ring looks full. A stale
        // value can only understate the free room, so it saves cache-line traffic and never leads
        // to an overwrite.
        uint64_t head_seen = 0;
        const bool ok = drive_producer(ctl, [&](uint64_t seq, bool last, uint64_t stamp) {
            SpinLimit limit;
            while (tail - head_seen >= cap) {
                head_seen = idx->head.load(std::memory_order_acquire);
                cpu_relax();
                if (limit.expired()) {
                    return false;
                }
            }
            std::byte *slot = slots + (tail % cap) * record_size;
            std::memcpy(slot, src.data(), record_size);
            const RecordHead head{seq, stamp != 0 ? stamp : now_ns(), last ? 1u : 0u};
            std::memcpy(slot, &head, sizeof head);
            // Release makes the whole slot visible before the new tail; the consumer's acquire
            // load of tail pairs with it.
            idx->tail.store(++tail, std::memory_order_release);
            return true;
        });
        return ok ? 0 : 1;
    };
    const auto consumer = [&](RunControl &ctl) {
        std::vector<std::byte> dst(record_size);
        uint64_t head = 0;
        uint64_t tail_seen = 0;
        // The poll flag is ignored: this consumer spins in both latency phases.
        const bool ok = drive_consumer(ctl, [&](RecordHead &out, uint64_t *acquired, bool) {
            SpinLimit limit;
            while (head >= tail_seen) {
                tail_seen = idx->tail.load(std::memory_order_acquire);
                if (head < tail_seen) {
                    break;
                }
                cpu_relax();
                if (limit.expired()) {
                    return false;
                }
            }
            if (acquired != nullptr) {
                *acquired = now_ns();
            }
            std::memcpy(dst.data(), slots + (head % cap) * record_size, record_size);
            std::memcpy(&out, dst.data(), sizeof out);
            // Gives the slot back after the copy; storing sooner would let the producer overwrite
            // bytes still being read.
            idx->head.store(++head, std::memory_order_release);
            return true;
        });
        return ok ? 0 : 1;
    };
    PathResult r = run_pair(cores, record_size, log_prefix, producer, consumer);
    munmap(mem, bytes);
    unmap_shared(idx);
    return r;
}

} // namespace quorvane::bench
