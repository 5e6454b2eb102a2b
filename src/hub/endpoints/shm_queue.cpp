/*
 * Adapts one shared-memory data block endpoint to the queue interfaces, holding at most one read
 * slot and one write slot at a time. A factory wires in a consumer or a producer, owned or
 * borrowed, and the calls for the other side then find no endpoint and return null or do nothing.
 * Readers acquire, use the pointer and release; writers acquire, fill the slot, then commit or
 * discard. The held handle carries the state from one call to the next, and no lock guards it or
 * the checksum flags, so the caller must keep calls that touch them from overlapping.
 */
#include "hub/shm_queue.hpp"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_metrics.hpp"
#include "hub/data_block_producer.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::hub {

using utils::Logger;

// The factories fill exactly one of the four endpoint pointers. The owning pointers are declared
// before the slot handles, so the handles are destroyed first, while their block still exists.
struct ShmQueueImpl {
    std::unique_ptr<DataBlockConsumer> owned_consumer;
    std::unique_ptr<DataBlockProducer> owned_producer;
    DataBlockConsumer *borrowed_consumer = nullptr;
    DataBlockProducer *borrowed_producer = nullptr;
    std::unique_ptr<SlotConsumeHandle> read_handle;
    std::unique_ptr<SlotWriteHandle> write_handle;
    // Both sizes are taken from the factory's caller as given; nothing here compares them with the
    // block's own layout.
    size_t item_size = 0;
    size_t flexzone_size = 0;
    std::string name;
    bool update_checksum_slot = false;
    bool update_checksum_flexzone = false;
    bool verify_checksum_slot = false;
    bool verify_checksum_flexzone = false;
    // Slot id of the latest acquired record, including one that then failed verification; a
    // timeout leaves it unchanged.
    uint64_t last_seq = 0;

    // Gives held slots back through the endpoint before any member is destroyed. A write slot
    // still held here was never committed, so its record is abandoned.
    ~ShmQueueImpl() {
        if (read_handle) {
            if (DataBlockConsumer *c = consumer()) c->release_consume_slot(*read_handle);
        }
        if (write_handle) {
            if (DataBlockProducer *p = producer()) p->release_write_slot(*write_handle);
        }
    }

    // Null when this side is not wired, which callers use as the test for whether the queue can
    // read; producer() does the same for writing.
    DataBlockConsumer *consumer() const { return owned_consumer ? owned_consumer.get() : borrowed_consumer; }
    DataBlockProducer *producer() const { return owned_producer ? owned_producer.get() : borrowed_producer; }

    void count_checksum_failure() const;
};

namespace {
// Turns an empty span into null, so that callers have a single value to test for "no memory".
template <typename T> T *span_start(std::span<T> s) { return s.empty() ? nullptr : s.data(); }
} // namespace

// A mismatch this queue found is counted here only when the block's release
// does not verify (and count) it itself: never lost, never counted twice.
void ShmQueueImpl::count_checksum_failure() const {
    DataBlockConsumer *c = consumer();
    if (c == nullptr || c->release_verifies_checksums()) return;
    c->count_checksum_failure();
}

// ------------------------------------------------------------------ factories

ShmQueue::ShmQueue(std::unique_ptr<ShmQueueImpl> impl) : pImpl(std::move(impl)) {}

// The queue takes over the consumer. A null one is accepted and gives a queue that reports itself
// as not running and whose reads return null.
std::unique_ptr<QueueReader> ShmQueue::from_consumer(std::unique_ptr<DataBlockConsumer> consumer, size_t item_size,
                                                     size_t flexzone_size, std::string name) {
    auto impl = std::make_unique<ShmQueueImpl>();
    impl->owned_consumer = std::move(consumer);
    impl->item_size = item_size;
    impl->flexzone_size = flexzone_size;
    impl->name = std::move(name);
    return std::unique_ptr<QueueReader>(new ShmQueue(std::move(impl)));
}

std::unique_ptr<QueueWriter> ShmQueue::from_producer(std::unique_ptr<DataBlockProducer> producer, size_t item_size,
                                                     size_t flexzone_size, std::string name) {
    auto impl = std::make_unique<ShmQueueImpl>();
    impl->owned_producer = std::move(producer);
    impl->item_size = item_size;
    impl->flexzone_size = flexzone_size;
    impl->name = std::move(name);
    return std::unique_ptr<QueueWriter>(new ShmQueue(std::move(impl)));
}

// The consumer is only borrowed: it must outlive the queue, whose destructor may still release a
// slot through it.
std::unique_ptr<QueueReader> ShmQueue::from_consumer_ref(DataBlockConsumer &consumer, size_t item_size,
                                                         size_t flexzone_size, std::string name) {
    auto impl = std::make_unique<ShmQueueImpl>();
    impl->borrowed_consumer = &consumer;
    impl->item_size = item_size;
    impl->flexzone_size = flexzone_size;
    impl->name = std::move(name);
    return std::unique_ptr<QueueReader>(new ShmQueue(std::move(impl)));
}

