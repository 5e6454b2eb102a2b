/*
 * Works out where each part of a data block lies in its mapping: header, slot state records,
 * checksum entries, flexible zone and ring, in that order. The creating side computes the offsets
 * from a config, the attaching side from the sizes stored in the header, and both must reach the
 * same result or the processes would address different bytes. Additions and products that could
 * overflow go through checked helpers that throw. header_layout_fault wraps the header path for
 * callers that want a message instead of an exception, and compares the result with the real
 * mapping size.
 */
#include "hub/data_block_layout.hpp"

#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace quorvane::hub {

namespace {

// Held as 64-bit values so that the products with the slot count are formed in 64 bits.
constexpr uint64_t kSlotRWStateSize = sizeof(SlotRWState);
constexpr uint64_t kSlotChecksumSize = sizeof(SlotChecksumEntry);

// Refuses a wrapped sum and also one within kPageAlignment - 1 of the 64-bit maximum. That margin
// lets the result be passed to align_up, which may raise it by that much, without a wrap there.
uint64_t checked_add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r) || r > UINT64_MAX - (kPageAlignment - 1)) {
        throw std::invalid_argument("DataBlock layout exceeds the 64-bit address range");
    }
    return r;
}

// Needs no rounding margin of its own, since each product made with it goes through checked_add
// before it is aligned.
uint64_t checked_mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        throw std::invalid_argument("DataBlock layout exceeds the 64-bit address range");
    }
    return r;
}

} // namespace

// Picks the smallest of the three supported sizes that is not below the system's page, with 16M as
// the ceiling. A 4096-byte page gives Size4K, and a 16384-byte page already gives Size4M.
uint32_t system_page_size() {
    const long page = ::sysconf(_SC_PAGESIZE); // -1 on error counts as small
    if (page <= 4096) return static_cast<uint32_t>(DataBlockPageSize::Size4K);
    if (page <= 4194304) return static_cast<uint32_t>(DataBlockPageSize::Size4M);
    return static_cast<uint32_t>(DataBlockPageSize::Size16M);
}

// Compares the sizes as configured, before any rounding, and runs before the first offset is
// computed.
void check_layout_limits(const DataBlockConfig &config) {
    if (config.logical_unit_size > kMaxLogicalUnitSize) {
        throw std::invalid_argument("logical_unit_size exceeds maximum storable in header");
    }
    if (config.flexible_zone_size > kMaxFlexibleZoneSize) {
        throw std::invalid_argument("flexible_zone_size exceeds maximum storable in header");
    }
}

DataBlockLayout compute_layout_from_config(const DataBlockConfig &config) {
    check_layout_limits(config);

    DataBlockLayout l;
    const uint64_t capacity = config.ring_buffer_capacity;
    l.ring_capacity = config.ring_buffer_capacity;
    l.page_size = config.physical_page_size;
    // A slot's stride is the logical size rounded up to a multiple of 64, so 100 bytes take 128
    // and 64 stay 64. A logical size of 0 means one physical page per slot.
    l.stride = config.logical_unit_size != 0 ? align_up(config.logical_unit_size, 64) : config.physical_page_size;

    l.slot_rw_state_offset = kHeaderSize;
    l.slot_rw_state_size = kSlotRWStateSize * capacity;
    l.slot_checksum_offset = l.slot_rw_state_offset + l.slot_rw_state_size;
    l.slot_checksum_size = kSlotChecksumSize * capacity;
    l.flexible_zone_offset = align_up(l.slot_checksum_offset + l.slot_checksum_size, kPageAlignment);
    l.flexible_zone_size = align_up(config.flexible_zone_size, kPageAlignment);
    l.ring_offset = l.flexible_zone_offset + l.flexible_zone_size;
    l.ring_size = checked_mul(l.stride, capacity);
    l.total_size = align_up(checked_add(l.ring_offset, l.ring_size), kPageAlignment);
    return l;
}

