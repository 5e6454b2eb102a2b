#pragma once
// The reader side of a data block: hub::DataBlockConsumer, the handle of one
// slot being read (hub::SlotConsumeHandle) and hub::HeartbeatManager, a scope
// holder of one consumer heartbeat entry.
//
// Reading one record: acquire_consume_slot() picks the slot that the block's
// consumer synchronisation policy designates and registers as its reader;
// read buffer_span() in place; release (release_consume_slot() or the
// handle's destructor) checks that the slot was not overwritten, verifies
// the checksums when the block asks for them, deregisters and advances the
// policy's read position.
//
// Threads: both acquire_consume_slot forms, the heartbeat operations,
// set_loop_policy and clear_metrics lock the consumer's recursive mutex;
// releases, verification and getters do not (a release takes it only to
// free a heartbeat entry that was given up while its record was held).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "hub/context_metrics.hpp"
#include "hub/data_block_config.hpp"
#include "schema/schema_info.hpp"
#include "utils/export.hpp"

struct DataBlockMetrics;

namespace quorvane::hub {

class SharedSpinLock;
class DataBlockConsumerImpl;
struct SlotConsumeHandleImpl;

// Points into its consumer's mapping and implementation: a handle must be
// released or destroyed before the DataBlockConsumer it came from.
class QUORVANE_API SlotConsumeHandle {
public:
    SlotConsumeHandle() noexcept;
    explicit SlotConsumeHandle(std::unique_ptr<SlotConsumeHandleImpl> impl) noexcept;
    // Releases a slot still held, without recording it as last consumed.
    ~SlotConsumeHandle();
    SlotConsumeHandle(SlotConsumeHandle &&other) noexcept;
    SlotConsumeHandle &operator=(SlotConsumeHandle &&other) noexcept;
    SlotConsumeHandle(const SlotConsumeHandle &) = delete;
    SlotConsumeHandle &operator=(const SlotConsumeHandle &) = delete;

    size_t slot_index() const noexcept;
    uint64_t slot_id() const noexcept;
    std::span<const std::byte> buffer_span() const noexcept;
    std::span<const std::byte> flexible_zone_span() const noexcept;
    // Copies out of the slot buffer; false when len is 0 or the range leaves the buffer.
    bool read(void *dst, size_t len, size_t offset = 0) const noexcept;
    bool verify_checksum_slot() const noexcept;
    bool verify_checksum_flexible_zone() const noexcept;
    // False when the slot was recommitted since acquisition (counted in the header).
    bool validate_read() const noexcept;

    // One per record read: recycled per thread instead of a malloc/free
    // pair each time.
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size) noexcept;

private:
    friend class DataBlockConsumer;
    std::unique_ptr<SlotConsumeHandleImpl> pImpl;
};

class QUORVANE_API DataBlockConsumer {
public:
    DataBlockConsumer() noexcept;
    explicit DataBlockConsumer(std::unique_ptr<DataBlockConsumerImpl> impl) noexcept;
    // Frees this consumer's heartbeat entry and closes the mapping.
    ~DataBlockConsumer();
    DataBlockConsumer(DataBlockConsumer &&other) noexcept;
    DataBlockConsumer &operator=(DataBlockConsumer &&other) noexcept;
    DataBlockConsumer(const DataBlockConsumer &) = delete;
    DataBlockConsumer &operator=(const DataBlockConsumer &) = delete;

    // The slot the policy designates; null on time-out.
    std::unique_ptr<SlotConsumeHandle> acquire_consume_slot(int timeout_ms);
    // Waits until `slot_id` was committed, then one attempt on its slot.
    std::unique_ptr<SlotConsumeHandle> acquire_consume_slot(uint64_t slot_id, int timeout_ms);
    // Releases and records the slot as this consumer's last consumed one.
    bool release_consume_slot(SlotConsumeHandle &handle) noexcept;

