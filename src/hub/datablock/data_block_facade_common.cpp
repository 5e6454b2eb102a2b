#include "hub/datablock/data_block_facade_common.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "utils/crypto_utils.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub::facade {

namespace {
// Shared by producers and consumers so that every display name of the
// process is distinct.
std::atomic<uint64_t> g_name_instance_counter{0};
} // namespace

const std::string kNullProducerOrConsumerName = "(null)";

uint64_t steady_now_ns() noexcept {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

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

void record_acquisition(LoopState &loop, uint64_t t0_ns, uint64_t now_ns) noexcept {
    ContextMetrics &m = loop.metrics;
    if (loop.last_acquire_ns != 0) {
        m.last_iteration_us = (now_ns - loop.last_acquire_ns) / 1000;
        if (m.last_iteration_us > m.max_iteration_us) {
            m.max_iteration_us = m.last_iteration_us;
        }
        m.context_elapsed_us = (now_ns - m.context_start_time) / 1000;
        const uint64_t period = static_cast<uint64_t>(loop.overrun_period_ms);
        if (loop.policy == LoopPolicy::FixedRate && period != 0 && m.last_iteration_us > period * 1000) {
            ++m.loop_overrun_count;
        }
    } else {
        m.context_start_time = now_ns;
    }
    ++m.iteration_count;
    loop.last_acquire_ns = now_ns;
    m.last_slot_wait_us = (now_ns - t0_ns) / 1000;
}

void set_loop_policy(LoopState &loop, LoopPolicy policy, int64_t period_ms) noexcept {
    loop.policy = policy;
    const int64_t kept = policy == LoopPolicy::MaxRate ? 0 : period_ms;
    loop.overrun_period_ms = kept;
    loop.metrics.period_ms = static_cast<uint64_t>(kept);
}

void clear_loop_metrics(LoopState &loop) noexcept {
    const uint64_t period = loop.metrics.period_ms;
    loop.metrics = ContextMetrics{};
    loop.metrics.period_ms = period;
    loop.last_acquire_ns = 0;
}

void record_slot_work(LoopState &loop, uint64_t acquired_ns) noexcept {
    if (acquired_ns != 0) {
        loop.metrics.last_slot_work_us = (steady_now_ns() - acquired_ns) / 1000;
    }
}

std::string header_text(const char *field, size_t width) {
    return std::string(field, ::strnlen(field, width));
}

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

bool write_flexible_zone_checksum(const DataBlock &block) noexcept {
    if (block.flexible_zone() == nullptr || !block.has_slot_checksums() || block.header() == nullptr) {
        return false;
    }
    FlexibleZoneChecksumEntry &entry = block.header()->flexible_zone_checksums[0];
    if (!crypto::compute_blake2b(entry.hash, block.flexible_zone(), block.flexible_zone_size())) {
        return false;
    }
    entry.valid = 1;
    return true;
}

bool verify_slot_checksum(const DataBlock &block, size_t index) noexcept {
    if (block.header() == nullptr || index >= block.ring_capacity() || block.stride() == 0 ||
        block.ring() == nullptr) {
        return false;
    }
    const SlotChecksumEntry *entry = block.slot_checksum_entry(static_cast<uint32_t>(index));
    if (entry == nullptr || entry->valid != 1) {
        return false;
    }
    return crypto::verify_blake2b(entry->hash, block.slot_buffer(static_cast<uint32_t>(index)), block.stride());
}

bool verify_flexible_zone_checksum(const DataBlock &block) noexcept {
    if (block.header() == nullptr || block.flexible_zone() == nullptr) {
        return false;
    }
    const FlexibleZoneChecksumEntry &entry = block.header()->flexible_zone_checksums[0];
    if (entry.valid != 1) {
        return false;
    }
    return crypto::verify_blake2b(entry.hash, block.flexible_zone(), block.flexible_zone_size());
}

} // namespace quorvane::hub::facade
