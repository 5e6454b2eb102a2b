#pragma once
// The writer side of a data block: hub::DataBlockProducer and the handle of
// one acquired slot, hub::SlotWriteHandle.
//
// Writing one record: acquire_write_slot() draws the next slot id and takes
// the slot (after back-pressure from slow readers under the sequential
// policies); fill buffer_span(); commit(); release (release_write_slot() or
// the handle's destructor) computes the checksums and publishes. A handle
// released without commit() gives the slot back.
//
// Threads: acquire_write_slot, set_loop_policy, clear_metrics and
// update_heartbeat serialise on the producer's mutex; releases, getters,
// checksum updates and check_consumer_health do not lock, so handles may be
// released, and dead consumers swept, on any thread. A SlotWriteHandle must not outlive its producer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
class DataBlockProducerImpl;
struct SlotWriteHandleImpl;

class QUORVANE_API SlotWriteHandle {
public:
    SlotWriteHandle() noexcept;
    explicit SlotWriteHandle(std::unique_ptr<SlotWriteHandleImpl> impl) noexcept;
    // Releases a slot still held: published when committed, else abandoned.
    ~SlotWriteHandle();
    SlotWriteHandle(SlotWriteHandle &&other) noexcept;
    SlotWriteHandle &operator=(SlotWriteHandle &&other) noexcept;
    SlotWriteHandle(const SlotWriteHandle &) = delete;
    SlotWriteHandle &operator=(const SlotWriteHandle &) = delete;

    size_t slot_index() const noexcept;
    uint64_t slot_id() const noexcept;
    std::span<std::byte> buffer_span() noexcept;
    std::span<std::byte> flexible_zone_span() noexcept;
    // Copies into the slot buffer; false when len is 0 or the range leaves the buffer.
    bool write(const void *src, size_t len, size_t offset = 0) noexcept;
    // Marks the slot for publication at release; the whole slot is published.
    bool commit(size_t bytes_written) noexcept;
    bool update_checksum_slot() noexcept;
    bool update_checksum_flexible_zone() noexcept;

private:
    friend class DataBlockProducer;
    std::unique_ptr<SlotWriteHandleImpl> pImpl;
};

class QUORVANE_API DataBlockProducer {
public:
    DataBlockProducer() noexcept;
    explicit DataBlockProducer(std::unique_ptr<DataBlockProducerImpl> impl) noexcept;
    // Closes the mapping; the creating producer also removes the segment name.
    ~DataBlockProducer();
    DataBlockProducer(DataBlockProducer &&other) noexcept;
    DataBlockProducer &operator=(DataBlockProducer &&other) noexcept;
    DataBlockProducer(const DataBlockProducer &) = delete;
    DataBlockProducer &operator=(const DataBlockProducer &) = delete;

    // Null on time-out (back-pressure or slot lock), on a stop request or when
    // the block is unusable. A wait on a slot's readers goes on past the
    // time-out. Reads of dead readers (a zombie, or a pid now another
    // process's, counts as dead) that their heartbeat entry names are
    // released within the wait's first looks, whatever live readers hold;
    // once no live process holds a read at all (a dead one shows in the
    // heartbeat table, or the wait outlasts kReaderDeadAfterMs) the slot's
    // remaining reader counts are released as a dead reader's.
    std::unique_ptr<SlotWriteHandle> acquire_write_slot(int timeout_ms);
    // Asked between the attempts of every wait of acquire_write_slot; true
    // ends the wait with null. Set it before writers start (takes the mutex).
    void set_wait_stop(std::function<bool()> stop);
    static constexpr int kReaderDeadAfterMs = 5000;
    // Checks made while acquire_write_slot waits for a slot's readers to
    // leave, about one per 100 ms of that wait: a count that moves tells a
    // watchdog that the writing thread waits on a reader (which may hold its
    // record for any time), not that it is stuck. A live reader that keeps
    // the writer waiting over 3 s is named in a WARN (at most one a minute).
    // Any thread; no lock.
    uint64_t reader_wait_passes() const noexcept;
    bool release_write_slot(SlotWriteHandle &handle) noexcept;

