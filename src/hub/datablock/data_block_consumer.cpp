// Reader facade: which slot each consumer synchronisation policy hands out,
// how release checks and advances the read positions, and the consumer
// heartbeat entries.
//
//   Latest_only      newest commit_index, unless this consumer consumed it
//                    last; no shared position.
//   Sequential       the shared read_index; release moves it up to slot
//                    id + 1, never down.
//   Sequential_sync  this consumer's consumer_positions[k]; release stores
//                    slot id + 1 there and read_index = minimum over the
//                    live consumers, which the writer's back-pressure waits on
//                    (recomputed too whenever an entry is freed).
#include "hub/data_block_consumer.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "hub/datablock/data_block_consumer_impl.hpp"
#include "hub/datablock/owner_liveness.hpp"
#include "hub/datablock/read_positions.hpp"
#include "hub/datablock/slot_rw_protocol.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"
#include "utils/three_phase_backoff.hpp"

namespace quorvane::hub {

namespace {

using utils::Logger;

constexpr uint32_t kLatestOnly = static_cast<uint32_t>(ConsumerSyncPolicy::Latest_only);
constexpr uint32_t kSequential = static_cast<uint32_t>(ConsumerSyncPolicy::Sequential);
constexpr uint32_t kSequentialSync = static_cast<uint32_t>(ConsumerSyncPolicy::Sequential_sync);

bool valid_entry(int index) noexcept {
    return index >= 0 && index < static_cast<int>(kMaxConsumerHeartbeats);
}

// Sequential_sync: entry k moves to `next`, and read_index follows the
// slowest live consumer.
void store_sync_position(SharedMemoryHeader *h, int k, uint64_t next) noexcept {
    if (valid_entry(k)) {
        shared_field(h->consumer_positions[k]).store(next, std::memory_order_seq_cst);
    }
    recompute_sync_read_index(h);
}

// A slot id that will never be committed. Writer threads of one producer
// draw ids in turn; an abandoned id goes back only while it is the newest
// drawn, so an id r abandoned after a later id was drawn stays a hole. Once
// an id above r was committed, r was drawn and its acquisition completed
// (acquisitions are serialised), so slot r mod C FREE with no write lock
// means r was abandoned and cannot come back: step over it instead of
// waiting for ever. commit_index only moves up, so a value above r means an
// id above r was committed.
bool is_hole(const DataBlock &block, uint64_t r, uint64_t commit) noexcept {
    if (commit == kNoCommit || commit <= r) {
        return false;
    }
    SlotRWState *rw = block.slot_rw_state(static_cast<uint32_t>(r % block.ring_capacity()));
    return load_shared(rw->slot_state) == static_cast<uint8_t>(SlotState::FREE) &&
           load_shared(rw->write_lock) == 0;
}

// True when this consumer holds the only taken heartbeat entry: then no one
// else moves read_index. The entries change rarely, so these loads stay in
// the cache, unlike read_index's line, which the writer changes at every
// commit.
bool only_registered_consumer(const DataBlockConsumerImpl &c, const SharedMemoryHeader *h) noexcept {
    if (!valid_entry(c.heartbeat_index)) {
        return false; // unregistered readers may exist: no proof either way
    }
    for (uint32_t j = 0; j < kMaxConsumerHeartbeats; ++j) {
        if (static_cast<int>(j) != c.heartbeat_index && load_shared(h->consumer_heartbeats[j].consumer_pid) != 0) {
            return false;
        }
    }
    return true;
}

// Called with our reader registered, so no writer can start on the slot
// now. The slot of id r holds a later record only once id r + C was drawn.
// Under Sequential the writer draws r + C only after read_index passed r,
// and read_index only grows: the cheaper tests come first (write_index
// shares its cache line with fields the writer changes at every record).
// Under Sequential_sync read_index steps back when a consumer joins at the
// newest record, so a writer that saw it just before may already be a ring
// ahead of the joiner: there only write_index tells.
bool overtaken(const DataBlockConsumerImpl &c, const SharedMemoryHeader *h, uint64_t r, uint32_t capacity) noexcept {
    if (c.sync_policy == kSequential &&
        (only_registered_consumer(c, h) || load_shared(h->read_index, std::memory_order_seq_cst) <= r)) {
        return false;
    }
    return load_shared(h->write_index, std::memory_order_seq_cst) - r > capacity;
}

// A Sequential_sync consumer whose position the writer overtook (it was
// taken for dead and its entry cleared meanwhile) goes on from the oldest id
// that may still be intact.
void skip_overtaken_position(SharedMemoryHeader *h, int k, uint64_t p, uint32_t capacity) noexcept {
    const uint64_t oldest = load_shared(h->write_index) - capacity;
    if (oldest > p && shared_field(h->consumer_positions[k]).compare_exchange_strong(p, oldest)) {
        recompute_sync_read_index(h);
    }
}

// A read needs the consumer's heartbeat entry: a read counted under no
// entry would, once its reader died, look held by a live process for ever
// and stall the writer. Without one (given up by unregister_heartbeat) the
// acquisition fails and counts an error. Under Sequential_sync the entry
// also holds the consumer's own position.
bool has_entry_to_read(const DataBlockConsumerImpl &c, SharedMemoryHeader *h) noexcept {
    if (valid_entry(c.heartbeat_index)) {
        return true;
    }
    count(h->slot_acquire_errors);
    return false;
}

// Counted and logged: see caller_is_attacher.
[[gnu::noinline]] bool refuse_forked_caller(const DataBlockConsumerImpl &c, SharedMemoryHeader *h) noexcept {
    if (h != nullptr) {
        count(h->slot_acquire_errors);
    }
    say_fork_failures();
    Logger::instance().log_fmt<Logger::Level::ERROR>(
        "DataBlock '{}': consumer attached by process {} used by process {}; a forked process must attach its "
        "own consumer.",
        c.name, c.attached_pid, platform::get_pid());
    return false;
}

// False (counted, logged) in a fork() child of the attaching process: its
// reads would be counted under the parent's entry, whose lock the child
// shares, so the child's death would never be seen.
inline bool caller_is_attacher(const DataBlockConsumerImpl &c, SharedMemoryHeader *h) noexcept {
    return fork_generation() == c.attached_fork_generation || refuse_forked_caller(c, h);
}

// One read of entry `k` in slot `slot_index`: named in the entry's slot
// records as pending before acquire_read and as held once in the slot's
// reader_count, so a writer stuck on the slot's drain finds every live
// reader that may hold it, and a dead reader's count can be taken off that
// slot whatever live readers hold elsewhere. A read that finds no word free
// is counted as unnamed instead.
// Inlined into its callers, as end_read: both are on every read's path.
[[gnu::always_inline]] inline bool begin_read(SharedMemoryHeader *h, int k, uint32_t slot_index, SlotRWState *rw,
                                              uint64_t *generation, ReadHold &hold) noexcept {
    const int record = reserve_slot_hold(h, k, slot_index);
    if (record < 0) {
        enter_read_hold(h, k);
    }
    if (acquire_read(rw, h, generation) != SLOT_ACQUIRE_OK) {
        if (record < 0) {
            leave_read_hold(h, k);
        } else {
            cancel_slot_hold(h, k, record);
        }
        return false;
    }
    confirm_slot_hold(h, k, record, slot_index);
    hold = ReadHold{k, record, slot_index};
    return true;
}

// The reverse of begin_read. False when the read had been given up for us
// already (its count taken off by someone else): then nothing is lowered.
[[gnu::always_inline]] inline bool end_read(SharedMemoryHeader *h, SlotRWState *rw,
                                            const ReadHold &hold) noexcept {
    if (!drop_slot_hold(h, hold.k, hold.record, hold.slot_index)) {
        return false;
    }
    release_read(rw, h);
    if (hold.record < 0) {
        leave_read_hold(h, hold.k);
    }
    return true;
}

const std::string &block_name_of(const SlotConsumeHandleImpl &s) {
    static const std::string kUnknown = "(unknown)";
    return s.owner != nullptr ? s.owner->name : kUnknown;
}

// Does not lock the consumer.
bool release_consume_handle(SlotConsumeHandleImpl &s) noexcept {
    if (s.released) {
        return true;
    }
    if (s.owner != nullptr) {
        facade::record_slot_work(s.owner->loop, s.acquired_ns, facade::steady_now_ns());
    }
    bool ok = false;
    if (s.rw != nullptr && s.header != nullptr) {
        bool advance = false;
        if (!validate_read_impl(s.rw, s.header, s.generation)) {
            // Overwritten under us: no advance, the id is offered again while committed.
            Logger::instance().log_fmt<Logger::Level::WARN>(
                "DataBlock '{}': release_consume_slot failed — slot validation failed (wrap-around or slot "
                "overwritten) for slot_index={} slot_id={}.",
                block_name_of(s), s.slot_index, s.slot_id);
        } else {
            ok = true;
            advance = true;
            if (s.owner != nullptr && s.block != nullptr &&
                facade::release_does_checksums(s.owner->checksum_policy, *s.block)) {
                bool corrupt = false;
                if (!facade::verify_slot_checksum(*s.block, s.slot_index)) {
                    Logger::instance().log_fmt<Logger::Level::WARN>(
                        "DataBlock '{}': release_consume_slot failed — slot checksum verification failed for "
                        "slot_index={} slot_id={}.",
                        block_name_of(s), s.slot_index, s.slot_id);
                    corrupt = true;
                }
                // A zone the writer changed during the check gets no verdict.
                if (s.block->flexible_zone() != nullptr &&
                    facade::check_flexible_zone(*s.block) == facade::ZoneCheck::Corrupt) {
                    Logger::instance().log_fmt<Logger::Level::WARN>(
                        "DataBlock '{}': release_consume_slot failed — flexible zone checksum verification failed "
                        "for slot_index={}.",
                        block_name_of(s), s.slot_index);
                    corrupt = true;
                }
                if (corrupt) {
                    // Reported and counted, but the reader moves on: offering the
                    // same bad record again would stall the channel for good.
                    count(s.header->checksum_failures);
                    ok = false;
                }
            }
        }
        if (!end_read(s.header, s.rw, s.hold)) {
            // Given up for us (the consumer unmapped, or we were taken for
            // dead): a writer may have written meanwhile.
            ok = false;
            advance = false;
        }
        if (s.owner != nullptr) {
            s.owner->finish_leaving_entry(s.hold.k);
        }
        if (advance) {
            const uint32_t policy = s.sync_policy;
            if (policy == kSequential) {
                advance_read_index(s.header, s.slot_id + 1);
            } else if (policy == kSequentialSync) {
                store_sync_position(s.header, s.position_index, s.slot_id + 1);
            }
        }
    }
    if (s.mark_last_consumed && s.owner != nullptr) {
        // Raised only: a handle released late must not bring back an id a
        // newer release already passed.
        std::atomic<uint64_t> &last = s.owner->last_consumed_slot_id;
        uint64_t seen = last.load(std::memory_order_relaxed);
        while ((seen == kNoSlotConsumed || seen < s.slot_id) &&
               !last.compare_exchange_weak(seen, s.slot_id, std::memory_order_relaxed)) {
        }
    }
    s.released = true;
    return ok;
}

std::unique_ptr<SlotConsumeHandle> make_handle(DataBlockConsumerImpl &c, uint32_t slot_index, uint64_t slot_id,
                                               SlotRWState *rw, uint64_t generation, int position_index,
                                               const ReadHold &hold, uint64_t acquired_ns) {
    auto s = std::make_unique<SlotConsumeHandleImpl>();
    s->hold = hold;
    s->owner = &c;
    s->block = c.block.get();
    s->header = c.block->header();
    s->slot_index = slot_index;
    s->slot_id = slot_id;
    s->buffer = c.block->slot_buffer(slot_index);
    s->size = c.block->stride();
    s->rw = rw;
    s->generation = generation;
    s->position_index = position_index;
    s->sync_policy = c.sync_policy;
    s->acquired_ns = acquired_ns;
    return std::make_unique<SlotConsumeHandle>(std::move(s));
}

// One look at the reader's position under its policy: a record to read, none
// yet, or a hole (a slot given up by its writer) stepped over, so look again
// at once.
enum class Look { Nothing, Found, Again };

struct Candidate {
    Look look = Look::Nothing;
    uint64_t slot_id = 0;
};

// Latest_only: commit_index only moves up, so anything above the last record
// read is newer.
Candidate latest_only_candidate(uint64_t commit, uint64_t last) noexcept {
    if (commit != kNoCommit && (last == kNoSlotConsumed || commit > last)) {
        return {Look::Found, commit};
    }
    return {};
}

// Sequential: the shared read_index, stepped over holes by whichever reader
// sees them first.
Candidate sequential_candidate(const DataBlock &block, SharedMemoryHeader *h, uint64_t commit) noexcept {
    if (commit == kNoCommit) {
        return {};
    }
    uint64_t r = load_shared(h->read_index);
    if (is_hole(block, r, commit)) {
        shared_field(h->read_index).compare_exchange_strong(r, r + 1, std::memory_order_acq_rel);
        return {Look::Again, 0};
    }
    if (commit >= r) {
        return {Look::Found, r};
    }
    return {};
}

// Sequential_sync: the reader's own position in entry `k`.
Candidate sequential_sync_candidate(const DataBlock &block, SharedMemoryHeader *h, int k, uint64_t commit) noexcept {
    if (!valid_entry(k)) {
        return {};
    }
    uint64_t p = load_shared(h->consumer_positions[k]);
    if (p != kNoCommit && is_hole(block, p, commit)) {
        if (shared_field(h->consumer_positions[k]).compare_exchange_strong(p, p + 1, std::memory_order_acq_rel)) {
            store_sync_position(h, k, p + 1);
        }
        return {Look::Again, 0};
    }
    if (!(commit < p || p == kNoCommit)) {
        return {Look::Found, p};
    }
    return {};
}

// Enters the read of `candidate`'s slot. Null with `again` false when the slot
// cannot be read now; null with `again` true when the writer overtook the
// reader meanwhile (the slot may already hold a later record: never handed
// out under this id), so the positions are looked at again.
std::unique_ptr<SlotConsumeHandle> begin_candidate_read(DataBlockConsumerImpl &c, SharedMemoryHeader *h,
                                                        uint64_t candidate, uint64_t wait_start, bool &again) {
    DataBlock &block = *c.block;
    const uint32_t capacity = block.ring_capacity();
    const auto index = static_cast<uint32_t>(candidate % capacity);
    SlotRWState *rw = block.slot_rw_state(index);
    uint64_t generation = 0;
    const int k = c.heartbeat_index;
    const bool sync = c.sync_policy == kSequentialSync;
    again = false;
    ReadHold hold;
    if (!begin_read(h, k, index, rw, &generation, hold)) {
        return nullptr;
    }
    if (overtaken(c, h, candidate, capacity)) {
        end_read(h, rw, hold);
        count(h->reader_race_detected);
        if (sync && valid_entry(k)) {
            skip_overtaken_position(h, k, candidate, capacity);
        }
        again = true;
        return nullptr;
    }
    const uint64_t now = facade::steady_now_ns();
    facade::record_acquisition(c.loop, wait_start != 0 ? wait_start : now, now);
    return make_handle(c, index, candidate, rw, generation, sync ? k : -1, hold, now);
}

// Takes entry k for this consumer once it is free; false when another
// process took it first, or (without `may_wait`) when another description
// still holds its lock.
bool claim_entry(DataBlockConsumerImpl &c, SharedMemoryHeader *h, uint32_t k, bool may_wait) {
    ConsumerHeartbeat &entry = h->consumer_heartbeats[k];
    // The entry's lock before its pid: a judge that sees our pid with the
    // lock flag set always finds the lock held while we live.
    // Only a descriptor that still names the segment: a number taken by
    // another file is never locked or unlocked (the pid then judges us).
    const int fd = c.entry_locks.fd();
    EntryLock lock = lock_reader_entry(fd, k);
    if (lock == EntryLock::HeldElsewhere) {
        if (!may_wait) {
            return false;
        }
        // Another claimer between its lock and its pid, or a former owner's
        // lock the kernel has not dropped yet (see ConsumerHeartbeat).
        lock = await_free_entry_lock(fd, h, k);
        if (lock == EntryLock::HeldElsewhere) {
            return false;
        }
    }
    const uint64_t pid = platform::get_pid();
    uint64_t free_pid = 0;
    if (!shared_field(entry.consumer_pid).compare_exchange_strong(free_pid, pid, std::memory_order_acq_rel)) {
        if (lock == EntryLock::Taken) {
            unlock_reader_entry(fd, k);
        }
        return false;
    }
    // A dead former holder's reads are not ours: those on record go (their
    // counts taken off their slots), the count restarts.
    release_entry_holds(h, k, pid, facade::slot_table(*c.block));
    shared_field(h->consumer_reads_held[k]).store(0, std::memory_order_seq_cst);
    shared_field(entry.consumer_start_time).store(platform::process_start_time(), std::memory_order_seq_cst);
    // Without a lock (a descriptor that refuses them) the pid is judged.
    record_entry_lock(h, k, pid, lock == EntryLock::Taken);
    std::memcpy(entry.consumer_uid, c.consumer_uid, sizeof(entry.consumer_uid));
    std::memcpy(entry.consumer_name, c.consumer_name, sizeof(entry.consumer_name));
    // A Sequential_sync consumer joins at the newest commit before it is
    // counted: a writer that starts on seeing the count writes nothing this
    // consumer would skip.
    if (load_shared(h->consumer_sync_policy, std::memory_order_relaxed) == kSequentialSync) {
        const uint64_t commit = load_shared(h->commit_index);
        store_sync_position(h, static_cast<int>(k), commit == kNoCommit ? 0 : commit);
    }
    shared_field(h->active_consumer_count).fetch_add(1, std::memory_order_acq_rel);
    shared_field(entry.last_heartbeat_ns).store(platform::monotonic_time_ns(), std::memory_order_relaxed);
    return true;
}

// A free entry taken for this consumer, or -1. Entries whose dead former
// holder still counts reads go last: while that count stands, a writer
// stuck on the dead reader's slot sees at once that no live process holds it.
// A free entry whose lock is still held is waited on only when no other is
// free: its holder may be a live reader whose entry another implementation
// freed, and taking the entry takes that reader's holds.
int take_free_entry(DataBlockConsumerImpl &c, SharedMemoryHeader *h) {
    for (const bool may_wait : {false, true}) {
        for (const bool stale_reads_allowed : {false, true}) {
            for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
                if (load_shared(h->consumer_heartbeats[k].consumer_pid) != 0 ||
                    (!stale_reads_allowed && load_shared(h->consumer_reads_held[k]) != 0)) {
                    continue;
                }
                if (claim_entry(c, h, k, may_wait)) {
                    return static_cast<int>(k);
                }
            }
        }
    }
    return -1;
}

} // namespace

