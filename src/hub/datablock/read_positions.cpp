#include "hub/datablock/read_positions.hpp"

#include <atomic>

#include "hub/data_block_config.hpp"
#include "hub/datablock/owner_liveness.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace {

constexpr uint32_t kSequentialSync = static_cast<uint32_t>(ConsumerSyncPolicy::Sequential_sync);

// The sweeps' and the writer's judgement of entry `k`: an entry kept says
// its evidence at DEBUG.
bool entry_kept(const SharedMemoryHeader *h, const SlotTable &slots, uint32_t k, uint64_t pid) noexcept {
    const EntryEvidence ev = judge_reader_entry(slots.fd, h, k, pid);
    if (ev.alive) {
        log_kept_entry(slots.segment, h, k, pid, ev);
    }
    return ev.alive;
}

// Lowest position over the live entries; false when none is live.
bool lowest_live_position(const SharedMemoryHeader *h, uint64_t &lowest) noexcept {
    bool any = false;
    for (uint32_t j = 0; j < kMaxConsumerHeartbeats; ++j) {
        if (load_shared(h->consumer_heartbeats[j].consumer_pid, std::memory_order_seq_cst) == 0) {
            continue;
        }
        const uint64_t pos = load_shared(h->consumer_positions[j], std::memory_order_seq_cst);
        if (!any || pos < lowest) {
            lowest = pos;
        }
        any = true;
    }
    return any;
}

} // namespace

uint64_t slowest_reader_pid(const SharedMemoryHeader *h, bool by_position, uint32_t &attached) noexcept {
    uint64_t slowest = 0;
    uint64_t lowest = 0;
    attached = 0;
    for (uint32_t j = 0; j < kMaxConsumerHeartbeats; ++j) {
        const uint64_t pid = load_shared(h->consumer_heartbeats[j].consumer_pid, std::memory_order_seq_cst);
        if (pid == 0) {
            continue;
        }
        ++attached;
        const uint64_t pos = by_position ? load_shared(h->consumer_positions[j], std::memory_order_seq_cst) : 0;
        if (slowest == 0 || pos < lowest) {
            slowest = pid;
            lowest = pos;
        }
    }
    return slowest;
}

void advance_read_index(SharedMemoryHeader *h, uint64_t next) noexcept {
    auto index = shared_field(h->read_index);
    uint64_t seen = index.load(std::memory_order_relaxed);
    // release: our reads of the slot happen-before the writer that sees the
    // index move and overwrites it.
    while (seen < next && !index.compare_exchange_weak(seen, next, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
    }
}

void recompute_sync_read_index(SharedMemoryHeader *h) noexcept {
    auto index = shared_field(h->read_index);
    // Load the index before the positions: a store of ours then only succeeds
    // when nobody stored since, and whoever stored later computed from
    // positions at least as new as the ones we saw. One more look after our
    // store catches a position that moved while we computed.
    for (;;) {
        uint64_t seen = index.load(std::memory_order_seq_cst);
        uint64_t lowest = 0;
        if (!lowest_live_position(h, lowest) || lowest == seen) {
            return;
        }
        if (!index.compare_exchange_strong(seen, lowest, std::memory_order_seq_cst)) {
            continue;
        }
        uint64_t again = 0;
        if (!lowest_live_position(h, again) || again == lowest) {
            return;
        }
    }
}

FreedEntry free_consumer_entry(SharedMemoryHeader *h, uint32_t k, uint64_t pid, bool clear_identity) noexcept {
    FreedEntry out;
    if (k >= kMaxConsumerHeartbeats || pid == 0) {
        return out;
    }
    ConsumerHeartbeat &entry = h->consumer_heartbeats[k];
    if (load_shared(entry.consumer_pid) != pid) {
        return out; // taken over or freed meanwhile: leave it alone
    }
    // Texts, start time and lock flag first: once pid is 0 the entry may be
    // someone else's, and a lock flag left behind would have its new owner
    // judged by a lock it may not hold yet.
    shared_field(entry.consumer_start_time).store(0, std::memory_order_seq_cst);
    clear_entry_lock(h, k);
    if (clear_identity) {
        for (auto &b : entry.consumer_uid) {
            shared_field(b).store(0, std::memory_order_relaxed);
        }
        for (auto &b : entry.consumer_name) {
            shared_field(b).store(0, std::memory_order_relaxed);
        }
    }
    uint64_t expected = pid;
    if (!shared_field(entry.consumer_pid).compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        return out;
    }
    out.freed = true;
    auto active = shared_field(h->active_consumer_count);
    uint32_t current = active.load(std::memory_order_acquire);
    while (current > 0 && !active.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
    }
    out.count_was_0 = current == 0;
    if (load_shared(h->consumer_sync_policy, std::memory_order_relaxed) == kSequentialSync) {
        recompute_sync_read_index(h);
    }
    return out;
}

uint32_t reclaim_dead_consumer_entries(SharedMemoryHeader *h, const SlotTable &slots,
                                       const FreedEntryNote &freed) noexcept {
    uint32_t count = 0;
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst);
        if (pid == 0 || entry_kept(h, slots, k, pid)) {
            continue;
        }
        // Its reads first: once the entry is free a new reader may take it.
        release_entry_holds(h, k, pid, slots);
        const FreedEntry out = free_consumer_entry(h, k, pid, false);
        if (!out.freed) {
            continue; // taken over or freed meanwhile
        }
        ++count;
        if (freed) {
            try {
                freed(k, pid, out);
            } catch (...) {
            }
        }
    }
    return count;
}