    // "<block> | pid:<pid>-<n>", built once; "(null)" for an empty handle.
    const std::string &name() const noexcept;
    // The header's commit_index (~0 before the first commit); 0 for an empty handle.
    uint64_t last_slot_id() const noexcept;
    uint32_t checksum_policy() const noexcept;
    // Whether release computes the slot and flexible-zone checksums of a
    // committed slot itself: the one place that decides it.
    bool release_writes_checksums() const noexcept;

    int get_metrics(DataBlockMetrics &out) const noexcept;
    int reset_metrics() noexcept;
    void set_loop_policy(LoopPolicy policy, std::chrono::milliseconds period);
    // Read without a lock: the values may change while they are read. Only
    // the acquiring thread may read them this way.
    const ContextMetrics &metrics() const noexcept;
    // A copy any thread may take while another acquires (one relaxed atomic
    // load per field; the fields may come from neighbouring acquisitions).
    ContextMetrics metrics_snapshot() const noexcept;
    void clear_metrics() noexcept;
    // Whether the segment's name still refers to this block: false once a
    // second producer of the channel created the segment anew under it.
    bool segment_name_is_own() const noexcept;
    // Leaves the block mapped after its end (DataBlock::keep_mapping_at_close).
    void keep_mapping_at_close() noexcept;

    std::string hub_uid() const;
    std::string hub_name() const;
    std::string producer_uid() const;
    std::string producer_name() const;

    bool update_checksum_slot(size_t slot_index) noexcept;
    bool update_checksum_flexible_zone() noexcept;
    std::span<std::byte> flexible_zone_span() noexcept;

    // Stamps producer_pid and producer_heartbeat_ns in the header.
    void update_heartbeat() noexcept;
    // Frees the heartbeat entries of consumers whose process has exited (a
    // WARN line each), so their Sequential_sync positions stop holding the
    // writer back and the entries serve new readers. Cheap (one liveness
    // probe per taken entry) and lock-free: run it periodically, e.g. once a
    // second, from any thread, also while a writer waits.
    void check_consumer_health() noexcept;

    size_t spinlock_count() const noexcept { return 8; }
    // Throws std::runtime_error for an empty handle, std::invalid_argument
    // for an index above 7.
    SharedSpinLock get_spinlock(size_t index);

    // Placeholders: always throw std::runtime_error.
    void request_structure_remap(const std::optional<schema::SchemaInfo> &flexzone_schema,
                                 const std::optional<schema::SchemaInfo> &slot_schema);
    void commit_structure_remap(uint64_t generation, const std::optional<schema::SchemaInfo> &flexzone_schema,
                                const std::optional<schema::SchemaInfo> &slot_schema);

private:
    std::unique_ptr<DataBlockProducerImpl> pImpl;
};

// Creates the segment `name` from `config` and returns its creating writer.
// Never null; throws std::runtime_error before the hub module has started,
// and whatever the segment creation throws. `policy` is not looked at.
QUORVANE_API std::unique_ptr<DataBlockProducer>
create_datablock_producer_impl(const std::string &name, DataBlockPolicy policy, const DataBlockConfig &config,
                               const schema::SchemaInfo *flexzone_schema, const schema::SchemaInfo *slot_schema);

// Maps an existing segment for writing after the attach checks; null when a
// check refuses it. Used by repairs only.
QUORVANE_API std::unique_ptr<DataBlockProducer>
attach_datablock_as_writer_impl(const std::string &name, uint64_t shared_secret, const DataBlockConfig *expected,
                                const schema::SchemaInfo *flexzone_schema, const schema::SchemaInfo *slot_schema);

} // namespace quorvane::hub