// ---------------------------------------------------------------- DataBlockConsumerImpl

void *SlotConsumeHandleImpl::operator new(size_t size) {
    return facade::recycled_alloc(facade::Recycled::ConsumeHandleState, size);
}
void SlotConsumeHandleImpl::operator delete(void *p, size_t size) noexcept {
    facade::recycled_free(facade::Recycled::ConsumeHandleState, p, size);
}
void *SlotConsumeHandle::operator new(size_t size) {
    return facade::recycled_alloc(facade::Recycled::ConsumeHandle, size);
}
void SlotConsumeHandle::operator delete(void *p, size_t size) noexcept {
    facade::recycled_free(facade::Recycled::ConsumeHandle, p, size);
}

void DataBlockConsumerImpl::release_heartbeat_entry(int index) noexcept {
    if (!valid_entry(index) || !block || block->header() == nullptr) {
        return;
    }
    SharedMemoryHeader *h = block->header();
    if (load_shared(h->consumer_heartbeats[index].consumer_pid) != platform::get_pid()) {
        return; // taken over or cleared by someone else: leave it alone
    }
    if (heartbeat_index == index) {
        heartbeat_index = -1;
    }
    // seq_cst, against a release on another thread: it clears its slot
    // record (or lowers the unnamed count) and then looks at this bit; we
    // set the bit and then look at both. One of us sees the other and frees
    // the entry.
    leaving_entries.fetch_or(1U << index, std::memory_order_seq_cst);
    finish_leaving_entry(index);
}

