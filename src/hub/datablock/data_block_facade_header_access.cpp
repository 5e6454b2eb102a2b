// What the writer and reader facades hand out of the header: its spin locks
// and its shared counters.
#include <cstddef>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/datablock/data_block_consumer_impl.hpp"
#include "hub/datablock/data_block_producer_impl.hpp"
#include "hub/data_block_metrics.hpp"
#include "hub/shared_spin_lock.hpp"

namespace quorvane::hub {

namespace {
// Null past the eighth record: the lock's constructor refuses it.
SharedSpinLockState *spinlock_state(const DataBlock *block, size_t index) noexcept {
    if (block == nullptr || block->header() == nullptr || index >= kMaxSpinLocks) {
        return nullptr;
    }
    return &block->header()->spinlock_states[index];
}

// Over a descriptor checked to name the block's segment (opened again by
// name when the block's own number names another file): its holder's life
// is judged by its byte lock.
SharedSpinLock spinlock_over(const DataBlock *block, size_t index, std::string name) {
    return SharedSpinLock(spinlock_state(block, index), std::move(name), block != nullptr ? block->judge_descriptor() : -1,
                          offsetof(SharedMemoryHeader, spinlock_states) + index * sizeof(SharedSpinLockState));
}

SharedMemoryHeader *header_of(const std::unique_ptr<DataBlock> &block) noexcept {
    return block ? block->header() : nullptr;
}
} // namespace

SharedSpinLock DataBlockProducer::get_spinlock(size_t index) {
    if (!pImpl) {
        throw std::runtime_error("DataBlockProducer::get_spinlock: producer is invalid.");
    }
    return spinlock_over(pImpl->block.get(), index, fmt::format("{}:spinlock:{}", name(), index));
}

SharedSpinLock DataBlockConsumer::get_spinlock(size_t index) {
    if (!pImpl) {
        throw std::runtime_error("DataBlockConsumer::get_spinlock: consumer is invalid.");
    }
    return spinlock_over(pImpl->block.get(), index, fmt::format("{}:spinlock:{}", name(), index));
}

int DataBlockProducer::get_metrics(DataBlockMetrics &out) const noexcept {
    return pImpl ? slot_rw_get_metrics(header_of(pImpl->block), &out) : -1;
}

int DataBlockProducer::reset_metrics() noexcept {
    return pImpl ? slot_rw_reset_metrics(header_of(pImpl->block)) : -1;
}

int DataBlockConsumer::get_metrics(DataBlockMetrics &out) const noexcept {
    return pImpl ? slot_rw_get_metrics(header_of(pImpl->block), &out) : -1;
}

int DataBlockConsumer::reset_metrics() noexcept {
    return pImpl ? slot_rw_reset_metrics(header_of(pImpl->block)) : -1;
}

} // namespace quorvane::hub