DataBlockLayout compute_layout_from_header(const SharedMemoryHeader &header) {
    // Every size comes from shared memory that anyone with access may have
    // written: each step is checked, nothing is assumed to fit.
    DataBlockLayout l;
    // Read once, so the test for 0 and the value used cannot differ. A stored capacity of 0 counts
    // as one slot.
    const uint32_t stored_capacity = header.ring_buffer_capacity;
    l.ring_capacity = stored_capacity == 0 ? 1 : stored_capacity;
    const uint64_t capacity = l.ring_capacity;
    l.page_size = header.physical_page_size;
    // Used as stored, without the rounding to 64 of the config path, so both paths agree only if
    // the header holds the rounded size.
    l.stride = header.logical_unit_size != 0 ? header.logical_unit_size : header.physical_page_size;

    l.slot_rw_state_offset = kHeaderSize;
    l.slot_rw_state_size = checked_mul(kSlotRWStateSize, capacity);
    l.slot_checksum_offset = checked_add(l.slot_rw_state_offset, l.slot_rw_state_size);
    // Without a checksum type there is no table, and the flexible zone follows the slot records
    // directly after alignment.
    l.slot_checksum_size = header.checksum_type == kChecksumTypeNone ? 0 : checked_mul(kSlotChecksumSize, capacity);
    l.flexible_zone_offset = align_up(checked_add(l.slot_checksum_offset, l.slot_checksum_size), kPageAlignment);

    // The zone's offset is already aligned, so the ring behind it is aligned exactly when the
    // zone's size is a multiple of kPageAlignment.
    if (header.flexible_zone_size % kPageAlignment != 0) {
        throw std::logic_error("Internal error: ring-buffer offset is not PAGE_ALIGNMENT (" +
                               std::to_string(kPageAlignment) +
                               " bytes)-aligned. This violates the memory layout design.");
    }
    l.flexible_zone_size = header.flexible_zone_size;
    l.ring_offset = checked_add(l.flexible_zone_offset, l.flexible_zone_size);
    l.ring_size = checked_mul(l.stride, capacity);
    l.total_size = align_up(checked_add(l.ring_offset, l.ring_size), kPageAlignment);
    return l;
}

// An empty string means that the layout fits; otherwise the text names the block and the reason.
std::string header_layout_fault(const SharedMemoryHeader &header, uint64_t mapping_size, const std::string &name,
                                DataBlockLayout *out) noexcept {
    try {
        // One snapshot of the sizes: the header may change while we look.
        SharedMemoryHeader sizes{};
        sizes.ring_buffer_capacity = load_shared(header.ring_buffer_capacity, std::memory_order_relaxed);
        sizes.logical_unit_size = load_shared(header.logical_unit_size, std::memory_order_relaxed);
        sizes.physical_page_size = load_shared(header.physical_page_size, std::memory_order_relaxed);
        sizes.flexible_zone_size = load_shared(header.flexible_zone_size, std::memory_order_relaxed);
        sizes.checksum_type = load_shared(header.checksum_type, std::memory_order_relaxed);
        const std::string shown = fmt::format(
            "capacity {}, stride {}, flexible zone {}, checksum table {}", sizes.ring_buffer_capacity,
            sizes.logical_unit_size != 0 ? sizes.logical_unit_size : sizes.physical_page_size,
            sizes.flexible_zone_size, sizes.checksum_type == kChecksumTypeNone ? "no" : "yes");
        if (mapping_size < kHeaderSize) {
            return fmt::format("DataBlock '{}': mapping of {} bytes cannot hold the {}-byte header", name,
                               mapping_size, kHeaderSize);
        }
        DataBlockLayout l;
        // A refused size becomes a message here, so that the stored values and the mapping size
        // appear next to the cause.
        try {
            l = compute_layout_from_header(sizes);
        } catch (const std::exception &e) {
            return fmt::format("DataBlock '{}': header layout refused ({}; mapping {} bytes): {}", name, shown,
                               mapping_size, e.what());
        }
        // The total includes the final padding, so a mapping that lacks only that padding is
        // refused too, while a larger mapping is accepted.
        if (l.total_size > mapping_size) {
            return fmt::format("DataBlock '{}': header layout needs {} bytes ({}) but the mapping holds {} bytes",
                               name, l.total_size, shown, mapping_size);
        }
        // Written only on success. It holds the sizes that were checked, so a caller using it need
        // not read the header a second time.
        if (out != nullptr) *out = l;
        return {};
    } catch (...) {
        return "DataBlock '" + name + "': header layout could not be checked";
    }
}

} // namespace quorvane::hub
