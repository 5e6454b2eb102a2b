#pragma once
// hub::ShmQueue: one end of a channel's shared-memory data block as an item
// queue. A writer wraps a DataBlockProducer (QueueWriter), a reader a
// DataBlockConsumer (QueueReader); one item is one slot. The queue only holds
// the acquired slot handle between acquire and commit/release, does the
// optional checksum work around them and carries a name; the data block's
// slot protocol does all synchronisation between processes.
//
// Threads: no lock of its own; each side is driven by one thread at a time.
// A borrowed data block (the *_ref factories) must outlive the queue.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hub/item_queue.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

class DataBlockConsumer;
class DataBlockProducer;
struct ShmQueueImpl;

class QUORVANE_API ShmQueue : public QueueReader, public QueueWriter {
public:
    // Sizes are stored as given; an item larger than the slot makes every
    // commit fail in the data block (the slot goes back to free).
    static std::unique_ptr<QueueReader> from_consumer(std::unique_ptr<DataBlockConsumer> consumer, size_t item_size,
                                                      size_t flexzone_size, std::string name);
    static std::unique_ptr<QueueWriter> from_producer(std::unique_ptr<DataBlockProducer> producer, size_t item_size,
                                                      size_t flexzone_size, std::string name);
    static std::unique_ptr<QueueReader> from_consumer_ref(DataBlockConsumer &consumer, size_t item_size,
                                                          size_t flexzone_size, std::string name);
    static std::unique_ptr<QueueWriter> from_producer_ref(DataBlockProducer &producer, size_t item_size,
                                                          size_t flexzone_size, std::string name);

    // Releases a slot still held (a write slot goes back unpublished), then
    // closes an owned data block; a borrowed one stays open.
    ~ShmQueue() override;
    ShmQueue(ShmQueue &&other) noexcept;
    ShmQueue &operator=(ShmQueue &&other) noexcept;

    // Reader side.
    const void *read_acquire(std::chrono::milliseconds timeout) override;
    void read_release() override;
    const void *read_flexzone() const override;
    uint64_t last_seq() const override;
    void set_verify_checksum(bool slot, bool flexzone) const override;

    // Writer side.
    void *write_acquire(std::chrono::milliseconds timeout) override;
    void write_commit() override;
    void write_discard() override;
    void *write_flexzone() override;
    void set_checksum_options(bool slot, bool flexzone) override;
    void sync_flexzone_checksum() override;

    // Both sides.
    // Throws std::runtime_error when not connected or the metrics cannot be read.
    size_t capacity() const override;
    std::string policy_info() const override;
    size_t item_size() const override;
    size_t flexzone_size() const override;
    std::string name() const override;
    QueueMetrics metrics() const override;
    bool start() override;
    void stop() override;
    bool is_running() const override;

private:
    explicit ShmQueue(std::unique_ptr<ShmQueueImpl> impl);

    std::unique_ptr<ShmQueueImpl> pImpl;
};

} // namespace quorvane::hub
