#pragma once
// State behind hub::DataBlockConsumer and hub::SlotConsumeHandle.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hub/data_block.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/datablock/data_block_facade_common.hpp"

namespace quorvane::hub {

inline constexpr uint64_t kNoSlotConsumed = UINT64_MAX;

class DataBlockConsumerImpl {
public:
    DataBlockConsumerImpl() = default;
    // Frees the heartbeat entry this consumer still holds, then unmaps.
    ~DataBlockConsumerImpl();
    DataBlockConsumerImpl(const DataBlockConsumerImpl &) = delete;
    DataBlockConsumerImpl &operator=(const DataBlockConsumerImpl &) = delete;

    // Frees entry `index` when it holds this process's pid; true when freed.
    bool release_heartbeat_entry(int index) noexcept;

    std::recursive_mutex mutex;
    std::string name; // segment name
    std::unique_ptr<DataBlock> block;
    uint32_t checksum_policy = static_cast<uint32_t>(ChecksumPolicy::Enforced);
    // The header's consumer_sync_policy, fixed at creation. Kept here: its
    // header line also holds write_index, which the writer changes at every
    // record.
    uint32_t sync_policy = 0;
    uint64_t last_consumed_slot_id = kNoSlotConsumed; // Latest_only: do not hand this one out again
    uint64_t flexible_zone_offset = 0;
    uint64_t flexible_zone_size = 0;
    int heartbeat_index = -1;
    char consumer_uid[40] = {};
    char consumer_name[32] = {};
    std::once_flag name_once;
    std::string display_name; // empty until name() built it
    facade::LoopState loop;
};

struct SlotConsumeHandleImpl {
    // One per record on the read path: recycled per thread instead of a
    // malloc/free pair each time.
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size) noexcept;

    DataBlockConsumerImpl *owner = nullptr;
    DataBlock *block = nullptr;
    SharedMemoryHeader *header = nullptr;
    size_t slot_index = 0;
    uint64_t slot_id = 0;
    const std::byte *buffer = nullptr;
    size_t size = 0;
    bool released = false;
    bool mark_last_consumed = false;
    SlotRWState *rw = nullptr;
    uint64_t generation = 0;
    int position_index = -1; // heartbeat entry whose Sequential_sync position release advances
    int hold_index = -1;     // heartbeat entry whose reads-held count this read raised (-1: unlisted)
    uint32_t sync_policy = 0;
    uint64_t acquired_ns = 0;
};


} // namespace quorvane::hub
