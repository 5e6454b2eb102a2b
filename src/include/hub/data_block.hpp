#pragma once
// hub::DataBlock: one process's mapping of a data block segment and the layout
// computed for it. The writer and reader implementation objects each own one.
//
// Creation fills the whole header except `magic_number`; the creating factory
// publishes the segment afterwards by storing the magic with release ordering
// (publish_created_datablock). The attaching constructors wait for that magic
// with an acquire load before they read any other header field.
//
//   creator:  shm_create -> fill header -> [schemas, identity] -> magic (release)
//   attacher: shm_attach -> wait magic (acquire) -> version -> size -> layout
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/data_block_config.hpp"
#include "hub/data_block_header.hpp"
#include "hub/data_block_layout.hpp"
#include "utils/export.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

// Largest segment a data block is created with (64 GiB, header and every
// region included). A larger configuration is refused at creation, as is one
// larger than the space left on /dev/shm: every page of a segment is
// reserved when it is made, so a segment is refused then rather than its
// writer killed by SIGBUS on a page /dev/shm can no longer back.
inline constexpr uint64_t kMaxDataBlockSize = uint64_t{64} << 30;

class QUORVANE_API DataBlock {
public:
    // Creates (or replaces) the segment `name` from `config`. Throws
    // std::invalid_argument for a configuration it refuses (also a total
    // size above kMaxDataBlockSize) and std::runtime_error when the segment
    // cannot be made (also when it is larger than /dev/shm's free space).
    // The new segment is zero as the kernel hands it out: nothing is written
    // over its regions before use. Open mode Create.
    DataBlock(const std::string &name, const DataBlockConfig &config);
    // Opens an existing segment for a consumer (open mode ReadAttach).
    explicit DataBlock(std::string name);
    // Opens an existing segment with the given open mode.
    DataBlock(std::string name, DataBlockOpenMode mode);
    // Closes the mapping; a Create block also removes the segment name.
    ~DataBlock();

    DataBlock(const DataBlock &) = delete;
    DataBlock &operator=(const DataBlock &) = delete;

    const std::string &name() const noexcept { return name_; }
    DataBlockOpenMode open_mode() const noexcept { return open_mode_; }
    uint64_t mapped_size() const noexcept { return shm_.size; }
    // The segment's descriptor (close-on-exec), -1 when none is open.
    int descriptor() const noexcept { return static_cast<int>(shm_.fd); }
    // The descriptor while it still names the segment (the process may have
    // closed the number and opened another file on it), else -1.
    int own_descriptor() const noexcept;
    // A descriptor of the segment through which other processes' locks on
    // it are asked: own_descriptor(), else one opened again by name while
    // the name still names this segment (kept until the block goes), else -1.
    int judge_descriptor() const noexcept;
    // Whether the segment name still refers to this mapping (false once
    // another creator replaced the segment, or the name was removed).
    bool name_is_own() const noexcept;
    // The destructor then leaves the mapping in place (it still closes the
    // descriptor and removes the name): a process whose code may keep
    // pointers into the block past its owner's end (a script's views) writes
    // into memory nobody reads instead of crashing. The mapping goes with the
    // process.
    void keep_mapping_at_close() noexcept { keep_mapping_ = true; }
    const DataBlockLayout &layout() const noexcept { return layout_; }

    SharedMemoryHeader *header() const noexcept { return header_; }
    // Slot state record of slot `index`; null when `index` is not below the capacity.
    SlotRWState *slot_rw_state(uint32_t index) const noexcept;
    // Checksum entry of slot `index`; null without a checksum table or out of range.
    SlotChecksumEntry *slot_checksum_entry(uint32_t index) const noexcept;
    bool has_slot_checksums() const noexcept { return layout_.slot_checksum_size != 0; }

    // Null when the block has no flexible zone.
    std::byte *flexible_zone() const noexcept { return layout_.flexible_zone_size ? flexible_zone_ : nullptr; }
    uint64_t flexible_zone_size() const noexcept { return layout_.flexible_zone_size; }
    std::byte *ring() const noexcept { return ring_; }
    // Buffer of slot `index` (stride bytes); null out of range.
    std::byte *slot_buffer(uint32_t index) const noexcept;
    uint64_t stride() const noexcept { return layout_.stride; }
    uint32_t ring_capacity() const noexcept { return layout_.ring_capacity; }
    uint32_t page_size() const noexcept { return layout_.page_size; }

private:
    void attach_(const char *role_text, bool consumer);
    void set_addresses_();

    std::string name_;
    DataBlockOpenMode open_mode_;
    platform::ShmHandle shm_{};
    mutable std::atomic<int> reopened_fd_{-1};
    DataBlockLayout layout_{};
    SharedMemoryHeader *header_ = nullptr;
    SlotRWState *slot_rw_states_ = nullptr;
    std::byte *flexible_zone_ = nullptr;
    std::byte *ring_ = nullptr;
    bool keep_mapping_ = false;
};

namespace internal {

// Attach wait in milliseconds: QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS read at
// the first call and kept for the life of the process; 5000 when unset, not
// a number or outside the int range. Negative: no limit; 0: look once.
QUORVANE_API int get_attach_timeout_ms();

} // namespace internal

} // namespace quorvane::hub
