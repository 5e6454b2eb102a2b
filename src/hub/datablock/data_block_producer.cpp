// Writer facade: slot ids, back-pressure, publication and loop metrics.
#include "hub/data_block_producer.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "hub/data_block_recovery.hpp"
#include "hub/datablock/data_block_producer_impl.hpp"
#include "hub/datablock/read_positions.hpp"
#include "hub/datablock/slot_rw_protocol.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"
#include "utils/three_phase_backoff.hpp"

namespace quorvane::hub {

namespace {

using utils::Logger;

// An id is given back only while it is still the newest one drawn, so an id
// that another acquisition already holds or published is never issued twice.
void give_back_slot_id(SharedMemoryHeader *header, uint64_t slot_id) noexcept {
    uint64_t expected = slot_id + 1;
    shared_field(header->write_index)
        .compare_exchange_strong(expected, slot_id, std::memory_order_acq_rel, std::memory_order_relaxed);
}

// Frees the entries of readers that died, after giving up the reads their
// slot records name; each freed entry is logged.
void sweep_dead_consumers(DataBlockProducerImpl &p) noexcept {
    const std::string &name = p.name;
    reclaim_dead_consumer_entries(p.block->header(), facade::slot_table(*p.block),
                                  [&name](uint32_t k, uint64_t pid, const FreedEntry &) {
                                      Logger::instance().log_fmt<Logger::Level::WARN>(
                                          "DataBlock '{}': Detected dead consumer PID {}. Clearing heartbeat slot {}.",
                                          name, pid, k);
                                  });
}

// The writer's watch over one acquisition: the owner's stop request, and
// the release of reader counts left by dead readers. A dead reader's reads
// on record (its entry's slot records) go with its entry, whatever live
// readers hold elsewhere. A count that no record names (a reader killed
// between its count and its record, its word left pending) carries no
// owner, so the proof is the heartbeat table: no live reader may hold this
// slot (none names it, none has reads no record names, none keeps the bare
// protocol). Then the slot's count is a dead reader's as soon as the table
// shows one, or once the drain outlasted the readers' liveness time-out (a
// dead reader whose entry was swept and taken again, or a reader with no
// entry at all).
// A live reader may hold its record as long as it likes (a debugger, a
// stopped process): the writer waits, counts each check in
// reader_wait_passes so that its owner can tell the wait from a stuck
// caller, and after a few seconds names the reader in a WARN.
class ProducerWaitWatch final : public WriterWaitWatch {
public:
    ProducerWaitWatch(DataBlockProducerImpl &p, uint32_t slot_index) noexcept : p_(p), slot_index_(slot_index) {}

    bool stop_requested() const noexcept override {
        if (!p_.wait_stop) {
            return false;
        }
        try {
            return p_.wait_stop();
        } catch (...) {
            return true;
        }
    }

    void readers_stuck(SlotRWState *rw, uint64_t waited_ns) noexcept override {
        if (waited_ns < next_check_ns_) {
            return;
        }
        next_check_ns_ = waited_ns + kCheckEveryNs;
        p_.reader_wait_passes.fetch_add(1, std::memory_order_relaxed);
        sweep_dead_consumers(p_);
        if (load_shared(rw->reader_count, std::memory_order_seq_cst) == 0) {
            return; // the sweep took the last count off
        }
        const ReadHolders holders = scan_read_holders(p_.block->header(), facade::slot_table(*p_.block), slot_index_);
        if (holders.live) {
            // The holder of this slot on record, else any live holder.
            const uint64_t pid = slot_holder_pid(p_.block->header(), slot_index_);
            warn_of_live_holder(pid != 0 ? pid : holders.live_pid, waited_ns);
        }
        const bool timed_out = waited_ns >= static_cast<uint64_t>(DataBlockProducer::kReaderDeadAfterMs) * 1'000'000ULL;
        // Recovery opens the block by name: only while the name is still ours.
        if (holders.live || !(holders.dead || timed_out) || !p_.block->name_is_own()) {
            return;
        }
        Logger::instance().log_fmt<Logger::Level::WARN>(
            "DataBlock '{}': slot {} drained for {} ms by readers no live process holds; releasing them.", p_.name,
            slot_index_, waited_ns / 1'000'000ULL);
        datablock_release_zombie_readers(p_.name.c_str(), slot_index_, true);
    }

private:
    static constexpr uint64_t kCheckEveryNs = 100'000'000ULL;
    static constexpr uint64_t kWarnAfterNs = 3'000'000'000ULL;
    static constexpr uint64_t kWarnEveryNs = 60'000'000'000ULL; // per producer, over all waits

