#pragma once
// The shared read positions of the sequential policies and the consumer
// heartbeat entries they depend on. Every path that frees an entry (the
// consumer leaving, the producer's health check, the dead-consumer cleanup)
// goes through free_consumer_entry, so the writer's back-pressure never waits
// on a consumer that is gone.
#include <cstdint>
#include <functional>

#include "hub/data_block_header.hpp"

namespace quorvane::hub {

// Sequential: a release moves read_index up to `next`, never down (several
// consumers release out of order).
void advance_read_index(SharedMemoryHeader *h, uint64_t next) noexcept;

// Sequential_sync: read_index = the lowest position of the live consumers.
// With no live consumer it stays where it is. Safe against concurrent
// recomputations: the value left behind is one computed after every
// position store that preceded it.
void recompute_sync_read_index(SharedMemoryHeader *h) noexcept;

struct FreedEntry {
    bool freed = false;      // the CAS pid -> 0 succeeded
    bool count_was_0 = false; // active_consumer_count was already 0 (left at 0)
};

// Frees heartbeat entry `k` when it still holds `pid`: pid 0, the active
// count down by one (never below 0), the identity texts cleared when asked
// (a consumer leaving; the sweeps of dead ones keep them for inspection),
// and under Sequential_sync read_index recomputed.
FreedEntry free_consumer_entry(SharedMemoryHeader *h, uint32_t k, uint64_t pid, bool clear_identity) noexcept;

// Frees every entry whose process is gone, identity kept, each through
// free_consumer_entry: of two callers sweeping at once, each entry is freed
// by one. `freed` (when set) hears of each entry this call freed. Returns
// how many that was. A pid taken again by a new process reads as alive, so
// an entry is only ever freed too late, never under a live reader.
using FreedEntryNote = std::function<void(uint32_t k, uint64_t pid, const FreedEntry &freed)>;
uint32_t reclaim_dead_consumer_entries(SharedMemoryHeader *h, const FreedEntryNote &freed = {}) noexcept;

// Reads in progress, counted per heartbeat entry `k` (a negative or
// out-of-range `k`: the readers without an entry). seq_cst: a reader's count
// goes up before its slot's reader_count and down after it, so a writer that
// sees every live entry at 0 knows no live reader sits in a slot it drains.
void enter_read_hold(SharedMemoryHeader *h, int k) noexcept;
void leave_read_hold(SharedMemoryHeader *h, int k) noexcept;

// Who holds reads now, as the heartbeat table shows it. `live`: some entry
// whose process runs, or a reader without an entry, holds a read. `dead`:
// an entry whose process is gone (or whose entry was swept) still counts one.
struct ReadHolders {
    bool live = false;
    bool dead = false;
};
ReadHolders scan_read_holders(const SharedMemoryHeader *h) noexcept;

} // namespace quorvane::hub
