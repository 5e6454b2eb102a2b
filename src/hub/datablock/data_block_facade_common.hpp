#pragma once
// What the writer and reader facades share: display names, loop metrics,
// identity text and the checksum entries of slots and flexible zone.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "hub/context_metrics.hpp"
#include "hub/data_block.hpp"
#include "hub/datablock/read_positions.hpp"

namespace quorvane::hub::facade {

// "(null)": the name of an empty producer or consumer handle.
extern const std::string kNullProducerOrConsumerName;

// The slot records of a block's mapping.
inline SlotTable slot_table(const DataBlock &block) noexcept {
    return SlotTable{block.slot_rw_state(0), block.slot_rw_state(0) != nullptr ? block.ring_capacity() : 0,
                     block.judge_descriptor(), block.name().c_str()};
}

// The monotonic clock (steady_clock is CLOCK_MONOTONIC here, the clock of
// platform::monotonic_time_ns), so one read serves metrics and shared stamps.
uint64_t steady_now_ns() noexcept;

// Builds the display name once: "<block> | pid:<pid>-<n>", or
// "<fallback_prefix>-<pid>-<n>" for an empty block name, n counting across
// every producer and consumer of the process.
const std::string &display_name(std::once_flag &once, std::string &cached, const std::string &block_name,
                                const char *fallback_prefix);

// The loop state of one writer or reader.
struct LoopState {
    LoopPolicy policy = LoopPolicy::MaxRate;
    int64_t overrun_period_ms = 0;
    ContextMetrics metrics{};
    uint64_t last_acquire_ns = 0; // 0 = no acquisition since construction or clear
};

// A successful acquisition at `now_ns` of a call entered at `t0_ns`.
void record_acquisition(LoopState &loop, uint64_t t0_ns, uint64_t now_ns) noexcept;
void set_loop_policy(LoopState &loop, LoopPolicy policy, int64_t period_ms) noexcept;
// Zeroes everything but period_ms; the next acquisition is a first one again.
void clear_loop_metrics(LoopState &loop) noexcept;
// A copy of the metrics that any thread may take while the owner acquires:
// the owner stores every field with a relaxed atomic store, this loads each
// once (the fields may come from neighbouring acquisitions).
ContextMetrics snapshot_loop_metrics(const LoopState &loop) noexcept;
// last_slot_work_us of a handle acquired at `acquired_ns` and released at
// `now_ns` (nothing for 0).
void record_slot_work(LoopState &loop, uint64_t acquired_ns, uint64_t now_ns) noexcept;

// Small per-thread free lists for the per-record handle objects: one per
// kind, of one size each, at most a few blocks kept in each.
enum class Recycled { WriteHandleState, ConsumeHandleState, ConsumeHandle, Kinds };
void *recycled_alloc(Recycled kind, size_t size);
void recycled_free(Recycled kind, void *p, size_t size) noexcept;

// A header text field read up to its first NUL or its full width.
std::string header_text(const char *field, size_t width);

// Digest of slot `index`'s whole buffer into its checksum entry (valid = 1).
bool write_slot_checksum(const DataBlock &block, size_t index) noexcept;
bool verify_slot_checksum(const DataBlock &block, size_t index) noexcept;

// The flexible zone's sequence protocol (header flexible_zone_seq):
//   writer: open_flexible_zone (odd) ... zone stores ...
//           write_flexible_zone_checksum: digest, entry stores, seq even (release)
//   reader: seq (acquire, even) ... acquire word copies of zone and entry ...
//           seq unchanged -> judge the copy
// The writer's zone stores must lie between the two; a span handed out for
// writing opens the zone. One process writes the zone; its threads agree
// among themselves (a spin lock) when more than one changes it.
void open_flexible_zone(const DataBlock &block) noexcept;
// Digest of the whole flexible zone into flexible-zone entry 0 (valid = 1),
// and the zone closed.
bool write_flexible_zone_checksum(const DataBlock &block) noexcept;
// The publication step of a release: the digest only when the zone was
// opened since the last one (or never had one). A closed zone did not
// change, and re-hashing it at every record would keep readers from ever
// finding it closed.
bool refresh_flexible_zone_checksum(const DataBlock &block) noexcept;

enum class ZoneCheck { Intact, Corrupt, NotJudged };
// NotJudged: the writer kept the zone open or changed it during every copy
// of a few attempts; no verdict, and never a counted failure.
ZoneCheck check_flexible_zone(const DataBlock &block) noexcept;
// Intact or NotJudged.
bool verify_flexible_zone_checksum(const DataBlock &block) noexcept;

// The one place that decides whether a release does the checksum work: a
// writer's release computes the slot (and flexible-zone) digests, a reader's
// verifies (and counts) them. A non-zero checksum policy and a block with a
// checksum table.
bool release_does_checksums(uint32_t checksum_policy, const DataBlock &block) noexcept;

} // namespace quorvane::hub::facade