void DataBlockConsumerImpl::finish_leaving_given_up_entry(int k) noexcept {
    if (!valid_entry(k) || (leaving_entries.load(std::memory_order_seq_cst) & (1U << k)) == 0) {
        return;
    }
    try {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        SharedMemoryHeader *h = block->header();
        if ((leaving_entries.load(std::memory_order_seq_cst) & (1U << k)) == 0 ||
            entry_reads_out(h, static_cast<uint32_t>(k))) {
            return;
        }
        leaving_entries.fetch_and(~(1U << k), std::memory_order_seq_cst);
        if (free_consumer_entry(h, static_cast<uint32_t>(k), platform::get_pid(), true).freed) {
            unlock_reader_entry(entry_locks.fd(), static_cast<uint32_t>(k));
        }
    } catch (...) {
        // A mutex that cannot be taken: the entry stays ours until the
        // consumer goes, which frees it.
    }
}

void DataBlockConsumerImpl::watch_descriptor() noexcept {
    if (block) {
        // Mapped read-write, as the platform maps every segment.
        watched_slot = watch_descriptor_across_fork(block->descriptor(), block->header(), block->mapped_size(),
                                                    PROT_READ | PROT_WRITE);
        entry_locks.open(block->own_descriptor());
    }
}

DataBlockConsumerImpl::~DataBlockConsumerImpl() {
    // Reads still out when the mapping goes can never be ended by their
    // handles: given up here, so the writer never waits on them.
    SharedMemoryHeader *h = block ? block->header() : nullptr;
    if (h != nullptr) {
        const uint64_t pid = platform::get_pid();
        const uint32_t leaving = leaving_entries.load(std::memory_order_seq_cst);
        for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
            const bool ours = static_cast<int>(k) == heartbeat_index || (leaving & (1U << k)) != 0;
            if (ours && load_shared(h->consumer_heartbeats[k].consumer_pid) == pid) {
                release_entry_holds(h, k, pid, facade::slot_table(*block));
                free_consumer_entry(h, k, pid, true);
                unlock_reader_entry(entry_locks.fd(), k);
            }
        }
    }
    forget_descriptor_across_fork(watched_slot);
    leaving_entries.store(0, std::memory_order_relaxed);
    heartbeat_index = -1;
    const std::string &shown = !display_name.empty() ? display_name : !name.empty() ? name : std::string("(unnamed)");
    Logger::instance().log_fmt<Logger::Level::INFO>("DataBlockConsumerImpl: Shutting down for '{}'.", shown);
}

