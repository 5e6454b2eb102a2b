#pragma once
// Physical references measured on this machine in the same run: what moving
// a cache line between the two cores, copying a record, hashing it and
// sending it over ZeroMQ cost here.
#include <cstddef>
#include <functional>
#include <string>

#include "bench_common.hpp"

namespace quorvane::bench {

// One-way time of a cache line between the two cores, in ns: the p50 of
// (reader's clock on seeing the line) - (stamp the writer stored in it), the
// way the block's latency is taken. With `record_size`, each trip also does a
// transport's copies around the line: the writer copies a record into the next
// of `slots` slots before it stamps, the reader copies it out after it saw the
// stamp (outside the sample), so the line meets the caches as a transport of
// such records leaves them.
double cache_line_one_way_ns(const CorePair &cores, size_t record_size = 0, int slots = 1);

// Time of one memcpy of `size` bytes (hot buffers, pinned to `cpu`), in ns.
double memcpy_ns(size_t size, int cpu);

// Time of one crypto::compute_blake2b over `size` bytes (pinned to `cpu`), in ns.
double blake2b_ns(size_t size, int cpu);

// Time of what a checksumming writer does per record, in ns: copy the record
// into the next of `slots` slots, then crypto::compute_blake2b over that
// fresh copy (pinned to `cpu`). The slots are touched before the clock starts
// and the time covers whole passes over them, as a writer's ring in steady
// state: it measures the copy and the hash, not page faults.
double blake2b_fresh_copy_ns(size_t size, int slots, int cpu);

// The outcome of one producer/consumer pair, for either transport.
struct PathResult {
    bool ok = false;
    Throughput throughput;
    Percentiles wait;  // consumer blocks in its receive call
    Percentiles poll;  // consumer polls without blocking
    std::string error;
};

// Runs one producer/consumer pair on the two cores over a fresh control
// page and collects its figures. The consumer starts once the producer set
// `producer_ready` to 1 (2: it failed). Worker output goes to
// "<log_prefix>_producer.log" and "<log_prefix>_consumer.log"; a failed run
// carries their last lines in its error.
PathResult run_pair(const CorePair &cores, size_t record_size, const std::string &log_prefix,
                    const std::function<int(RunControl &)> &producer,
                    const std::function<int(RunControl &)> &consumer);

// libzmq PUSH (producer) to PULL (consumer) over ipc:// in `dir`, high-water
// marks at `hwm` on both sides, driven like the data block. Logs go to `dir`.
PathResult zmq_push_pull(size_t record_size, int hwm, const std::string &dir, const CorePair &cores);

// A protocol-free shared-memory ring between the same two cores (two
// indices, `capacity` slots, no checks, no clock read per record), driven like
// the data block: the fair bound of any shared-memory transport here. Both of
// its readers poll.
PathResult plain_ring(size_t record_size, int capacity, const CorePair &cores, const std::string &log_prefix);

} // namespace quorvane::bench
