#pragma once
// State behind hub::DataBlockProducer and hub::SlotWriteHandle.
#include <atomic>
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

    // Who writes what. "Set up": written by the factory before the object is
    // handed out, read-only afterwards, so any thread reads it without a lock.
    // A write handle may be committed or released on any thread, without
    // `mutex`.
    std::mutex mutex;                 // serialises acquisitions and the maintenance calls
    std::string name;                 // set up
    std::unique_ptr<DataBlock> block; // set up; freed only by the destructor
    uint32_t checksum_policy = static_cast<uint32_t>(ChecksumPolicy::Enforced); // set up
    uint64_t flexible_zone_offset = 0; // set up
    uint64_t flexible_zone_size = 0;   // set up
    std::once_flag name_once;
    std::string display_name; // built once under name_once; empty until then
    // Metrics fields are stored with relaxed atomic stores: by acquisitions
    // (under `mutex`) and by handle releases (any thread); policy and period
    // change under `mutex`. Readers take snapshot_loop_metrics.
    facade::LoopState loop;
    // Last read_index seen; under Sequential a lower bound of the shared one.
    // Read and written only by acquisitions, under `mutex`.
    uint64_t cached_read_index = 0;
    // Under `mutex`; empty: waits end only by their time-out.
    std::function<bool()> wait_stop;
    // Checks of the writer's watch while a drain waits on readers, about one
    // per 100 ms: written by the acquiring thread, read by any (relaxed: a
    // count that moves is all it tells).
    std::atomic<uint64_t> reader_wait_passes{0};
    // Steady-clock ns of the last WARN about a reader holding the writer; under `mutex`.
    uint64_t reader_wait_warned_ns = 0;
    // Likewise of the WARN about a full ring under the sequential policies.
    uint64_t ring_full_warned_ns = 0;
};

// Owned by one handle and used by the thread that holds it; `owner` points
// at the producer's shared state (see the notes there).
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