// ---------------------------------------------------------------- SlotConsumeHandle

SlotConsumeHandle::SlotConsumeHandle() noexcept = default;
SlotConsumeHandle::SlotConsumeHandle(std::unique_ptr<SlotConsumeHandleImpl> impl) noexcept
    : pImpl(std::move(impl)) {}

SlotConsumeHandle::~SlotConsumeHandle() {
    if (pImpl) {
        release_consume_handle(*pImpl);
    }
}

SlotConsumeHandle::SlotConsumeHandle(SlotConsumeHandle &&other) noexcept = default;

SlotConsumeHandle &SlotConsumeHandle::operator=(SlotConsumeHandle &&other) noexcept {
    if (this != &other) {
        if (pImpl) {
            release_consume_handle(*pImpl);
        }
        pImpl = std::move(other.pImpl);
    }
    return *this;
}

size_t SlotConsumeHandle::slot_index() const noexcept { return pImpl ? pImpl->slot_index : 0; }
uint64_t SlotConsumeHandle::slot_id() const noexcept { return pImpl ? pImpl->slot_id : 0; }

std::span<const std::byte> SlotConsumeHandle::buffer_span() const noexcept {
    if (!pImpl || pImpl->buffer == nullptr) {
        return {};
    }
    return {pImpl->buffer, pImpl->size};
}

