#pragma once
// Where each region of a data block segment lies, computed either by the
// creator from its configuration or by an attacher from the header it found.
//
//   0                 header (4096)
//   4096              slot state array, 64 x C
//   4096 + 64 x C     slot checksum table, 33 x C (absent when checksum_type is 255)
//   F                 flexible zone, Z bytes          F = A(4096 + 97 x C)
//   F + Z             ring, S x C                     slot i at F + Z + i x S
//   total             A(F + Z + S x C)
//
// A(x) rounds up to 4096 whatever the physical page size; the page size only
// provides the default stride.
#include <cstdint>
#include <string>

#include "hub/data_block_config.hpp"
#include "hub/data_block_header.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

// Largest multiple of 4096 that the header's 32-bit flexible_zone_size holds.
inline constexpr uint64_t kMaxFlexibleZoneSize = 4294963200ULL;
// Largest slot size whose 64-byte stride the header's 32-bit field still holds.
inline constexpr uint64_t kMaxLogicalUnitSize = UINT32_MAX - 63;

struct DataBlockLayout {
    uint64_t slot_rw_state_offset = kHeaderSize;
    uint64_t slot_rw_state_size = 0;
    uint64_t slot_checksum_offset = 0;
    uint64_t slot_checksum_size = 0;
    uint64_t flexible_zone_offset = 0;
    uint64_t flexible_zone_size = 0;
    uint64_t ring_offset = 0;
    uint64_t ring_size = 0;
    uint64_t total_size = 0;
    uint64_t stride = 0;
    uint32_t page_size = 0;
    uint32_t ring_capacity = 0;
};

// Smallest multiple of `unit` (a power of two) not below `value`.
constexpr uint64_t align_up(uint64_t value, uint64_t unit) noexcept {
    return (value + unit - 1) & ~(unit - 1);
}

// The size checks of a configuration that must pass before a segment exists:
// the stride and the flexible zone must fit the header's 32-bit fields.
// Throws std::invalid_argument.
QUORVANE_API void check_layout_limits(const DataBlockConfig &config);

// Creator's layout. Runs check_layout_limits first; also refuses a layout
// whose total would not fit in 64 bits. The other configuration checks
// (unset policies, zero capacity or page size) belong to the creator.
QUORVANE_API DataBlockLayout compute_layout_from_config(const DataBlockConfig &config);

// Attacher's layout from a published header: a stored capacity of 0 counts
// as 1, a stored stride of 0 as the page size, checksum_type 255 as "no slot
// checksum table". Every step is overflow-checked in 64 bits: throws
// std::invalid_argument when the layout leaves the 64-bit range and
// std::logic_error when the stored flexible zone size is not a multiple of
// 4096. The result still has to be checked against the mapping.
QUORVANE_API DataBlockLayout compute_layout_from_header(const SharedMemoryHeader &header);

// The check every path that takes sizes from a header runs before using
// them: empty when the header's layout fits a mapping of `mapping_size`
// bytes (and `*out` then holds it), else a text naming the segment and the
// sizes. Reads each size once, so a header changed meanwhile cannot slip a
// different layout past the check.
QUORVANE_API std::string header_layout_fault(const SharedMemoryHeader &header, uint64_t mapping_size,
                                             const std::string &name, DataBlockLayout *out = nullptr) noexcept;

} // namespace quorvane::hub