// As with the borrowed consumer, the producer must stay alive until the queue is gone.
std::unique_ptr<QueueWriter> ShmQueue::from_producer_ref(DataBlockProducer &producer, size_t item_size,
                                                         size_t flexzone_size, std::string name) {
    auto impl = std::make_unique<ShmQueueImpl>();
    impl->borrowed_producer = &producer;
    impl->item_size = item_size;
    impl->flexzone_size = flexzone_size;
    impl->name = std::move(name);
    return std::unique_ptr<QueueWriter>(new ShmQueue(std::move(impl)));
}

// Defaulted here, where ShmQueueImpl is complete, because unique_ptr needs the full type to delete
// it. A moved-from queue has a null pImpl, which the methods below test for.
ShmQueue::~ShmQueue() = default;
ShmQueue::ShmQueue(ShmQueue &&other) noexcept = default;
ShmQueue &ShmQueue::operator=(ShmQueue &&other) noexcept {
    if (this != &other) {
        pImpl = std::move(other.pImpl); // the replaced implementation releases what it held
    }
    return *this;
}

// ------------------------------------------------------------------ reader

const void *ShmQueue::read_acquire(std::chrono::milliseconds timeout) {
    DataBlockConsumer *c = pImpl ? pImpl->consumer() : nullptr;
    if (c == nullptr) return nullptr;
    auto handle = c->acquire_consume_slot(static_cast<int>(timeout.count()));
    // The older handle goes only after the new acquisition (its destructor releases it).
    std::swap(pImpl->read_handle, handle);
    // Runs after a failed acquisition too, so an earlier pointer is dead even when this call
    // returns null. For example, after reading slot 7, a call that times out releases slot 7 and
    // leaves last_seq at 7.
    handle.reset();
    if (!pImpl->read_handle) return nullptr;

    pImpl->last_seq = pImpl->read_handle->slot_id();
    const bool slot_bad = pImpl->verify_checksum_slot && !pImpl->read_handle->verify_checksum_slot();
    // The flexzone is checked only if the slot passed, so one bad record logs one error and counts
    // at most one failure.
    const bool flexzone_bad =
        !slot_bad && pImpl->verify_checksum_flexzone && !pImpl->read_handle->verify_checksum_flexible_zone();
    if (slot_bad || flexzone_bad) {
        if (slot_bad) {
            utils::log_escaped<Logger::Level::ERROR>("[ShmQueue] slot checksum mismatch on slot {} channel '{}'",
                                                     pImpl->last_seq, pImpl->name);
        } else {
            utils::log_escaped<Logger::Level::ERROR>("[ShmQueue] flexzone checksum mismatch on slot {} channel '{}'",
                                                     pImpl->last_seq, pImpl->name);
        }
        // Reported, counted once, and the reader moves past the bad record.
        pImpl->count_checksum_failure();
        c->release_consume_slot(*pImpl->read_handle);
        pImpl->read_handle.reset();
        return nullptr;
    }
    return span_start(pImpl->read_handle->buffer_span());
}

// Does nothing when no slot is held, so a second release, or one after a failed acquire, is
// harmless.
void ShmQueue::read_release() {
    DataBlockConsumer *c = pImpl ? pImpl->consumer() : nullptr;
    if (c == nullptr || !pImpl->read_handle) return;
    c->release_consume_slot(*pImpl->read_handle);
    pImpl->read_handle.reset();
}

// Comes from the consumer and not from the held slot, so it works without an acquired record. A
// configured size of 0 hides the zone even if the block has one.
const void *ShmQueue::read_flexzone() const {
    DataBlockConsumer *c = pImpl ? pImpl->consumer() : nullptr;
    if (c == nullptr || pImpl->flexzone_size == 0) return nullptr;
    return span_start(c->flexible_zone_span());
}

uint64_t ShmQueue::last_seq() const { return pImpl ? pImpl->last_seq : 0; }

// Both checks are off until set here; a change applies from the next read_acquire. It can be const
// because only the pointed-to state changes.
void ShmQueue::set_verify_checksum(bool slot, bool flexzone) const {
    if (!pImpl) return;
    pImpl->verify_checksum_slot = slot;
    pImpl->verify_checksum_flexzone = flexzone;
}

// ------------------------------------------------------------------ writer

