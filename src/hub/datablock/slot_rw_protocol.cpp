// Slot state protocol: one writer process and any number of reader processes
// meet on a slot's SlotRWState only. No kernel lock, no thread; waits poll
// with the three-phase backoff.
//
//                 acquire_write                 commit_write
//        +------+  (lock 0->pid)  +---------+  (generation+1)  +-----------+
//        | FREE | --------------> | WRITING | ---------------> | COMMITTED |
//        +------+ <-------------- +---------+                  +-----------+
//            ^     release_write     ^   (lock cleared by the       |   ^
//            |     (abandon)         |    publisher afterwards)     |   |
//            |                       | last reader left             |   | reader time-out,
//            |                       |                acquire_write |   | C path only
//            |                  +----------+    (lock 0->pid)       |   | (lock -> 0)
//            |                  | DRAINING | <----------------------+   |
//            |                  +----------+ ---------------------------+
//
// Readers never change slot_state: they count themselves in reader_count
// while the slot is COMMITTED and out again at release. A writer that takes
// the lock of a COMMITTED slot marks it DRAINING, which turns new readers
// away, and writes only once reader_count has dropped to 0.
//
// The writer/reader hand-shake is store-fence-load on both sides:
//   writer: store DRAINING; seq_cst fence; load reader_count
//   reader: reader_count += 1; seq_cst fence; load slot_state
// With both fences at least one side sees the other: either the writer sees
// the reader and waits, or the reader sees the slot leave COMMITTED and backs
// out. Publication stores slot_state (and the facade's commit_index) with
// release; readers load them with acquire, so the buffer writes are visible
// before the reader looks at the buffer.
#include "hub/datablock/slot_rw_protocol.hpp"

#include <atomic>

#include "hub/datablock/owner_liveness.hpp"

#include "utils/logger.hpp"
#include "utils/three_phase_backoff.hpp"

