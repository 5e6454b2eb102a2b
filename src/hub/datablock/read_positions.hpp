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

// The reader the sequential writer waits on: with `by_position`
// (Sequential_sync) the live entry at the lowest position, else (one shared
// position) the first attached one; 0 when none. `attached`: how many.
uint64_t slowest_reader_pid(const SharedMemoryHeader *h, bool by_position, uint32_t &attached) noexcept;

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
// header's capacity, which another process may have changed), and the
// mapping's descriptor, through which the readers' entry locks are asked
// after (-1: none; a locked entry then counts as alive), and the segment's
// name for the evidence of entries judged alive.
struct SlotTable {
    SlotRWState *first = nullptr;
    uint32_t count = 0;
    int fd = -1;
    const char *segment = "";
    SlotRWState *at(uint64_t index) const noexcept { return index < count ? first + index : nullptr; }
};

// Frees every entry whose owner is gone (judge_reader_entry), identity
// kept, each through free_consumer_entry after its recorded reads were
// given up (release_entry_holds): of two callers sweeping at once, each
// entry is freed by one. `freed` (when set) hears of each entry this call
// freed. Returns how many that was.
using FreedEntryNote = std::function<void(uint32_t k, uint64_t pid, const FreedEntry &freed)>;
uint32_t reclaim_dead_consumer_entries(SharedMemoryHeader *h, const SlotTable &slots,
                                       const FreedEntryNote &freed = {}) noexcept;

// Reads of entry `k` that no slot record names (0..7; any other `k` counts
// nothing): counted before the read joins its slot's reader_count and
// uncounted after it left it.
void enter_read_hold(SharedMemoryHeader *h, int k) noexcept;
void leave_read_hold(SharedMemoryHeader *h, int k) noexcept;

// One read as its reader holds it: the entry it counts under, the word of
// that entry's slot records that names it (-1: none) and its slot.
struct ReadHold {
    int k = -1;
    int record = -1;
    uint32_t slot_index = 0;
};

// The reader's own side of its slot records. Only the owning process writes
// its words while it lives, and its acquisitions are serialised, so plain
// stores do: the slot protocol's fence between a reader's count and its
// second look at the slot orders the pending word before the count.
//   reserve_slot_hold: before the read joins the slot's reader_count, a free
//     word names `slot_index` as pending. The word's index, or -1 when none
//     was free (the read is then counted with enter_read_hold instead).
//   confirm_slot_hold: the read is in the slot's count.
//   cancel_slot_hold: the read never got in.
//   drop_slot_hold: before the read leaves the slot's count. False when the
//     word no longer names the read: someone gave it up for its owner (and
//     took its count off), so the owner must not. Record -1 is always the
//     owner's to end.
// Inline: they are on every read's path.
inline bool valid_slot_hold(int k, int record) noexcept {
    return k >= 0 && k < static_cast<int>(kMaxConsumerHeartbeats) && record >= 0 &&
           record < static_cast<int>(kSlotHoldRecords);
}

inline int reserve_slot_hold(SharedMemoryHeader *h, int k, uint32_t slot_index) noexcept {
    if (!valid_slot_hold(k, 0)) {
        return -1;
    }
    for (uint32_t i = 0; i < kSlotHoldRecords; ++i) {
        auto word = shared_field(h->consumer_slot_holds[k][i]);
        if (word.load(std::memory_order_relaxed) == 0) {
            word.store((uint64_t{slot_index} + 1) | kSlotHoldPending, std::memory_order_relaxed);
            return static_cast<int>(i);
        }
    }
    return -1;
}

inline void confirm_slot_hold(SharedMemoryHeader *h, int k, int record, uint32_t slot_index) noexcept {
    if (valid_slot_hold(k, record)) {
        shared_field(h->consumer_slot_holds[k][record]).store(uint64_t{slot_index} + 1, std::memory_order_relaxed);
    }
}

inline void cancel_slot_hold(SharedMemoryHeader *h, int k, int record) noexcept {
    if (valid_slot_hold(k, record)) {
        shared_field(h->consumer_slot_holds[k][record]).store(0, std::memory_order_relaxed);
    }
}

inline bool drop_slot_hold(SharedMemoryHeader *h, int k, int record, uint32_t slot_index) noexcept {
    if (!valid_slot_hold(k, record)) {
        return true;
    }
    auto word = shared_field(h->consumer_slot_holds[k][record]);
    if (word.load(std::memory_order_relaxed) != uint64_t{slot_index} + 1) {
        return false;
    }
    // seq_cst: the release then looks whether the entry is being given up
    // (leaving_entries), while the one giving it up sets that bit and then
    // looks at these words; one of the two sees the other. Also ordered
    // before the count leaves the slot.
    word.store(0, std::memory_order_seq_cst);
    return true;
}

// Whether entry `k` still has reads out (a word set, or an unnamed read).
bool entry_reads_out(const SharedMemoryHeader *h, uint32_t k) noexcept;

// Gives up every read that entry `k`'s records name, for an owner `pid`
// that will never end them (it died, or it is unmapping), stopping once the
// entry names another pid: each word cleared by compare-exchange, then, for
// a confirmed word, its slot's reader_count lowered by one. A pending word
// may or may not stand for a count: it is kept as one unnamed read of the
// entry, for the writer's drain to judge. Returns how many reads were given
// up.
uint32_t release_entry_holds(SharedMemoryHeader *h, uint32_t k, uint64_t pid, const SlotTable &slots) noexcept;

// The pid of an entry whose recorded read holds slot `slot_index` (alive or
// not: not judged here), or 0 when the records name none.
uint64_t slot_holder_pid(const SharedMemoryHeader *h, uint32_t slot_index) noexcept;

// Who may hold slot `slot_index`, as the heartbeat table shows it.
// `live`: a live owner names the slot (pending or in), has reads no record
// names, or keeps the bare protocol (records nothing). `dead`: an entry
// whose owner is gone (or an entry freed since) still counts unnamed reads.
struct ReadHolders {
    bool live = false;
    bool dead = false;
    uint64_t live_pid = 0; // one live possible holder's pid, for log lines
};
ReadHolders scan_read_holders(const SharedMemoryHeader *h, const SlotTable &slots, uint32_t slot_index) noexcept;

} // namespace quorvane::hub
