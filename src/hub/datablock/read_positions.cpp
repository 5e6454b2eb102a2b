#include "hub/datablock/read_positions.hpp"

#include <atomic>

#include "hub/data_block_config.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace {

constexpr uint32_t kSequentialSync = static_cast<uint32_t>(ConsumerSyncPolicy::Sequential_sync);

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
    // Texts first: once pid is 0 the entry may be someone else's.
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

uint32_t reclaim_dead_consumer_entries(SharedMemoryHeader *h, const FreedEntryNote &freed) noexcept {
    uint32_t count = 0;
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid);
        if (pid == 0 || platform::is_process_alive(pid)) {
            continue;
        }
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

std::atomic_ref<uint64_t> read_hold_field(SharedMemoryHeader *h, int k) noexcept {
    if (k >= 0 && k < static_cast<int>(kMaxConsumerHeartbeats)) {
        return shared_field(h->consumer_reads_held[k]);
    }
    return shared_field(h->unlisted_reads_held);
}

} // namespace

void enter_read_hold(SharedMemoryHeader *h, int k) noexcept {
    read_hold_field(h, k).fetch_add(1, std::memory_order_seq_cst);
}

void leave_read_hold(SharedMemoryHeader *h, int k) noexcept {
    // Never below 0: the entry may have been taken anew (and its count
    // restarted) after a leave that freed it while a read was still out.
    auto held = read_hold_field(h, k);
    uint64_t before = held.load(std::memory_order_relaxed);
    while (before != 0 && !held.compare_exchange_weak(before, before - 1, std::memory_order_seq_cst,
                                                      std::memory_order_relaxed)) {
    }
}

ReadHolders scan_read_holders(const SharedMemoryHeader *h) noexcept {
    ReadHolders out;
    out.live = load_shared(h->unlisted_reads_held, std::memory_order_seq_cst) != 0;
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        if (load_shared(h->consumer_reads_held[k], std::memory_order_seq_cst) == 0) {
            continue;
        }
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst);
        if (pid != 0 && platform::is_process_alive(pid)) {
            out.live = true;
        } else {
            out.dead = true;
        }
    }
    return out;
}

} // namespace quorvane::hub
