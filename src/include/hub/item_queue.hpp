#pragma once
// The item-queue interfaces: hub::QueueWriter and hub::QueueReader move
// fixed-size items (item_size() bytes laid out by a schema) without the
// caller knowing the transport. hub::ShmQueue (shared-memory data block) and
// hub::ZmqQueue (ZeroMQ PUSH/PULL) implement both; each factory returns the
// object through the interface of the side it was made for, and deleting
// through either interface destroys the whole queue.
//
// Calling order on one side (one thread at a time):
//   factory -> start() (must be true) -> [set_checksum_options]
//     -> { write_acquire -> fill -> write_commit | write_discard }*
//     -> stop() -> destroy
// At most one item is outstanding per side. A buffer stays valid until its
// commit, discard or release (shared memory) or the next acquire of the same
// side (ZeroMQ, where it is a private copy).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/export.hpp"

namespace quorvane::hub {

// Counters of one queue; the transport decides which ones it keeps.
struct QueueMetrics {
    uint64_t recv_overflow_count = 0;
    uint64_t recv_frame_error_count = 0;
    uint64_t recv_gap_count = 0;
    uint64_t send_drop_count = 0;
    uint64_t send_retry_count = 0;
    uint64_t overrun_count = 0;
};

class QUORVANE_API QueueReader {
public:
    virtual ~QueueReader();

    // The next item, or null when none arrived in time or the queue is not running.
    virtual const void *read_acquire(std::chrono::milliseconds timeout) = 0;
    // Gives the item back (a no-op where the item is a private copy).
    virtual void read_release() = 0;
    // The shared flexible zone; null when there is none.
    virtual const void *read_flexzone() const;
    // Sequence number (ZeroMQ) or slot id (shared memory) of the last item.
    virtual uint64_t last_seq() const = 0;
    // Whether read_acquire verifies the slot and flexible-zone checksums.
    virtual void set_verify_checksum(bool slot, bool flexzone) const = 0;
    virtual size_t capacity() const = 0;
    virtual std::string policy_info() const = 0;
    virtual size_t item_size() const = 0;
    virtual size_t flexzone_size() const;
    virtual std::string name() const = 0;
    virtual QueueMetrics metrics() const = 0;
    virtual bool start();
    virtual void stop();
    virtual bool is_running() const = 0;

protected:
    QueueReader() = default;
    QueueReader(const QueueReader &) = delete;
    QueueReader &operator=(const QueueReader &) = delete;
    QueueReader(QueueReader &&) noexcept = default;
    QueueReader &operator=(QueueReader &&) noexcept = default;
};

class QUORVANE_API QueueWriter {
public:
    virtual ~QueueWriter();

    // A buffer for the next item, or null when none is available in time or
    // the queue is not running.
    virtual void *write_acquire(std::chrono::milliseconds timeout) = 0;
    // Publishes the item acquired last.
    virtual void write_commit() = 0;
    // Abandons it.
    virtual void write_discard() = 0;
    // The writable flexible zone; null when there is none.
    virtual void *write_flexzone();
    // Whether write_commit computes the slot and flexible-zone checksums itself.
    virtual void set_checksum_options(bool slot, bool flexzone) = 0;
    // Recomputes the flexible zone's checksum after the caller changed it.
    virtual void sync_flexzone_checksum();
    virtual size_t capacity() const = 0;
    virtual std::string policy_info() const = 0;
    virtual size_t item_size() const = 0;
    virtual size_t flexzone_size() const;
    virtual std::string name() const = 0;
    virtual QueueMetrics metrics() const;
    virtual bool start();
    virtual void stop();
    virtual bool is_running() const = 0;

protected:
    QueueWriter() = default;
    QueueWriter(const QueueWriter &) = delete;
    QueueWriter &operator=(const QueueWriter &) = delete;
    QueueWriter(QueueWriter &&) noexcept = default;
    QueueWriter &operator=(QueueWriter &&) noexcept = default;
};

} // namespace quorvane::hub
