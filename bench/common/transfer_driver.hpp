#pragma once
// The producer and consumer halves of one run, shared by the data block and
// the ZeroMQ reference so that both are measured the same way:
//   1. one warm-up record, acknowledged (connections and first faults settle);
//   2. throughput: records back to back for kThroughputNs, the last one flagged;
//      rate = records / (first record's stamp .. consumer holding the last);
//   3. latency, twice (consumer waits blocking, then polls): one record in
//      flight, the next sent once the consumer acknowledged the previous one;
//      each sample is (consumer's clock at acquire) - (stamp written at commit).
// Sequence numbers run across all phases; the consumer checks that none is
// missing or out of order.
#include <cstdint>
#include <cstdio>

#include "bench_common.hpp"

namespace quorvane::bench {

constexpr uint64_t kThroughputNs = 1'000'000'000ULL;
constexpr uint64_t kLatencyNs = 300'000'000ULL;
constexpr uint64_t kMinLatencySamples = 200;
constexpr uint64_t kMaxThroughputRecords = 100'000'000ULL;
constexpr uint64_t kHandshakeTimeoutNs = 10'000'000'000ULL;
constexpr int kLatencyPhases = 2; // 0: blocking wait, 1: polling

// Spins until `counter` reaches `target`; false after the handshake time-out.
template <typename T> bool spin_until(const std::atomic<T> &counter, T target) {
    const uint64_t start = now_ns();
    uint32_t n = 0;
    while (counter.load(std::memory_order_acquire) < target) {
        cpu_relax();
        if ((++n & 0xfff) == 0 && now_ns() - start > kHandshakeTimeoutNs) {
            return false;
        }
    }
    return true;
}

// Records between two clock reads of the throughput loop: a clock read per
// record would cost a 64-byte record about as much as moving it.
constexpr uint64_t kClockEvery = 64;

// `send(seq, last, stamp)` writes one record (payload, then the head) and
// publishes it; false on failure. The head carries `stamp`, or a clock read
// taken just before commit when `stamp` is 0 (the latency phases).
template <typename Send> bool drive_producer(RunControl &ctl, Send &&send) {
    if (!spin_until(ctl.consumer_ready, 1u)) {
        set_error(ctl, "producer: consumer never got ready");
        return false;
    }
    uint64_t seq = 0;
    uint64_t pings = 0;
    const auto ping = [&](bool last) {
        if (!send(seq++, last, 0)) {
            return false;
        }
        ++pings;
        return spin_until(ctl.acked, pings);
    };
    if (!ping(false)) {
        set_error(ctl, "producer: warm-up record not acknowledged");
        return false;
    }
    const uint64_t start = now_ns();
    uint64_t clock = start;
    for (uint64_t n = 0;; ++n) {
        if (n % kClockEvery == 0 && n != 0) {
            clock = now_ns();
        }
        const bool last = clock - start >= kThroughputNs || seq >= kMaxThroughputRecords;
        // Only the first record's stamp is used (the rate's start).
        if (!send(seq++, last, clock)) {
            set_error(ctl, "producer: write failed in the throughput phase");
            return false;
        }
        if (last) {
            break;
        }
    }
    if (!spin_until(ctl.phase_done, 1u)) {
        set_error(ctl, "producer: consumer did not finish the throughput phase");
        return false;
    }
    for (int phase = 0; phase < kLatencyPhases; ++phase) {
        const uint64_t phase_start = now_ns();
        for (uint64_t n = 0;; ++n) {
            const bool last = n + 1 >= kMaxLatencySamples ||
                              (n + 1 >= kMinLatencySamples && now_ns() - phase_start >= kLatencyNs);
            if (!ping(last)) {
                set_error(ctl, "producer: latency record not acknowledged");
                return false;
            }
            if (last) {
                break;
            }
        }
    }
    return true;
}

// `recv(head, acquired_ns, poll)` takes the next record, copies it out,
// releases it and fills its head and, when `acquired_ns` is not null (the
// latency phases), the clock read right at acquisition; false on failure or
// time-out.
template <typename Recv> bool drive_consumer(RunControl &ctl, Recv &&recv) {
    ctl.consumer_ready.store(1, std::memory_order_release);
    uint64_t expect = 0;
    RecordHead head{};
    uint64_t acquired = 0;
    const auto next = [&](bool poll, bool stamp = true) {
        if (!recv(head, stamp ? &acquired : nullptr, poll)) {
            std::snprintf(ctl.error, sizeof ctl.error, "consumer: no record %llu",
                          static_cast<unsigned long long>(expect));
            return false;
        }
        if (head.seq != expect) {
            std::snprintf(ctl.error, sizeof ctl.error, "consumer: record %llu where %llu was due",
                          static_cast<unsigned long long>(head.seq), static_cast<unsigned long long>(expect));
            return false;
        }
        ++expect;
        return true;
    };
    if (!next(false)) {
        return false;
    }
    ctl.acked.fetch_add(1, std::memory_order_release);
    uint64_t records = 0;
    do {
        if (!next(false, false)) {
            return false;
        }
        if (records++ == 0) {
            ctl.first_stamp_ns = head.stamp_ns;
        }
    } while (head.last == 0);
    ctl.end_ns = now_ns();
    ctl.records = records;
    ctl.phase_done.store(1, std::memory_order_release);
    for (int phase = 0; phase < kLatencyPhases; ++phase) {
        uint32_t count = 0;
        do {
            if (!next(phase == 1)) {
                return false;
            }
            if (count < kMaxLatencySamples) {
                ctl.lat_ns[phase][count++] = acquired - head.stamp_ns;
            }
            ctl.acked.fetch_add(1, std::memory_order_release);
        } while (head.last == 0);
        ctl.lat_count[phase] = count;
    }
    return true;
}

} // namespace quorvane::bench