std::span<const std::byte> SlotConsumeHandle::flexible_zone_span() const noexcept {
    if (!pImpl || pImpl->block == nullptr || pImpl->block->flexible_zone() == nullptr) {
        return {};
    }
    return {pImpl->block->flexible_zone(), pImpl->block->flexible_zone_size()};
}

bool SlotConsumeHandle::read(void *dst, size_t len, size_t offset) const noexcept {
    if (!pImpl || pImpl->buffer == nullptr || dst == nullptr || len == 0 || offset > pImpl->size ||
        len > pImpl->size - offset) {
        return false;
    }
    std::memcpy(dst, pImpl->buffer + offset, len);
    return true;
}

bool SlotConsumeHandle::verify_checksum_slot() const noexcept {
    return pImpl && pImpl->block != nullptr && facade::verify_slot_checksum(*pImpl->block, pImpl->slot_index);
}

bool SlotConsumeHandle::verify_checksum_flexible_zone() const noexcept {
    return pImpl && pImpl->block != nullptr && facade::verify_flexible_zone_checksum(*pImpl->block);
}

bool SlotConsumeHandle::validate_read() const noexcept {
    return pImpl && pImpl->rw != nullptr && validate_read_impl(pImpl->rw, pImpl->header, pImpl->generation);
}

