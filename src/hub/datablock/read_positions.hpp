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

// The slot records of one mapping, as many as the mapping holds (never the
// header's capacity, which another process may have changed).
struct SlotTable {
    SlotRWState *first = nullptr;
    uint32_t count = 0;
    SlotRWState *at(uint64_t index) const noexcept { return index < count ? first + index : nullptr; }
};

// Whether the process of entry `k`, whose pid the caller loaded, still runs:
// not a zombie and, when the entry names one, with the start time the entry
// names (so a pid taken by another process reads as dead).
bool entry_process_alive(const SharedMemoryHeader *h, uint32_t k, uint64_t pid) noexcept;

// Frees every entry whose process is gone, identity kept, each through
// free_consumer_entry after its recorded reads were given up
// (release_entry_holds): of two callers sweeping at once, each entry is
// freed by one. `freed` (when set) hears of each entry this call freed.
// Returns how many that was.
using FreedEntryNote = std::function<void(uint32_t k, uint64_t pid, const FreedEntry &freed)>;
uint32_t reclaim_dead_consumer_entries(SharedMemoryHeader *h, const SlotTable &slots,
                                       const FreedEntryNote &freed = {}) noexcept;

// Reads in progress, counted per heartbeat entry `k` (0..7; any other `k`
// counts nothing). seq_cst: a reader's count goes up before its slot's
// reader_count and down after it, so a writer that sees every live entry at
// 0 knows no live reader sits in a slot it drains.
void enter_read_hold(SharedMemoryHeader *h, int k) noexcept;
void leave_read_hold(SharedMemoryHeader *h, int k) noexcept;

// One read as its reader holds it: the entry it counts under, the word of
// that entry's slot records that names it (-1: none) and its slot.
struct ReadHold {
    int k = -1;
    int record = -1;
    uint32_t slot_index = 0;
};

// Names slot `slot_index` in a free word of entry `k`'s records, after the
// read joined the slot's reader_count. The word's index, or -1 when none was
// free (the read is then known only to consumer_reads_held).
int note_slot_hold(SharedMemoryHeader *h, int k, uint32_t slot_index) noexcept;
// Clears the word `record` of entry `k` before the read leaves the slot's
// reader_count. False when it no longer names `slot_index`: someone gave the
// read up for its owner (and took its count off), so the owner must not.
// A `record` of -1 (no word was free) is always the owner's to end.
bool drop_slot_hold(SharedMemoryHeader *h, int k, int record, uint32_t slot_index) noexcept;
// Gives up every read that entry `k`'s records name, for a process that
// will never end them (it died, or it is unmapping): each word cleared by
// compare-exchange, then its slot's reader_count and the entry's reads-held
// count lowered by one. Returns how many reads were given up.
uint32_t release_entry_holds(SharedMemoryHeader *h, uint32_t k, const SlotTable &slots) noexcept;

// The pid of an entry whose recorded read holds slot `slot_index` (alive or
// not: not judged here), or 0 when the records name none (a read counted
// only in consumer_reads_held has no slot on record).
uint64_t slot_holder_pid(const SharedMemoryHeader *h, uint32_t slot_index) noexcept;

// Who holds reads now, as the heartbeat table shows it. `live`: some entry
// whose process runs holds a read. `dead`: an entry whose process is gone
// (or whose entry was swept) still counts one.
struct ReadHolders {
    bool live = false;
    bool dead = false;
    uint64_t live_pid = 0; // one live holder's pid, for log lines (0: only readers without an entry)
};
ReadHolders scan_read_holders(const SharedMemoryHeader *h) noexcept;

} // namespace quorvane::hub