namespace {

bool valid_entry(int k) noexcept {
    return k >= 0 && k < static_cast<int>(kMaxConsumerHeartbeats);
}

// Lowers a count by one, never below 0: a count restarted (an entry taken
// anew) or cleared by a recovery must not wrap.
template <typename T>
void lower_by_one(T &field, std::memory_order order) noexcept {
    auto value = shared_field(field);
    T before = value.load(std::memory_order_relaxed);
    while (before != 0 && !value.compare_exchange_weak(before, before - 1, order, std::memory_order_relaxed)) {
    }
}

} // namespace

void enter_read_hold(SharedMemoryHeader *h, int k) noexcept {
    if (valid_entry(k)) {
        shared_field(h->consumer_reads_held[k]).fetch_add(1, std::memory_order_seq_cst);
    }
}

void leave_read_hold(SharedMemoryHeader *h, int k) noexcept {
    if (valid_entry(k)) {
        lower_by_one(h->consumer_reads_held[k], std::memory_order_seq_cst);
    }
}

bool entry_reads_out(const SharedMemoryHeader *h, uint32_t k) noexcept {
    if (k >= kMaxConsumerHeartbeats) {
        return false;
    }
    if (load_shared(h->consumer_reads_held[k], std::memory_order_seq_cst) != 0) {
        return true;
    }
    for (const auto &word : h->consumer_slot_holds[k]) {
        if (load_shared(word, std::memory_order_seq_cst) != 0) {
            return true;
        }
    }
    return false;
}

uint32_t release_entry_holds(SharedMemoryHeader *h, uint32_t k, uint64_t pid, const SlotTable &slots) noexcept {
    if (k >= kMaxConsumerHeartbeats) {
        return 0;
    }
    uint32_t released = 0;
    for (auto &word : h->consumer_slot_holds[k]) {
        if (load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst) != pid) {
            break; // the entry has another owner now: its words are not ours to clear
        }
        uint64_t named = load_shared(word, std::memory_order_seq_cst);
        if (named == 0 || !shared_field(word).compare_exchange_strong(named, 0, std::memory_order_seq_cst)) {
            continue;
        }
        if ((named & kSlotHoldPending) != 0) {
            // Counted on its slot or not: left as an unnamed read for the
            // drain to judge.
            shared_field(h->consumer_reads_held[k]).fetch_add(1, std::memory_order_seq_cst);
        } else if (SlotRWState *rw = slots.at(named - 1)) {
            // The word stood for one count on its slot: ours to take off now.
            // release: pairs with the writer's acquire load of reader_count.
            lower_by_one(rw->reader_count, std::memory_order_release);
        }
        ++released;
    }
    return released;
}

uint64_t slot_holder_pid(const SharedMemoryHeader *h, uint32_t slot_index) noexcept {
    const uint64_t named = uint64_t{slot_index} + 1;
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid);
        if (pid == 0) {
            continue;
        }
        for (const auto &word : h->consumer_slot_holds[k]) {
            if ((load_shared(word) & ~kSlotHoldPending) == named) {
                return pid;
            }
        }
    }
    return 0;
}

ReadHolders scan_read_holders(const SharedMemoryHeader *h, const SlotTable &slots, uint32_t slot_index) noexcept {
    ReadHolders out;
    const uint64_t named = uint64_t{slot_index} + 1;
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        // The unnamed count before the pid: an entry freed after our look
        // at its count reads as free, and its count as a dead one's.
        const uint64_t unnamed = load_shared(h->consumer_reads_held[k], std::memory_order_seq_cst);
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst);
        if (pid == 0 || !entry_kept(h, slots, k, pid)) {
            out.dead = out.dead || unnamed != 0;
            continue;
        }
        bool may_hold = unnamed != 0 || !entry_owner_locks(h, k);
        for (const auto &word : h->consumer_slot_holds[k]) {
            may_hold = may_hold || (load_shared(word, std::memory_order_seq_cst) & ~kSlotHoldPending) == named;
        }
        if (may_hold) {
            out.live = true;
            out.live_pid = pid;
        }
    }
    return out;
}

} // namespace quorvane::hub