    // "<block> | pid:<pid>-<n>", built once; "(null)" for an empty handle.
    const std::string &name() const noexcept;

    // Takes a free heartbeat entry, freeing the entries of dead readers
    // first when none is free: its index, or -1 when all 8 belong to live
    // processes. A consumer reads only while it holds an entry.
    int register_heartbeat();
    void update_heartbeat(int index);
    void update_heartbeat() noexcept;
    // Gives entry `index` up when this process holds it; acquisitions fail
    // (counted in slot_acquire_errors) until an entry is taken again. While
    // records read under it are still held, the entry stays taken and is
    // freed by the release of the last one, so a reader killed meanwhile is
    // still seen dead.
    void unregister_heartbeat(int index);

    int get_metrics(DataBlockMetrics &out) const noexcept;
    int reset_metrics() noexcept;
    void set_loop_policy(LoopPolicy policy, std::chrono::milliseconds period);
    const ContextMetrics &metrics() const noexcept;
    void clear_metrics() noexcept;

    std::string hub_uid() const;
    std::string hub_name() const;
    std::string producer_uid() const;
    std::string producer_name() const;
    std::string consumer_uid() const;
    std::string consumer_name() const;
    // Whether the segment's name still refers to the mapped block: false once
    // the producer is gone and a new one (or nobody) owns the name.
    bool segment_name_is_own() const noexcept;

    bool verify_checksum_slot(size_t slot_index) const noexcept;
    bool verify_checksum_flexible_zone() const noexcept;
    std::span<const std::byte> flexible_zone_span() const noexcept;
    // Whether release verifies the slot and flexible-zone checksums and
    // counts a mismatch in the header: the one place that decides it.
    bool release_verifies_checksums() const noexcept;
    // Counts one checksum mismatch found outside release in the header's
    // checksum_failures.
    void count_checksum_failure() noexcept;

    size_t spinlock_count() const noexcept { return 8; }
    // Throws std::runtime_error for an empty handle, std::invalid_argument
    // for an index above 7.
    SharedSpinLock get_spinlock(size_t index);

    // Placeholders: always throw std::runtime_error.
    void release_for_remap();
    void reattach_after_remap(const std::optional<schema::SchemaInfo> &flexzone_schema,
                              const std::optional<schema::SchemaInfo> &slot_schema);

private:
    friend class HeartbeatManager;
    std::unique_ptr<DataBlockConsumerImpl> pImpl;
};

// Holds one heartbeat entry of a consumer for its own lifetime. Must not
// outlive the consumer.
class QUORVANE_API HeartbeatManager {
public:
    explicit HeartbeatManager(DataBlockConsumer &consumer);
    ~HeartbeatManager();
    HeartbeatManager(HeartbeatManager &&other) noexcept;
    HeartbeatManager &operator=(HeartbeatManager &&other) noexcept;
    HeartbeatManager(const HeartbeatManager &) = delete;
    HeartbeatManager &operator=(const HeartbeatManager &) = delete;

    bool is_registered() const noexcept { return index_ >= 0; }
    int index() const noexcept { return index_; }
    void pulse();

private:
    DataBlockConsumer *consumer_;
    int index_ = -1;
};

// Maps an existing segment for a consumer after the attach checks and takes
// a heartbeat entry; null when a check refuses the segment or when all
// kMaxConsumerHeartbeats (8) entries belong to live readers (an ERROR line
// names the limit); `refusal` (when given) hears which of the two. Throws
// std::runtime_error before the hub module has started, and whatever the
// mapping throws.
QUORVANE_API std::unique_ptr<DataBlockConsumer>
find_datablock_consumer_impl(const std::string &name, uint64_t shared_secret, const DataBlockConfig *expected,
                             const schema::SchemaInfo *flexzone_schema, const schema::SchemaInfo *slot_schema,
                             const char *consumer_uid, const char *consumer_name,
                             ConsumerAttachRefusal *refusal = nullptr);

} // namespace quorvane::hub