// ---------------------------------------------------------------- DataBlockConsumer

DataBlockConsumer::DataBlockConsumer() noexcept = default;
DataBlockConsumer::DataBlockConsumer(std::unique_ptr<DataBlockConsumerImpl> impl) noexcept
    : pImpl(std::move(impl)) {}
DataBlockConsumer::~DataBlockConsumer() = default;
DataBlockConsumer::DataBlockConsumer(DataBlockConsumer &&other) noexcept = default;
DataBlockConsumer &DataBlockConsumer::operator=(DataBlockConsumer &&other) noexcept = default;

std::unique_ptr<SlotConsumeHandle> DataBlockConsumer::acquire_consume_slot(int timeout_ms) {
    if (!pImpl) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
    DataBlock *block = pImpl->block.get();
    SharedMemoryHeader *h = block != nullptr ? block->header() : nullptr;
    if (h == nullptr || block->ring_capacity() == 0) {
        return nullptr;
    }
    // The clock is read once an attempt failed (the wait's start) and at
    // success: a record there at the first look costs one read, and a poll
    // with time-out 0 that finds nothing costs none.
    uint64_t start = 0;
    const uint32_t policy = pImpl->sync_policy;
    if (!caller_is_attacher(*pImpl, h) || !has_entry_to_read(*pImpl, h)) {
        return nullptr;
    }

    const utils::ThreePhaseBackoff backoff;
    for (uint64_t i = 0;;) {
        // acquire: pairs with the writer's release store of commit_index.
        const uint64_t commit = load_shared(h->commit_index);
        Candidate found;
        if (policy == kLatestOnly) {
            found = latest_only_candidate(commit, pImpl->last_consumed_slot_id.load(std::memory_order_relaxed));
        } else if (policy == kSequential) {
            found = sequential_candidate(*block, h, commit);
        } else {
            found = sequential_sync_candidate(*block, h, pImpl->heartbeat_index, commit);
        }
        if (found.look == Look::Again) {
            continue;
        }
        if (found.look == Look::Found) {
            bool again = false;
            if (auto handle = begin_candidate_read(*pImpl, h, found.slot_id, start, again)) {
                return handle;
            }
            if (again) {
                continue;
            }
        }
        if (timeout_ms != 0 && start == 0) {
            start = facade::steady_now_ns(); // also the wait time's start when no limit is set
        }
        if (wait_expired(timeout_ms, start)) {
            count(h->reader_timeout_count);
            return nullptr;
        }
        backoff(i++);
    }
}

