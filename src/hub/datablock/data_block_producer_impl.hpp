#pragma once
// State behind hub::DataBlockProducer and hub::SlotWriteHandle.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "hub/data_block.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/datablock/data_block_facade_common.hpp"

namespace quorvane::hub {

class DataBlockProducerImpl {
public:
    DataBlockProducerImpl() = default;
    DataBlockProducerImpl(const DataBlockProducerImpl &) = delete;
    DataBlockProducerImpl &operator=(const DataBlockProducerImpl &) = delete;

    std::mutex mutex; // serialises acquisitions and the maintenance calls
    std::string name; // segment name
    std::unique_ptr<DataBlock> block;
    uint32_t checksum_policy = static_cast<uint32_t>(ChecksumPolicy::Enforced);
    uint64_t flexible_zone_offset = 0;
    uint64_t flexible_zone_size = 0;
    std::once_flag name_once;
    std::string display_name;
    facade::LoopState loop;
    uint64_t cached_read_index = 0; // last read_index seen; under Sequential a lower bound of the shared one
    std::function<bool()> wait_stop; // under mutex; empty: waits end only by their time-out
};

struct SlotWriteHandleImpl {
    // One per record on the write path: recycled per thread instead of a
    // malloc/free pair each time.
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size) noexcept;

    DataBlockProducerImpl *owner = nullptr;
    DataBlock *block = nullptr;
    SharedMemoryHeader *header = nullptr;
    size_t slot_index = 0;
    uint64_t slot_id = 0;
    std::byte *buffer = nullptr;
    size_t size = 0;
    bool committed = false;
    bool released = false;
    SlotRWState *rw = nullptr;
    uint64_t acquired_ns = 0;
};

} // namespace quorvane::hub
