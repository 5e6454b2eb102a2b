/*
 * Helpers that producers and consumers share: display names, loop timing, recycled handle memory,
 * and checksums over slots and the flexible zone. Timing is written field by field with relaxed
 * atomics, so other threads can take snapshots without a lock. The zone is guarded by a sequence
 * counter that is odd while the zone is open for writing: open_flexible_zone makes it odd,
 * write_flexible_zone_checksum makes it even again, and check_flexible_zone accepts a copy only if
 * the counter was even and did not move meanwhile.
 */
#include "hub/datablock/data_block_facade_common.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "hub/data_block_config.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/platform.hpp"
#include "utils/three_phase_backoff.hpp"

namespace quorvane::hub::facade {

namespace {
// Shared by producers and consumers so that every display name of the
// process is distinct.
std::atomic<uint64_t> g_name_instance_counter{0};
} // namespace

const std::string kNullProducerOrConsumerName = "(null)";

uint64_t steady_now_ns() noexcept {
    return platform::monotonic_time_ns();
}

// Builds the name on the first call and returns a reference to the caller's `cached`, which must
// outlive its use. With pid 4200 and counter value 2, block "ring" gives "ring | pid:4200-2"; an
// empty block name with prefix "consumer" gives "consumer-4200-2". If formatting throws, call_once
// stays open and the next call tries again.
const std::string &display_name(std::once_flag &once, std::string &cached, const std::string &block_name,
                                const char *fallback_prefix) {
    std::call_once(once, [&] {
        const uint64_t n = g_name_instance_counter.fetch_add(1);
        const uint64_t pid = platform::get_pid();
        cached = block_name.empty() ? fmt::format("{}-{}-{}", fallback_prefix, pid, n)
                                    : fmt::format("{}{}{}-{}", block_name, " | pid:", pid, n);
    });
    return cached;
}

namespace {

// The owner is the only writer, so its own plain reads are exact; readers on
// other threads use snapshot_loop_metrics.
void put(uint64_t &field, uint64_t value) noexcept {
    std::atomic_ref<uint64_t>(field).store(value, std::memory_order_relaxed);
}

// Drives both clear_loop_metrics and snapshot_loop_metrics: a metric missing from this table would
// be neither cleared nor copied.
constexpr uint64_t ContextMetrics::*kMetricFields[] = {
    &ContextMetrics::context_start_time, &ContextMetrics::context_elapsed_us, &ContextMetrics::last_slot_wait_us,
    &ContextMetrics::last_iteration_us,  &ContextMetrics::max_iteration_us,   &ContextMetrics::iteration_count,
    &ContextMetrics::loop_overrun_count, &ContextMetrics::last_slot_work_us,  &ContextMetrics::period_ms,
};

} // namespace

// `t0_ns` is when the wait for the slot began, `now_ns` when it ended. An iteration runs from one
// acquisition to the next, so the first one has none to measure and sets the context start
// instead. The differences are unsigned: a `now_ns` earlier than either start would wrap to a huge
// value.
void record_acquisition(LoopState &loop, uint64_t t0_ns, uint64_t now_ns) noexcept {
    ContextMetrics &m = loop.metrics;
    if (loop.last_acquire_ns != 0) {
        const uint64_t iteration_us = (now_ns - loop.last_acquire_ns) / 1000;
        put(m.last_iteration_us, iteration_us);
        if (iteration_us > m.max_iteration_us) {
            put(m.max_iteration_us, iteration_us);
        }
        put(m.context_elapsed_us, (now_ns - m.context_start_time) / 1000);
        // Milliseconds against microseconds: with a period of 10, an iteration of 12500 us exceeds
        // 10000 and counts as an overrun, while exactly 10000 does not. A period of 0 turns the
        // count off.
        const uint64_t period = static_cast<uint64_t>(loop.overrun_period_ms);
        if (loop.policy == LoopPolicy::FixedRate && period != 0 && iteration_us > period * 1000) {
            put(m.loop_overrun_count, m.loop_overrun_count + 1);
        }
    } else {
        put(m.context_start_time, now_ns);
    }
    put(m.iteration_count, m.iteration_count + 1);
    loop.last_acquire_ns = now_ns;
    put(m.last_slot_wait_us, (now_ns - t0_ns) / 1000);
}

void set_loop_policy(LoopState &loop, LoopPolicy policy, int64_t period_ms) noexcept {
    loop.policy = policy;
    // MaxRate has no period to overrun, so whatever the caller passed is dropped.
    const int64_t kept = policy == LoopPolicy::MaxRate ? 0 : period_ms;
    loop.overrun_period_ms = kept;
    put(loop.metrics.period_ms, static_cast<uint64_t>(kept));
}

void clear_loop_metrics(LoopState &loop) noexcept {
    for (uint64_t ContextMetrics::*field : kMetricFields) {
        // The period is configuration rather than a measurement, so it survives a clear, as does
        // the policy.
        if (field != &ContextMetrics::period_ms) put(loop.metrics.*field, 0);
    }
    // Zero marks "no acquisition yet": the next one starts a new context instead of measuring an
    // iteration that spans the clear.
    loop.last_acquire_ns = 0;
}

// Each field is read whole, but the set is not one instant: a snapshot taken during an acquisition
// can pair the new iteration time with the old count.
ContextMetrics snapshot_loop_metrics(const LoopState &loop) noexcept {
    ContextMetrics out;
    for (uint64_t ContextMetrics::*field : kMetricFields) {
        // atomic_ref needs a non-const object; nothing is written through it.
        out.*field = std::atomic_ref<uint64_t>(const_cast<uint64_t &>(loop.metrics.*field))
                         .load(std::memory_order_relaxed);
    }
    return out;
}

void record_slot_work(LoopState &loop, uint64_t acquired_ns, uint64_t now_ns) noexcept {
    // Zero means no acquisition time was recorded; the previous figure then stays.
    if (acquired_ns != 0) {
        // Releases take no lock (a handle may be released on any thread, and
        // writer threads release concurrently): one atomic store.
        std::atomic_ref<uint64_t>(loop.metrics.last_slot_work_us)
            .store((now_ns - acquired_ns) / 1000, std::memory_order_relaxed);
    }
}

namespace {

// Blocks kept per thread and kind; a handle is usually released on the
// thread that acquired it, so one or two suffice.
constexpr size_t kKeptBlocks = 4;

// Every block held here has the same `size`, so one can be handed out without looking at it. What
// is left goes back to the heap when the thread ends.
struct FreeList {
    size_t size = 0;
    size_t count = 0;
    void *blocks[kKeptBlocks] = {};
    ~FreeList() {
        for (size_t i = 0; i < count; ++i) {
            ::operator delete(blocks[i]);
        }
    }
};

// One list per thread and kind, so no lock is needed. A block freed on another thread simply joins
// that thread's list.
FreeList &free_list(Recycled kind) noexcept {
    thread_local FreeList lists[static_cast<size_t>(Recycled::Kinds)];
    return lists[static_cast<size_t>(kind)];
}

} // namespace

void *recycled_alloc(Recycled kind, size_t size) {
    FreeList &l = free_list(kind);
    // A request of another size bypasses the list, as a kept block might be too small for it.
    if (l.size == size && l.count > 0) {
        return l.blocks[--l.count];
    }
    return ::operator new(size);
}

void recycled_free(Recycled kind, void *p, size_t size) noexcept {
    if (p == nullptr) {
        return;
    }
    FreeList &l = free_list(kind);
    // The first block freed fixes the list's size for the life of the thread: after one of 128
    // bytes, a block of 160 goes straight back to the heap, and so does a fifth block of 128 while
    // four are kept.
    if (l.size == 0) {
        l.size = size;
    }
    if (l.size == size && l.count < kKeptBlocks) {
        l.blocks[l.count++] = p;
        return;
    }
    ::operator delete(p);
}

// The field need not end in a zero byte: strnlen stops at `width`, so a 32-byte field filled
// completely gives 32 characters.
std::string header_text(const char *field, size_t width) {
    return std::string(field, ::strnlen(field, width));
}

// Hashes the whole stride, not just the bytes in use, and verify_slot_checksum must cover the same
// length. Entry and buffer are accessed without atomics, so the caller has to keep other threads
// and processes off the slot meanwhile.
bool write_slot_checksum(const DataBlock &block, size_t index) noexcept {
    if (index >= block.ring_capacity() || block.stride() == 0 || block.ring() == nullptr) {
        return false;
    }
    SlotChecksumEntry *entry = block.slot_checksum_entry(static_cast<uint32_t>(index));
    if (entry == nullptr) {
        return false;
    }
    if (!crypto::compute_blake2b(entry->hash, block.slot_buffer(static_cast<uint32_t>(index)), block.stride())) {
        return false;
    }
    entry->valid = 1;
    return true;
}

// Call before changing the zone. A counter of 6 becomes 7; a further call finds it odd and leaves
// it, so several changes can share one opening. A failed exchange reloads `now` and the loop looks
// again.
void open_flexible_zone(const DataBlock &block) noexcept {
    if (block.flexible_zone() == nullptr || block.header() == nullptr) {
        return;
    }
    auto seq = shared_field(block.header()->flexible_zone_seq);
    uint64_t now = seq.load(std::memory_order_relaxed);
    // seq_cst RMW: the odd value is visible before any zone store after it.
    while ((now & 1) == 0 && !seq.compare_exchange_weak(now, now + 1, std::memory_order_seq_cst)) {
    }
}

bool write_flexible_zone_checksum(const DataBlock &block) noexcept {
    if (block.flexible_zone() == nullptr || !block.has_slot_checksums() || block.header() == nullptr) {
        return false;
    }
    FlexibleZoneChecksumEntry &entry = block.header()->flexible_zone_checksums[0];
    open_flexible_zone(block); // the entry changes too
    // Hashed into a local first, so a failed hash leaves the stored entry as it was. The words are
    // then stored one by one as atomics because check_flexible_zone may be loading them at the
    // same time. The counter becomes even on either outcome; left odd, it would keep readers
    // retrying.
    uint64_t digest[4] = {};
    const bool ok = crypto::compute_blake2b(reinterpret_cast<uint8_t *>(digest), block.flexible_zone(),
                                            block.flexible_zone_size());
    if (ok) {
        for (size_t w = 0; w < 4; ++w) {
            shared_field(*reinterpret_cast<uint64_t *>(entry.hash + 8 * w)).store(digest[w], std::memory_order_relaxed);
        }
        shared_field(entry.valid).store(1, std::memory_order_relaxed);
    }
    // release: a reader that sees the even value sees the entry and the zone.
    shared_field(block.header()->flexible_zone_seq).fetch_add(1, std::memory_order_release);
    return ok;
}

bool refresh_flexible_zone_checksum(const DataBlock &block) noexcept {
    if (block.header() != nullptr && block.flexible_zone() != nullptr) {
        const uint64_t seq = load_shared(block.header()->flexible_zone_seq, std::memory_order_relaxed);
        const uint8_t valid = load_shared(block.header()->flexible_zone_checksums[0].valid, std::memory_order_relaxed);
        // Nobody has opened the zone since it was last closed, so the hash is skipped. This
        // depends on writers calling open_flexible_zone before they touch the zone.
        if ((seq & 1) == 0 && valid == 1) {
            return true;
        }
    }
    return write_flexible_zone_checksum(block);
}

bool verify_slot_checksum(const DataBlock &block, size_t index) noexcept {
    if (block.header() == nullptr || index >= block.ring_capacity() || block.stride() == 0 ||
        block.ring() == nullptr) {
        return false;
    }
    const SlotChecksumEntry *entry = block.slot_checksum_entry(static_cast<uint32_t>(index));
    // A slot whose checksum was never written fails, just like one whose bytes do not match.
    if (entry == nullptr || entry->valid != 1) {
        return false;
    }
    return crypto::verify_blake2b(entry->hash, block.slot_buffer(static_cast<uint32_t>(index)), block.stride());
}

ZoneCheck check_flexible_zone(const DataBlock &block) noexcept {
    if (block.header() == nullptr || block.flexible_zone() == nullptr) {
        return ZoneCheck::Corrupt;
    }
    constexpr int kAttempts = 64;
    try {
        // The hash runs over a private copy, since the zone can change while it is being read. The
        // buffer is kept per thread, so later checks reuse its memory.
        thread_local std::vector<uint64_t> copy;
        const size_t words = block.flexible_zone_size() / sizeof(uint64_t); // a multiple of 4096 bytes
        copy.resize(words);
        const auto *zone = reinterpret_cast<const uint64_t *>(block.flexible_zone());
        const FlexibleZoneChecksumEntry &entry = block.header()->flexible_zone_checksums[0];
        const auto *hash_words = reinterpret_cast<const uint64_t *>(entry.hash);
        const utils::ThreePhaseBackoff backoff;
        // An entry never written is no verdict to wait for: the check fails.
        if (load_shared(entry.valid, std::memory_order_acquire) != 1) {
            return ZoneCheck::Corrupt;
        }
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const uint64_t before = load_shared(block.header()->flexible_zone_seq, std::memory_order_acquire);
            // Odd means a writer is inside: back off and use up one of the attempts.
            if ((before & 1) != 0) {
                backoff(static_cast<uint64_t>(attempt));
                continue;
            }
            // Acquire loads (plain loads on x86): none of the second look's
            // loads below can pass them, which is what the sequence counter
            // needs, without a fence ThreadSanitizer cannot follow.
            for (size_t w = 0; w < words; ++w) {
                copy[w] = load_shared(zone[w], std::memory_order_acquire);
            }
            uint64_t hash[4];
            for (size_t w = 0; w < 4; ++w) {
                hash[w] = load_shared(hash_words[w], std::memory_order_acquire);
            }
            const uint8_t valid = load_shared(entry.valid, std::memory_order_acquire);
            // Must come after the loads of zone, hash and flag. If the counter read 8 before and
            // 10 now, the copy may mix two versions and is thrown away.
            if (load_shared(block.header()->flexible_zone_seq, std::memory_order_relaxed) != before) {
                backoff(static_cast<uint64_t>(attempt));
                continue;
            }
            // Judged only once the counter is confirmed, so that flag, hash and copy belong
            // together.
            if (valid != 1) {
                return ZoneCheck::Corrupt;
            }
            return crypto::verify_blake2b(reinterpret_cast<const uint8_t *>(hash), copy.data(),
                                          words * sizeof(uint64_t))
                       ? ZoneCheck::Intact
                       : ZoneCheck::Corrupt;
        }
    } catch (...) {
        // No room for the copy: no verdict.
    }
    // Reached when every attempt met a writer or the copy could not be allocated; neither says
    // anything about the zone's content.
    return ZoneCheck::NotJudged;
}

// Fails only on a proven mismatch or a missing entry or zone: NotJudged also returns true. Callers
// that must tell the two apart use check_flexible_zone.
bool verify_flexible_zone_checksum(const DataBlock &block) noexcept {
    return check_flexible_zone(block) != ZoneCheck::Corrupt;
}

bool release_does_checksums(uint32_t checksum_policy, const DataBlock &block) noexcept {
    return checksum_policy != static_cast<uint32_t>(ChecksumPolicy::None) && block.header() != nullptr &&
           block.has_slot_checksums();
}

} // namespace quorvane::hub::facade