std::unique_ptr<SlotConsumeHandle> DataBlockConsumer::acquire_consume_slot(uint64_t slot_id, int timeout_ms) {
    if (!pImpl) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
    DataBlock *block = pImpl->block.get();
    SharedMemoryHeader *h = block != nullptr ? block->header() : nullptr;
    if (h == nullptr || block->ring_capacity() == 0 || !caller_is_attacher(*pImpl, h) ||
        !has_entry_to_read(*pImpl, h)) {
        return nullptr;
    }
    const utils::ThreePhaseBackoff backoff;
    uint64_t start = 0;
    // Unsigned: ~0 before the first commit passes at once.
    for (uint64_t i = 0; load_shared(h->commit_index) < slot_id; ++i) {
        if (wait_expired(timeout_ms, start)) {
            count(h->reader_timeout_count);
            return nullptr;
        }
        backoff(i);
    }
    const auto index = static_cast<uint32_t>(slot_id % block->ring_capacity());
    SlotRWState *rw = block->slot_rw_state(index);
    uint64_t generation = 0;
    ReadHold hold;
    if (!begin_read(h, pImpl->heartbeat_index, index, rw, &generation, hold)) {
        return nullptr;
    }
    if (overtaken(*pImpl, h, slot_id, block->ring_capacity())) {
        end_read(h, rw, hold);
        count(h->reader_race_detected);
        return nullptr;
    }
    const bool sync = pImpl->sync_policy == kSequentialSync;
    return make_handle(*pImpl, index, slot_id, rw, generation, sync ? pImpl->heartbeat_index : -1, hold,
                       facade::steady_now_ns());
}

bool DataBlockConsumer::release_consume_slot(SlotConsumeHandle &handle) noexcept {
    if (!pImpl || !handle.pImpl || handle.pImpl->owner == nullptr) {
        return false;
    }
    handle.pImpl->mark_last_consumed = true;
    return release_consume_handle(*handle.pImpl);
}

bool DataBlockConsumer::segment_name_is_own() const noexcept {
    return pImpl && pImpl->block != nullptr && pImpl->block->name_is_own();
}

const std::string &DataBlockConsumer::name() const noexcept {
    if (!pImpl) {
        return facade::kNullProducerOrConsumerName;
    }
    try {
        return facade::display_name(pImpl->name_once, pImpl->display_name, pImpl->name, "consumer");
    } catch (...) {
        return facade::kNullProducerOrConsumerName;
    }
}