    void warn_of_live_holder(uint64_t pid, uint64_t waited_ns) noexcept {
        if (waited_ns < kWarnAfterNs) {
            return;
        }
        const uint64_t now = platform::monotonic_time_ns();
        if (p_.reader_wait_warned_ns != 0 && now - p_.reader_wait_warned_ns < kWarnEveryNs) {
            return;
        }
        p_.reader_wait_warned_ns = now;
        const uint64_t ms = waited_ns / 1'000'000ULL;
        if (pid != 0) {
            Logger::instance().log_fmt<Logger::Level::WARN>(
                "DataBlock '{}': slot {} waits {} ms for a live reader that holds its record (pid {}); writing "
                "resumes once it releases it.",
                p_.name, slot_index_, ms, pid);
        } else {
            Logger::instance().log_fmt<Logger::Level::WARN>(
                "DataBlock '{}': slot {} waits {} ms for a live reader without a heartbeat entry that holds its "
                "record; writing resumes once it releases it.",
                p_.name, slot_index_, ms);
        }
    }

    DataBlockProducerImpl &p_;
    uint32_t slot_index_;
    uint64_t next_check_ns_ = kCheckEveryNs;
};

// A reader stopped between records holds a sequential writer back by
// design, silently to both: after 3 s of a full ring the writer names the
// reader it waits on, then at most once a minute.
void warn_of_full_ring(DataBlockProducerImpl &p, const SharedMemoryHeader *h, bool sequential, uint64_t waited_ns,
                       uint64_t now) noexcept {
    constexpr uint64_t kWarnAfterNs = 3'000'000'000ULL;
    constexpr uint64_t kWarnEveryNs = 60'000'000'000ULL;
    if (waited_ns < kWarnAfterNs || (p.ring_full_warned_ns != 0 && now - p.ring_full_warned_ns < kWarnEveryNs)) {
        return;
    }
    p.ring_full_warned_ns = now;
    uint32_t attached = 0;
    const uint64_t pid = slowest_reader_pid(h, !sequential, attached);
    Logger::instance().log_fmt<Logger::Level::WARN>(
        "DataBlock '{}': the ring has been full for {} ms, waiting on the slowest reader (pid {}, {} attached) to "
        "read on from position {}; writing resumes once it does.",
        p.name, waited_ns / 1'000'000ULL, pid, attached, load_shared(h->read_index));
}

// Back-pressure: under the sequential policies never run more than a ring
// ahead of the slowest reader position. Under Sequential read_index only
// grows, so a cached value is a safe lower bound and the shared one is read
// again only when the ring looks full; under Sequential_sync it steps back
// when a consumer joins, so it is read every time. False: the time limit
// passed (counted) or the owner asked to stop. Under the producer's mutex.
bool wait_for_ring_room(DataBlockProducerImpl &p, SharedMemoryHeader *h, uint32_t capacity, int timeout_ms,
                        uint64_t start, bool &waited) noexcept {
    const uint32_t sync = load_shared(h->consumer_sync_policy, std::memory_order_relaxed);
    const bool sequential = sync == static_cast<uint32_t>(ConsumerSyncPolicy::Sequential);
    if (!sequential && sync != static_cast<uint32_t>(ConsumerSyncPolicy::Sequential_sync)) {
        return true;
    }
    const uint64_t next = load_shared(h->write_index, std::memory_order_relaxed);
    if (!sequential) {
        p.cached_read_index = load_shared(h->read_index);
    }
    if (next - p.cached_read_index < capacity) {
        return true;
    }
    const utils::ThreePhaseBackoff backoff;
    uint64_t full_since = 0;
    for (uint64_t i = 0;; ++i) {
        p.cached_read_index = load_shared(h->read_index);
        if (load_shared(h->write_index) - p.cached_read_index < capacity) {
            return true;
        }
        if (wait_expired(timeout_ms, start)) {
            count(h->writer_timeout_count);
            return false;
        }
        if (ProducerWaitWatch(p, 0).stop_requested()) {
            return false;
        }
        waited = true;
        const uint64_t now = platform::monotonic_time_ns();
        full_since = full_since != 0 ? full_since : now;
        warn_of_full_ring(p, h, sequential, now - full_since, now);
        backoff(i);
    }
}

const std::string &block_name_of(const SlotWriteHandleImpl &s) {
    static const std::string kUnknown = "(unknown)";
    return s.owner != nullptr ? s.owner->name : kUnknown;
}

// Publishes a committed slot or abandons an uncommitted one. Does not lock the
// producer: a handle may be released on any thread.
bool release_write_handle(SlotWriteHandleImpl &s) noexcept {
    if (s.released) {
        return true;
    }
    // One clock read: the slot work time and the producer heartbeat.
    const uint64_t now = facade::steady_now_ns();
    if (s.owner != nullptr) {
        facade::record_slot_work(s.owner->loop, s.acquired_ns, now);
    }
    if (s.rw == nullptr || s.header == nullptr) {
        s.released = true;
        return false;
    }
    if (!s.committed) {
        release_write(s.rw, s.header);
        give_back_slot_id(s.header, s.slot_id);
        s.released = true;
        return true;
    }

    bool ok = true;
    if (s.owner != nullptr && s.block != nullptr &&
        facade::release_does_checksums(s.owner->checksum_policy, *s.block)) {
        if (!facade::write_slot_checksum(*s.block, s.slot_index)) {
            Logger::instance().log_fmt<Logger::Level::WARN>(
                "DataBlock '{}': release_write_slot failed — checksum update failed for slot_index={} slot_id={}.",
                block_name_of(s), s.slot_index, s.slot_id);
            ok = false;
        }
        if (s.block->flexible_zone() != nullptr && !facade::refresh_flexible_zone_checksum(*s.block)) {
            Logger::instance().log_fmt<Logger::Level::WARN>(
                "DataBlock '{}': release_write_slot failed — flexible zone checksum update failed for slot_index={}.",
                block_name_of(s), s.slot_index);
            ok = false;
        }
    }
    // A failed checksum does not hold the record back: readers report it.
    commit_write(s.rw, s.header, s.slot_id);
    shared_field(s.header->producer_pid).store(platform::get_pid(), std::memory_order_relaxed);
    shared_field(s.header->producer_heartbeat_ns).store(now, std::memory_order_relaxed);
    shared_field(s.rw->write_lock).store(0, std::memory_order_release);
    s.released = true;
    return ok;
}

} // namespace

// ---------------------------------------------------------------- SlotWriteHandle

void *SlotWriteHandleImpl::operator new(size_t size) {
    return facade::recycled_alloc(facade::Recycled::WriteHandleState, size);
}
void SlotWriteHandleImpl::operator delete(void *p, size_t size) noexcept {
    facade::recycled_free(facade::Recycled::WriteHandleState, p, size);
}

SlotWriteHandle::SlotWriteHandle() noexcept = default;
SlotWriteHandle::SlotWriteHandle(std::unique_ptr<SlotWriteHandleImpl> impl) noexcept : pImpl(std::move(impl)) {}

SlotWriteHandle::~SlotWriteHandle() {
    if (pImpl) {
        release_write_handle(*pImpl);
    }
}

SlotWriteHandle::SlotWriteHandle(SlotWriteHandle &&other) noexcept = default;

SlotWriteHandle &SlotWriteHandle::operator=(SlotWriteHandle &&other) noexcept {
    if (this != &other) {
        if (pImpl) {
            release_write_handle(*pImpl);
        }
        pImpl = std::move(other.pImpl);
    }
    return *this;
}

size_t SlotWriteHandle::slot_index() const noexcept { return pImpl ? pImpl->slot_index : 0; }
uint64_t SlotWriteHandle::slot_id() const noexcept { return pImpl ? pImpl->slot_id : 0; }

std::span<std::byte> SlotWriteHandle::buffer_span() noexcept {
    if (!pImpl || pImpl->buffer == nullptr) {
        return {};
    }
    return {pImpl->buffer, pImpl->size};
}

std::span<std::byte> SlotWriteHandle::flexible_zone_span() noexcept {
    if (!pImpl || pImpl->block == nullptr || pImpl->block->flexible_zone() == nullptr) {
        return {};
    }
    facade::open_flexible_zone(*pImpl->block); // readers hold their verdict until the checksum update
    return {pImpl->block->flexible_zone(), pImpl->block->flexible_zone_size()};
}

bool SlotWriteHandle::write(const void *src, size_t len, size_t offset) noexcept {
    if (!pImpl || pImpl->buffer == nullptr || src == nullptr || len == 0 || offset > pImpl->size ||
        len > pImpl->size - offset) {
        return false;
    }
    std::memcpy(pImpl->buffer + offset, src, len);
    return true;
}

bool SlotWriteHandle::commit(size_t bytes_written) noexcept {
    if (!pImpl || bytes_written > pImpl->size) {
        return false;
    }
    pImpl->committed = true;
    return true;
}

bool SlotWriteHandle::update_checksum_slot() noexcept {
    return pImpl && pImpl->block != nullptr && facade::write_slot_checksum(*pImpl->block, pImpl->slot_index);
}

bool SlotWriteHandle::update_checksum_flexible_zone() noexcept {
    return pImpl && pImpl->block != nullptr && facade::write_flexible_zone_checksum(*pImpl->block);
}

// ---------------------------------------------------------------- DataBlockProducer

DataBlockProducer::DataBlockProducer() noexcept = default;
DataBlockProducer::DataBlockProducer(std::unique_ptr<DataBlockProducerImpl> impl) noexcept
    : pImpl(std::move(impl)) {}
DataBlockProducer::~DataBlockProducer() = default;
DataBlockProducer::DataBlockProducer(DataBlockProducer &&other) noexcept = default;
DataBlockProducer &DataBlockProducer::operator=(DataBlockProducer &&other) noexcept = default;

std::unique_ptr<SlotWriteHandle> DataBlockProducer::acquire_write_slot(int timeout_ms) {
    if (!pImpl) {
        Logger::instance().log_fmt<Logger::Level::WARN>("acquire_write_slot: pImpl is null");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    DataBlock *block = pImpl->block.get();
    SharedMemoryHeader *h = block != nullptr ? block->header() : nullptr;
    const uint32_t capacity = block != nullptr ? block->ring_capacity() : 0;
    if (h == nullptr || capacity == 0) {
        Logger::instance().log_fmt<Logger::Level::WARN>("acquire_write_slot: header={} slot_count={}",
                                                        fmt::ptr(h), capacity);
        return nullptr;
    }
    // One clock read at entry serves the wait's start and, when nothing had
    // to wait, the acquisition stamp too.
    const uint64_t t0 = facade::steady_now_ns();
    bool waited = false;
    if (!wait_for_ring_room(*pImpl, h, capacity, timeout_ms, t0, waited)) {
        return nullptr;
    }
    const uint64_t slot_id = shared_field(h->write_index).fetch_add(1, std::memory_order_acq_rel);
    const auto slot_index = static_cast<uint32_t>(slot_id % capacity);
    SlotRWState *rw = block->slot_rw_state(slot_index);
    ProducerWaitWatch watch(*pImpl, slot_index);
    const WriteWait wait{.timeout_ms = timeout_ms,
                         .wait_for_readers_forever = true,
                         .start_ns = t0,
                         .waited = &waited,
                         .watch = &watch,
                         .fd = block->descriptor()};
    if (acquire_write(rw, h, wait) != SLOT_ACQUIRE_OK) {
        // We hold the mutex, so the id is still the newest and goes back.
        give_back_slot_id(h, slot_id);
        return nullptr;
    }
    const uint64_t now = waited ? facade::steady_now_ns() : t0;
    facade::record_acquisition(pImpl->loop, t0, now);

    auto s = std::make_unique<SlotWriteHandleImpl>();
    s->owner = pImpl.get();
    s->block = block;
    s->header = h;
    s->slot_index = slot_index;
    s->slot_id = slot_id;
    s->buffer = block->slot_buffer(slot_index);
    s->size = block->stride();
    s->rw = rw;
    s->acquired_ns = now;
    return std::make_unique<SlotWriteHandle>(std::move(s));
}

bool DataBlockProducer::release_write_slot(SlotWriteHandle &handle) noexcept {
    if (!pImpl || !handle.pImpl || handle.pImpl->owner == nullptr) {
        return false;
    }
    return release_write_handle(*handle.pImpl);
}

uint64_t DataBlockProducer::reader_wait_passes() const noexcept {
    return pImpl ? pImpl->reader_wait_passes.load(std::memory_order_relaxed) : 0;
}

void DataBlockProducer::set_wait_stop(std::function<bool()> stop) {
    if (!pImpl) {
        return;
    }
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    pImpl->wait_stop = std::move(stop);
}

const std::string &DataBlockProducer::name() const noexcept {
    if (!pImpl) {
        return facade::kNullProducerOrConsumerName;
    }
    try {
        return facade::display_name(pImpl->name_once, pImpl->display_name, pImpl->name, "producer");
    } catch (...) {
        return facade::kNullProducerOrConsumerName;
    }
}

uint64_t DataBlockProducer::last_slot_id() const noexcept {
    if (!pImpl || !pImpl->block || pImpl->block->header() == nullptr) {
        return 0;
    }
    return load_shared(pImpl->block->header()->commit_index);
}

uint32_t DataBlockProducer::checksum_policy() const noexcept { return pImpl ? pImpl->checksum_policy : 0; }

bool DataBlockProducer::release_writes_checksums() const noexcept {
    return pImpl && pImpl->block && facade::release_does_checksums(pImpl->checksum_policy, *pImpl->block);
}

void DataBlockProducer::set_loop_policy(LoopPolicy policy, std::chrono::milliseconds period) {
    if (!pImpl) {
        return;
    }
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    facade::set_loop_policy(pImpl->loop, policy, period.count());
}

const ContextMetrics &DataBlockProducer::metrics() const noexcept {
    static const ContextMetrics kEmpty{};
    return pImpl ? pImpl->loop.metrics : kEmpty;
}

ContextMetrics DataBlockProducer::metrics_snapshot() const noexcept {
    return pImpl ? facade::snapshot_loop_metrics(pImpl->loop) : ContextMetrics{};
}

bool DataBlockProducer::segment_name_is_own() const noexcept {
    return pImpl && pImpl->block != nullptr && pImpl->block->name_is_own();
}

void DataBlockProducer::keep_mapping_at_close() noexcept {
    if (pImpl && pImpl->block) pImpl->block->keep_mapping_at_close();
}

void DataBlockProducer::clear_metrics() noexcept {
    if (!pImpl) {
        return;
    }
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    facade::clear_loop_metrics(pImpl->loop);
}

#define QVR_PRODUCER_HEADER_TEXT(field)                                                                     \
    std::string DataBlockProducer::field() const {                                                         \
        if (!pImpl || !pImpl->block || pImpl->block->header() == nullptr) {                                 \
            return {};                                                                                      \
        }                                                                                                   \
        const SharedMemoryHeader *h = pImpl->block->header();                                               \
        return facade::header_text(h->field, sizeof(h->field));                                             \
    }
QVR_PRODUCER_HEADER_TEXT(hub_uid)
QVR_PRODUCER_HEADER_TEXT(hub_name)
QVR_PRODUCER_HEADER_TEXT(producer_uid)
QVR_PRODUCER_HEADER_TEXT(producer_name)
#undef QVR_PRODUCER_HEADER_TEXT

bool DataBlockProducer::update_checksum_slot(size_t slot_index) noexcept {
    return pImpl && pImpl->block && facade::write_slot_checksum(*pImpl->block, slot_index);
}

bool DataBlockProducer::update_checksum_flexible_zone() noexcept {
    return pImpl && pImpl->block && facade::write_flexible_zone_checksum(*pImpl->block);
}

std::span<std::byte> DataBlockProducer::flexible_zone_span() noexcept {
    if (!pImpl || !pImpl->block || pImpl->block->flexible_zone() == nullptr) {
        return {};
    }
    facade::open_flexible_zone(*pImpl->block); // readers hold their verdict until the checksum update
    return {pImpl->block->flexible_zone(), pImpl->block->flexible_zone_size()};
}

void DataBlockProducer::update_heartbeat() noexcept {
    if (!pImpl || !pImpl->block || pImpl->block->header() == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    SharedMemoryHeader *h = pImpl->block->header();
    shared_field(h->producer_pid).store(platform::get_pid(), std::memory_order_relaxed);
    shared_field(h->producer_heartbeat_ns).store(platform::monotonic_time_ns(), std::memory_order_relaxed);
}

void DataBlockProducer::check_consumer_health() noexcept {
    if (!pImpl || !pImpl->block || pImpl->block->header() == nullptr) {
        return;
    }
    // No producer lock: every entry is freed by compare-exchange, and a
    // periodic caller must not wait out a writer blocked on its readers.
    sweep_dead_consumers(*pImpl);
}

void DataBlockProducer::request_structure_remap(const std::optional<schema::SchemaInfo> &,
                                                const std::optional<schema::SchemaInfo> &) {
    throw std::runtime_error("DataBlockProducer::request_structure_remap: Structure remapping requires broker "
                             "coordination - not yet implemented. This is a placeholder API for future "
                             "functionality.");
}

void DataBlockProducer::commit_structure_remap(uint64_t, const std::optional<schema::SchemaInfo> &,
                                               const std::optional<schema::SchemaInfo> &) {
    throw std::runtime_error("DataBlockProducer::commit_structure_remap: Structure remapping requires broker "
                             "coordination - not yet implemented. This is a placeholder API for future "
                             "functionality.");
}

} // namespace quorvane::hub