namespace quorvane::hub {

namespace {

using utils::Logger;

constexpr uint8_t kFree = static_cast<uint8_t>(SlotState::FREE);
constexpr uint8_t kWriting = static_cast<uint8_t>(SlotState::WRITING);
constexpr uint8_t kCommitted = static_cast<uint8_t>(SlotState::COMMITTED);
constexpr uint8_t kDraining = static_cast<uint8_t>(SlotState::DRAINING);

// A full barrier. ThreadSanitizer does not model fences (GCC warns about
// them under -fsanitize=thread); there a seq_cst read-modify-write, which
// x86 executes as a full barrier too, takes its place, so TSan sees the
// order and the hardware keeps it.
void fence(std::memory_order order = std::memory_order_seq_cst) noexcept {
#if defined(__SANITIZE_THREAD__)
    static std::atomic<uint32_t> barrier{0};
    (void)order;
    barrier.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(order);
#endif
}

// A reader counts itself out, never below 0: a forced recovery may already
// have cleared this reader's count, and a wrapped count would hold the writer
// in its drain for good. release: our reads of the buffer happen-before the
// writer that sees the count drop and starts writing. Returns the count
// before.
uint32_t leave_reader_count(SlotRWState *rw) noexcept {
    auto readers = shared_field(rw->reader_count);
    uint32_t before = readers.load(std::memory_order_relaxed);
    while (before != 0 && !readers.compare_exchange_weak(before, before - 1, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
    }
    return before;
}

// A writer's time-out: the total and its phase's own counter.
void count_timeout(SharedMemoryHeader *header, uint64_t SharedMemoryHeader::*phase_count) noexcept {
    if (header != nullptr) {
        count(header->writer_timeout_count);
        count(header->*phase_count);
    }
}

// One call of acquire_write: what its lock and drain phases share. Both
// phases wait within one time limit, counted from `start`.
struct WriteAttempt {
    SlotRWState *rw;
    SharedMemoryHeader *header;
    const WriteWait &wait;
    uint64_t start; // 0: stamped by the first expiry check
    const utils::ThreePhaseBackoff backoff{};

    // An attempt failed.
    void note_waited() const noexcept {
        if (wait.waited != nullptr) {
            *wait.waited = true;
        }
    }
    bool stop_requested() const noexcept { return wait.watch != nullptr && wait.watch->stop_requested(); }
    bool expired() noexcept { return wait_expired(wait.timeout_ms, start); }
};

// A holder that no longer lives loses the lock to us, unless another writer
// takes it over first. True: the lock is ours.
bool reclaim_from_dead_holder(WriteAttempt &attempt, uint64_t holder, uint64_t pid) noexcept {
    if (is_writer_alive(attempt.wait.fd, attempt.header, holder) ||
        !shared_field(attempt.rw->write_lock)
             .compare_exchange_strong(holder, pid, std::memory_order_acquire, std::memory_order_relaxed)) {
        return false;
    }
    Logger::instance().log_fmt<Logger::Level::WARN>("SlotRWState: Reclaimed zombie write lock from dead PID {}.",
                                                    holder);
    if (attempt.header != nullptr) {
        count(attempt.header->write_lock_contention);
    }
    return true;
}

// Lock phase: the write lock goes from 0 (or a dead holder's pid) to ours.
// acquire on success: whatever the previous holder wrote into the slot
// happens-before our use of it. False: the time limit passed (counted) or
// the watch asked to stop.
bool take_write_lock(WriteAttempt &attempt) noexcept {
    const uint64_t pid = platform::get_pid();
    auto lock = shared_field(attempt.rw->write_lock);
    for (uint64_t i = 0;; ++i) {
        uint64_t holder = 0;
        if (lock.compare_exchange_strong(holder, pid, std::memory_order_acquire, std::memory_order_relaxed) ||
            reclaim_from_dead_holder(attempt, holder, pid)) {
            return true;
        }
        // A lost takeover counts as a live holder.
        attempt.note_waited();
        const bool stop = attempt.stop_requested();
        if (stop || attempt.expired()) {
            if (!stop) {
                count_timeout(attempt.header, &SharedMemoryHeader::writer_lock_timeout_count);
            }
            return false;
        }
        attempt.backoff(i);
    }
}

// Drain phase, with the lock held: a COMMITTED slot becomes DRAINING, which
// turns new readers away. Returns the state the slot had.
uint8_t begin_drain(SlotRWState *rw) noexcept {
    auto state = shared_field(rw->slot_state);
    const uint8_t prev = state.load(std::memory_order_relaxed);
    if (prev == kCommitted) {
        state.store(kDraining, std::memory_order_relaxed);
        fence(); // DRAINING visible before we read reader_count
    }
    shared_field(rw->writer_waiting).store(1, std::memory_order_relaxed);
    return prev;
}

// Between drain attempts: false when the watch asks to stop; otherwise it
// hears how long the drain has found readers, and may free dead ones.
bool watch_drain(WriterWaitWatch &watch, SlotRWState *rw, uint64_t &drain_start) noexcept {
    if (watch.stop_requested()) {
        return false;
    }
    const uint64_t now = platform::monotonic_time_ns();
    if (drain_start == 0) {
        drain_start = now;
    }
    watch.readers_stuck(rw, now - drain_start);
    return true;
}

// Waiting on past the time limit: one reader time-out is counted per
// elapsed period, with the period's length, and the next period starts now.
// A time-out of 0 expires without a clock read: stamp it here.
void start_next_period(WriteAttempt &attempt) noexcept {
    const uint64_t now = platform::monotonic_time_ns();
    if (attempt.start == 0) {
        attempt.start = now;
    }
    count_timeout(attempt.header, &SharedMemoryHeader::writer_reader_timeout_count);
    if (attempt.header != nullptr) {
        count(attempt.header->writer_blocked_total_ns, now - attempt.start);
    }
    attempt.start = now;
}

enum class DrainEnd { Drained, TimedOut, Stopped };

// Polls reader_count until it is 0, the time limit passes (unless the wait
// goes on for good) or the watch asks to stop.
DrainEnd wait_for_readers(WriteAttempt &attempt) noexcept {
    auto readers = shared_field(attempt.rw->reader_count);
    uint64_t drain_start = 0; // for the watch: when the drain first found readers
    for (uint64_t j = 0;;) {
        fence(); // pairs with the reader's fence between its increment and its state load
        if (readers.load(std::memory_order_acquire) == 0) {
            return DrainEnd::Drained;
        }
        attempt.note_waited();
        if (attempt.wait.watch != nullptr && !watch_drain(*attempt.wait.watch, attempt.rw, drain_start)) {
            return DrainEnd::Stopped;
        }
        if (!attempt.expired()) {
            attempt.backoff(j++);
        } else if (attempt.wait.wait_for_readers_forever) {
            start_next_period(attempt);
            j = 0;
        } else {
            return DrainEnd::TimedOut;
        }
    }
}

// Drained: the slot is ours to write.
void start_writing(SlotRWState *rw) noexcept {
    shared_field(rw->writer_waiting).store(0, std::memory_order_relaxed);
    shared_field(rw->slot_state).store(kWriting, std::memory_order_relaxed);
    fence();
}

// The drain gave up: the slot goes back as it was, so the published record
// stays readable, and the lock is cleared.
void give_slot_back(SlotRWState *rw, uint8_t prev) noexcept {
    shared_field(rw->writer_waiting).store(0, std::memory_order_relaxed);
    if (prev == kCommitted) {
        shared_field(rw->slot_state).store(kCommitted, std::memory_order_release);
    }
    shared_field(rw->write_lock).store(0, std::memory_order_release);
}

} // namespace

SlotAcquireResult acquire_write(SlotRWState *rw, SharedMemoryHeader *header, const WriteWait &wait) noexcept {
    WriteAttempt attempt{rw, header, wait, wait.start_ns};
    if (!take_write_lock(attempt)) {
        return SLOT_ACQUIRE_TIMEOUT;
    }
    const uint8_t prev = begin_drain(rw);
    const DrainEnd end = wait_for_readers(attempt);
    if (end == DrainEnd::Drained) {
        start_writing(rw);
        return SLOT_ACQUIRE_OK;
    }
    give_slot_back(rw, prev);
    if (end == DrainEnd::TimedOut) {
        count_timeout(header, &SharedMemoryHeader::writer_reader_timeout_count);
    }
    return SLOT_ACQUIRE_TIMEOUT;
}

void commit_write(SlotRWState *rw, SharedMemoryHeader *header, uint64_t slot_id) noexcept {
    shared_field(rw->write_generation).fetch_add(1, std::memory_order_release);
    // release: a reader's acquire load of COMMITTED must see the buffer writes.
    shared_field(rw->slot_state).store(kCommitted, std::memory_order_release);
    if (header != nullptr) {
        // commit_index only moves up: writer threads of one producer commit
        // out of order, and a Latest_only reader must never be offered an
        // older record after a newer one. release: a reader that picks its
        // slot from commit_index must see the slot COMMITTED and its buffer.
        auto commit = shared_field(header->commit_index);
        uint64_t seen = commit.load(std::memory_order_relaxed);
        while ((seen == kNoCommit || seen < slot_id) &&
               !commit.compare_exchange_weak(seen, slot_id, std::memory_order_release, std::memory_order_relaxed)) {
        }
        count(header->total_slots_written);
    }
}

void release_write(SlotRWState *rw, SharedMemoryHeader * /*header*/) noexcept {
    shared_field(rw->slot_state).store(kFree, std::memory_order_relaxed);
    shared_field(rw->write_lock).store(0, std::memory_order_release);
}

SlotAcquireResult acquire_read(SlotRWState *rw, SharedMemoryHeader *header, uint64_t *out_generation) noexcept {
    auto state = shared_field(rw->slot_state);
    if (state.load(std::memory_order_acquire) != kCommitted) {
        return SLOT_ACQUIRE_NOT_READY;
    }
    auto readers = shared_field(rw->reader_count);
    readers.fetch_add(1, std::memory_order_relaxed);
    fence(); // our count visible before we look at the state again
    if (state.load(std::memory_order_acquire) == kCommitted) {
        *out_generation = shared_field(rw->write_generation).load(std::memory_order_acquire);
        return SLOT_ACQUIRE_OK;
    }
    // A writer took the slot between our two looks.
    leave_reader_count(rw);
    if (header != nullptr) {
        count(header->reader_race_detected);
    }
    return SLOT_ACQUIRE_NOT_READY;
}

bool validate_read_impl(SlotRWState *rw, SharedMemoryHeader *header, uint64_t generation) noexcept {
    // acquire fence: the buffer reads before this point are ordered before
    // the generation load, so a recommit during the read shows up here.
    fence(std::memory_order_acquire);
    if (shared_field(rw->write_generation).load(std::memory_order_acquire) == generation) {
        return true;
    }
    if (header != nullptr) {
        count(header->reader_validation_failed);
    }
    return false;
}

void release_read(SlotRWState *rw, SharedMemoryHeader *header) noexcept {
    const uint32_t before = leave_reader_count(rw);
    if (header == nullptr) {
        return;
    }
    auto peak = shared_field(header->reader_peak_count);
    uint64_t seen = peak.load(std::memory_order_relaxed);
    while (seen < before && !peak.compare_exchange_weak(seen, before, std::memory_order_relaxed)) {
    }
}

} // namespace quorvane::hub