void *ShmQueue::write_acquire(std::chrono::milliseconds timeout) {
    DataBlockProducer *p = pImpl ? pImpl->producer() : nullptr;
    if (p == nullptr) return nullptr;
    // Give a still-held slot back first: an abandoned slot returns its id by
    // stepping write_index back, which is only right while that id is the
    // newest one drawn.
    if (pImpl->write_handle) {
        p->release_write_slot(*pImpl->write_handle);
        pImpl->write_handle.reset();
    }
    // On a timeout nothing is held, and a following commit or discard does nothing.
    pImpl->write_handle = p->acquire_write_slot(static_cast<int>(timeout.count()));
    if (!pImpl->write_handle) return nullptr;
    return span_start(pImpl->write_handle->buffer_span());
}

void ShmQueue::write_commit() {
    DataBlockProducer *p = pImpl ? pImpl->producer() : nullptr;
    if (p == nullptr || !pImpl->write_handle) return;
    SlotWriteHandle &h = *pImpl->write_handle;
    // The release hashes the slot itself when its policy asks for it: the
    // same digest into the same entry, so once is enough.
    if (pImpl->update_checksum_slot && !p->release_writes_checksums()) h.update_checksum_slot();
    // Checksums are written before the commit and release, while the handle still holds the slot.
    if (pImpl->update_checksum_flexzone) h.update_checksum_flexible_zone();
    // The full configured item size is committed, however many bytes the caller actually filled
    // in.
    h.commit(pImpl->item_size);
    p->release_write_slot(h);
    pImpl->write_handle.reset();
}

// Releasing without a commit is what abandons the record.
void ShmQueue::write_discard() {
    DataBlockProducer *p = pImpl ? pImpl->producer() : nullptr;
    if (p == nullptr || !pImpl->write_handle) return;
    p->release_write_slot(*pImpl->write_handle);
    pImpl->write_handle.reset();
}

void *ShmQueue::write_flexzone() {
    DataBlockProducer *p = pImpl ? pImpl->producer() : nullptr;
    if (p == nullptr || pImpl->flexzone_size == 0) return nullptr;
    return span_start(p->flexible_zone_span());
}

void ShmQueue::set_checksum_options(bool slot, bool flexzone) {
    if (!pImpl) return;
    pImpl->update_checksum_slot = slot;
    pImpl->update_checksum_flexzone = flexzone;
}

// For flexzone changes made outside a commit: it goes through the producer, needs no held slot and
// ignores the flags of set_checksum_options.
void ShmQueue::sync_flexzone_checksum() {
    DataBlockProducer *p = pImpl ? pImpl->producer() : nullptr;
    if (p == nullptr || pImpl->flexzone_size == 0) return;
    p->update_checksum_flexible_zone();
}

// ------------------------------------------------------------------ shared

size_t ShmQueue::capacity() const {
    if (!pImpl) throw std::runtime_error("ShmQueue::capacity(): not connected");
    DataBlockMetrics m{};
    // Starts as a failure, so a queue with neither endpoint throws below instead of returning a
    // slot count of 0.
    int rc = -1;
    if (const DataBlockConsumer *c = pImpl->consumer()) {
        rc = c->get_metrics(m);
    } else if (const DataBlockProducer *p = pImpl->producer()) {
        rc = p->get_metrics(m);
    }
    if (rc != 0) throw std::runtime_error("ShmQueue::capacity(): failed to query DataBlock metrics");
    return m.slot_count;
}

// The same block counter, loop_overrun_count, is reported as recv_overflow_count on a reader and
// as overrun_count on a writer; the other field keeps its default.
QueueMetrics ShmQueue::metrics() const {
    QueueMetrics out{};
    if (!pImpl) return out;
    if (const DataBlockConsumer *c = pImpl->consumer()) out.recv_overflow_count = c->metrics().loop_overrun_count;
    if (const DataBlockProducer *p = pImpl->producer()) out.overrun_count = p->metrics().loop_overrun_count;
    return out;
}

std::string ShmQueue::policy_info() const {
    if (pImpl && pImpl->consumer() != nullptr) return "shm_read";
    if (pImpl && pImpl->producer() != nullptr) return "shm_write";
    return "shm_unconnected";
}

// The name given to the factory wins over the block's own; the bracketed texts mark a moved-from
// queue and one with neither name nor endpoint.
std::string ShmQueue::name() const {
    if (!pImpl) return "(null)";
    if (!pImpl->name.empty()) return pImpl->name;
    if (const DataBlockConsumer *c = pImpl->consumer()) return c->name();
    if (const DataBlockProducer *p = pImpl->producer()) return p->name();
    return "(unnamed)";
}

size_t ShmQueue::item_size() const { return pImpl ? pImpl->item_size : 0; }
size_t ShmQueue::flexzone_size() const { return pImpl ? pImpl->flexzone_size : 0; }

// The queue has no thread to start or stop, so is_running() depends only on an endpoint being
// present and stays true after stop().
bool ShmQueue::start() { return true; }
void ShmQueue::stop() {}

bool ShmQueue::is_running() const { return pImpl && (pImpl->consumer() != nullptr || pImpl->producer() != nullptr); }

} // namespace quorvane::hub
