#pragma once
// Parameters of a shared-memory data block and the enumerations they carry.
// The producer fills a DataBlockConfig to create a block; a consumer may pass
// one as the layout it expects. Plain values, no behaviour beyond defaults.
#include <cstdint>
#include <string>

#include "utils/export.hpp"

namespace quorvane::hub {

// Stored in the header and covered by the layout checksum; every set value
// gives the same ring layout and behaviour.
enum class DataBlockPolicy : uint32_t {
    Single = 0,
    DoubleBuffer = 1,
    RingBuffer = 2,
    Unset = 255,
};

enum class ConsumerSyncPolicy : uint32_t {
    Latest_only = 0,
    Sequential = 1,
    Sequential_sync = 2,
    Unset = 255,
};

// Values of `physical_page_size`. Creation accepts any non-zero value; these
// are the ones system_page_size() hands out.
enum class DataBlockPageSize : uint32_t {
    Unset = 0,
    Size4K = 4096,
    Size4M = 4194304,
    Size16M = 16777216,
};

enum class ChecksumType : uint32_t {
    BLAKE2b = 0, // 32-byte unkeyed BLAKE2b digests
    Unset = 255,
};

// 0: callers update and verify checksums themselves. Any other value makes the
// writer's release compute and the reader's release verify them; 1 and 2 act
// alike, 2 is the default.
enum class ChecksumPolicy : uint32_t {
    None = 0,
    Automatic = 1,
    Enforced = 2,
};

// How a process-local DataBlock came by its mapping. Only Create removes the
// segment name when the object goes away.
enum class DataBlockOpenMode : uint8_t {
    Create = 0,
    WriteAttach = 1,
    ReadAttach = 2,
};

// Why a consumer has no data block attached.
enum class ConsumerAttachRefusal : uint8_t {
    None = 0,        // attached, or no attachment was tried
    NotAccepted = 1, // a wrong secret (deliberately not told apart, nor logged) or a header, layout,
                     // configuration or schema mismatch (each logged)
    ReaderLimit = 2, // every reader heartbeat entry belongs to a live process
    Unavailable = 3, // the segment could not be mapped (logged)
};

struct DataBlockConfig {
    std::string name;                 // not read by the block; recovery fills in the segment name
    uint64_t shared_secret = 0;       // non-zero: becomes bytes 0..7 of the header secret
    uint32_t physical_page_size = 0;  // DataBlockPageSize value; 0 = unset
    uint64_t logical_unit_size = 0;   // requested slot size; 0 = one physical page per slot
    uint32_t ring_buffer_capacity = 0; // number of slots; 0 = unset
    DataBlockPolicy policy = DataBlockPolicy::Unset;
    ConsumerSyncPolicy consumer_sync_policy = ConsumerSyncPolicy::Unset;
    ChecksumType checksum_type = ChecksumType::BLAKE2b;
    ChecksumPolicy checksum_policy = ChecksumPolicy::Enforced;
    uint64_t flexible_zone_size = 0;  // rounded up to a multiple of 4096
    std::string hub_uid;
    std::string hub_name;
    std::string producer_uid;
    std::string producer_name;
};

// The DataBlockPageSize class of this machine's page size: 4096 when the
// system page is at most 4 KiB (or sysconf fails), 4 MiB when at most 4 MiB,
// else 16 MiB.
QUORVANE_API uint32_t system_page_size();

} // namespace quorvane::hub