int DataBlockConsumer::register_heartbeat() {
    if (!pImpl || !pImpl->block || pImpl->block->header() == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
    SharedMemoryHeader *h = pImpl->block->header();
    if (!caller_is_attacher(*pImpl, h)) {
        return -1;
    }
    int k = take_free_entry(*pImpl, h);
    // None free: entries of readers that died are freed here rather than
    // waiting for the producer's sweep. Of two attachers sweeping at once
    // each frees some; once its own sweep is done every entry it saw dead
    // is free (or taken anew), so it looks again whatever it freed itself.
    if (k < 0) {
        reclaim_dead_consumer_entries(h, facade::slot_table(*pImpl->block));
        k = take_free_entry(*pImpl, h);
    }
    if (k >= 0) {
        pImpl->heartbeat_index = k;
    }
    return k;
}

void DataBlockConsumer::update_heartbeat(int index) {
    if (!pImpl || !pImpl->block || pImpl->block->header() == nullptr || !valid_entry(index)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
    shared_field(pImpl->block->header()->consumer_heartbeats[index].last_heartbeat_ns)
        .store(platform::monotonic_time_ns(), std::memory_order_relaxed);
}

void DataBlockConsumer::update_heartbeat() noexcept {
    if (!pImpl) {
        return;
    }
    try {
        std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
        update_heartbeat(pImpl->heartbeat_index);
    } catch (...) {
    }
}

void DataBlockConsumer::unregister_heartbeat(int index) {
    if (!pImpl) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
    pImpl->release_heartbeat_entry(index);
}

void DataBlockConsumer::set_loop_policy(LoopPolicy policy, std::chrono::milliseconds period) {
    if (!pImpl) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
    facade::set_loop_policy(pImpl->loop, policy, period.count());
}

const ContextMetrics &DataBlockConsumer::metrics() const noexcept {
    static const ContextMetrics kEmpty{};
    return pImpl ? pImpl->loop.metrics : kEmpty;
}

void DataBlockConsumer::clear_metrics() noexcept {
    if (!pImpl) {
        return;
    }
    try {
        std::lock_guard<std::recursive_mutex> lock(pImpl->mutex);
        facade::clear_loop_metrics(pImpl->loop);
    } catch (...) {
    }
}

#define QVR_CONSUMER_HEADER_TEXT(field)                                                                     \
    std::string DataBlockConsumer::field() const {                                                         \
        if (!pImpl || !pImpl->block || pImpl->block->header() == nullptr) {                                 \
            return {};                                                                                      \
        }                                                                                                   \
        const SharedMemoryHeader *h = pImpl->block->header();                                               \
        return facade::header_text(h->field, sizeof(h->field));                                             \
    }
QVR_CONSUMER_HEADER_TEXT(hub_uid)
QVR_CONSUMER_HEADER_TEXT(hub_name)
QVR_CONSUMER_HEADER_TEXT(producer_uid)
QVR_CONSUMER_HEADER_TEXT(producer_name)
#undef QVR_CONSUMER_HEADER_TEXT

std::string DataBlockConsumer::consumer_uid() const {
    return pImpl ? facade::header_text(pImpl->consumer_uid, sizeof(pImpl->consumer_uid)) : std::string();
}

std::string DataBlockConsumer::consumer_name() const {
    return pImpl ? facade::header_text(pImpl->consumer_name, sizeof(pImpl->consumer_name)) : std::string();
}

bool DataBlockConsumer::verify_checksum_slot(size_t slot_index) const noexcept {
    return pImpl && pImpl->block && facade::verify_slot_checksum(*pImpl->block, slot_index);
}

bool DataBlockConsumer::verify_checksum_flexible_zone() const noexcept {
    return pImpl && pImpl->block && facade::verify_flexible_zone_checksum(*pImpl->block);
}

bool DataBlockConsumer::release_verifies_checksums() const noexcept {
    return pImpl && pImpl->block && facade::release_does_checksums(pImpl->checksum_policy, *pImpl->block);
}

void DataBlockConsumer::count_checksum_failure() noexcept {
    if (pImpl && pImpl->block && pImpl->block->header() != nullptr) {
        count(pImpl->block->header()->checksum_failures);
    }
}

std::span<const std::byte> DataBlockConsumer::flexible_zone_span() const noexcept {
    if (!pImpl || !pImpl->block || pImpl->block->flexible_zone() == nullptr) {
        return {};
    }
    return {pImpl->block->flexible_zone(), pImpl->block->flexible_zone_size()};
}

void DataBlockConsumer::release_for_remap() {
    throw std::runtime_error("DataBlockConsumer::release_for_remap: Structure remapping requires broker "
                             "coordination - not yet implemented. This is a placeholder API for future "
                             "functionality.");
}

void DataBlockConsumer::reattach_after_remap(const std::optional<schema::SchemaInfo> &,
                                             const std::optional<schema::SchemaInfo> &) {
    throw std::runtime_error("DataBlockConsumer::reattach_after_remap: Structure remapping requires broker "
                             "coordination - not yet implemented. This is a placeholder API for future "
                             "functionality.");
}

// ---------------------------------------------------------------- HeartbeatManager

HeartbeatManager::HeartbeatManager(DataBlockConsumer &consumer) : consumer_(&consumer) {
    index_ = consumer.register_heartbeat();
}

HeartbeatManager::~HeartbeatManager() {
    if (consumer_ != nullptr && index_ >= 0) {
        consumer_->unregister_heartbeat(index_);
    }
}

HeartbeatManager::HeartbeatManager(HeartbeatManager &&other) noexcept
    : consumer_(other.consumer_), index_(other.index_) {
    other.index_ = -1;
}

HeartbeatManager &HeartbeatManager::operator=(HeartbeatManager &&other) noexcept {
    if (this != &other) {
        if (consumer_ != nullptr && index_ >= 0) {
            try {
                consumer_->unregister_heartbeat(index_);
            } catch (...) {
            }
        }
        consumer_ = other.consumer_;
        index_ = other.index_;
        other.index_ = -1;
    }
    return *this;
}

void HeartbeatManager::pulse() {
    if (consumer_ != nullptr && index_ >= 0) {
        consumer_->update_heartbeat(index_);
    }
}

} // namespace quorvane::hub
