// Recovery and diagnosis by segment name: dead consumers' heartbeat entries,
// slot diagnosis, slot resets and the release of zombie readers and writers.
//
// These run next to live writers and readers and take no lock: each reads a
// slot's state fields once, decides, and stores the new values. Two rules
// keep live readers from accepting a record rewritten beneath them:
//   - dropping registered readers first advances write_generation, so a
//     reader still inside fails validate_read_impl, whether the writer has
//     committed over it yet or is still in the middle of writing;
//   - a DRAINING slot whose live writer waits on the drain stays DRAINING:
//     the writer re-checks reader_count only, so a reader let in by a switch
//     back to COMMITTED could register after that check and read while the
//     writer writes.
#include "hub/data_block_recovery.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>

#include "hub/datablock/read_positions.hpp"
#include "hub/datablock/recovery_context.hpp"
#include "hub/datablock/owner_liveness.hpp"
#include "hub/datablock/slot_rw_protocol.hpp"
#include "hub/slot_rw.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace {

namespace hub = quorvane::hub;
namespace platform = quorvane::platform;
using quorvane::utils::Logger;
using hub::load_shared;
using hub::shared_field;
using hub::SharedMemoryHeader;
using hub::SlotRWState;
using hub::SlotState;

// Slot state is loaded and stored as a raw uint8_t in shared memory, so these constants are cast
// once here and compared directly with what load_shared returns.
constexpr uint8_t kFree = static_cast<uint8_t>(SlotState::FREE);
constexpr uint8_t kCommitted = static_cast<uint8_t>(SlotState::COMMITTED);
constexpr uint8_t kDraining = static_cast<uint8_t>(SlotState::DRAINING);

// Every recovery action is counted and time-stamped in the header.
void note_recovery_action(SharedMemoryHeader *h, uint64_t n = 1) noexcept {
    // Relaxed order is enough because no slot access depends on these two fields. They are updated
    // separately, so an observer may briefly see the new count beside the old time stamp. `n`
    // books a batch under one stamp: a cleanup that frees 3 entries adds 3 here.
    shared_field(h->recovery_actions_count).fetch_add(n, std::memory_order_relaxed);
    // The stamp comes from the monotonic clock, so it is comparable with other monotonic readings
    // such as the heartbeats, not with wall-clock time.
    shared_field(h->last_error_timestamp_ns).store(platform::monotonic_time_ns(), std::memory_order_relaxed);
}

// Readers still registered may be alive after all: a new generation makes
// their validation fail. Stored before reader_count drops, so the writer
// that sees the drop writes only after the change of generation.
void invalidate_registered_readers(SlotRWState *rw) noexcept {
    // Only a change of value matters here: a reader that entered at generation 7 finds 8 when it
    // validates and drops what it read. Call this before storing reader_count; both callers keep
    // that order.
    shared_field(rw->write_generation).fetch_add(1, std::memory_order_seq_cst);
}

// The opening of every entry point on one slot: the segment, then the slot
// record `index`. What failed, after `fn`'s ERROR line for the slot steps
// (open_for_recovery logs its own).
enum class SlotFailure { None, NoSegment, BadIndex, NoRecord };

// Result of open_slot. `rw` belongs to the segment that `ctx` holds open, so keep the whole struct
// alive while `rw` is in use. `rw` is non-null exactly when `failure` is None.
struct OpenedSlot {
    std::optional<hub::RecoveryContext> ctx;
    SlotRWState *rw = nullptr;
    SlotFailure failure = SlotFailure::None;
};

// Opens the segment, checks the index, then fetches the record, stopping at the first step that
// fails. `fn` is the exported function's name, so that the log names the call the operator made
// rather than this helper.
OpenedSlot open_slot(const char *fn, const char *shm_name, uint32_t index) {
    OpenedSlot s;
    s.ctx = hub::open_for_recovery(shm_name);
    if (!s.ctx) {
        s.failure = SlotFailure::NoSegment;
        return s;
    }
    Logger &log = Logger::instance();
    const uint32_t capacity = s.ctx->slot_count;
    // The bound is the slot count of the opened segment: with 8 slots, 0 to 7 pass and 8 is
    // refused. It is checked before slot_rw_state, so an out-of-range index never reaches the
    // record lookup.
    if (index >= capacity) {
        log.log_fmt<Logger::Level::ERROR>("{}: Invalid slot_index {} for capacity {}.", fn, index, capacity);
        s.failure = SlotFailure::BadIndex;
        return s;
    }
    s.rw = s.ctx->handle->slot_rw_state(index);
    if (s.rw == nullptr) {
        log.log_fmt<Logger::Level::ERROR>("{}: Failed to get slot_rw_state for slot {} in '{}'.", fn, index,
                                          s.ctx->name);
        s.failure = SlotFailure::NoRecord;
    }
    return s;
}

// The RECOVERY_* code of a failed opening.
int recovery_code(SlotFailure failure) {
    // Call it only once `failure` is known not to be None, since None would also map to
    // RECOVERY_FAILED. A missing segment and a missing record share that code; the log tells them
    // apart.
    return failure == SlotFailure::BadIndex ? RECOVERY_INVALID_SLOT : RECOVERY_FAILED;
}

// Frees heartbeat entries of dead consumers through reclaim_dead_consumer_entries, the routine the
// producer's own sweep also uses. The callback here only logs; the freeing is done by the callee.
// Finding nothing to remove still counts as success.
int cleanup_dead_consumers(const char *shm_name) {
    auto ctx = hub::open_for_recovery(shm_name);
    if (!ctx) {
        return RECOVERY_FAILED;
    }
    Logger &log = Logger::instance();
    SharedMemoryHeader *h = ctx->header;
    log.log_fmt<Logger::Level::INFO>("RECOVERY: Starting cleanup of dead consumers in '{}'.", ctx->name);
    // The slot table is passed along with the header because a dead reader's recorded reads are
    // given up together with its entry. It is described by the address of record 0 and the slot
    // count.
    const uint64_t removed =
        hub::reclaim_dead_consumer_entries(h, hub::SlotTable{ctx->handle->slot_rw_state(0), ctx->slot_count, ctx->handle->descriptor(), ctx->name.c_str()}, [&log](uint32_t, uint64_t pid, const hub::FreedEntry &freed) {
            if (freed.count_was_0) {
                log.log_fmt<Logger::Level::WARN>("RECOVERY: active_consumer_count already 0 while clearing dead "
                                                 "consumer PID {} — count/heartbeat table out of sync.",
                                                 pid);
            }
            log.log_fmt<Logger::Level::WARN>("RECOVERY: Cleaned up dead consumer with PID {}.", pid);
        });
    // A run that freed nothing leaves the action count and the time stamp alone, so they keep
    // marking the last real intervention.
    if (removed > 0) {
        note_recovery_action(h, removed);
    }
    log.log_fmt<Logger::Level::INFO>("RECOVERY: Finished cleanup. Removed {} dead consumers from '{}'.", removed,
                                     ctx->name);
    return RECOVERY_SUCCESS;
}

// Puts one slot back to FREE whatever it was doing. Without `force` it refuses if a live process
// holds the write lock, or if any reader is still counted, even when the lock holder is dead. With
// `force` both checks give way. A lock left by a dead process with no readers counted needs no
// force.
int force_reset_slot(const char *shm_name, uint32_t slot_index, bool force) {
    OpenedSlot slot = open_slot("datablock_force_reset_slot", shm_name, slot_index);
    if (slot.failure != SlotFailure::None) {
        return recovery_code(slot.failure);
    }
    Logger &log = Logger::instance();
    const auto &ctx = slot.ctx;
    SlotRWState *rw = slot.rw;
    const uint64_t lock = load_shared(rw->write_lock);
    const uint32_t readers = load_shared(rw->reader_count);
    const uint8_t state = load_shared(rw->slot_state);

    // Zero in write_lock means that nobody holds it, so liveness is asked only for a non-zero
    // value.
    if (lock != 0 && hub::is_writer_alive(ctx->handle->descriptor(), ctx->header, lock)) {
        if (!force) {
            log.log_fmt<Logger::Level::ERROR>("datablock_force_reset_slot: Slot {} write lock held by ALIVE process "
                                              "{}. Cannot reset without force flag.",
                                              slot_index, lock);
            return RECOVERY_UNSAFE;
        }
        log.log_fmt<Logger::Level::WARN>("datablock_force_reset_slot: FORCE resetting slot {} even though write lock "
                                         "is held by ALIVE process {}.",
                                         slot_index, lock);
    } else if (readers != 0 && !force) {
        log.log_fmt<Logger::Level::WARN>(
            "datablock_force_reset_slot: Slot {} has {} active readers. Cannot reset without force flag.",
            slot_index, readers);
        // A refusal returns before the first store, so the slot and the recovery counters are
        // unchanged.
        return RECOVERY_UNSAFE;
    }

    // The values logged are the ones the decision was based on, read once above; a live process
    // may have changed the fields since. Doubled braces print as single ones in the fmt format
    // string.
    log.log_fmt<Logger::Level::WARN>("RECOVERY: Resetting slot {} in '{}'. State before: {{lock={}, readers={}, "
                                     "state={}}}.",
                                     slot_index, ctx->name, lock, readers, state);
    // The generation moves only if readers were counted; with none registered there is no read to
    // invalidate. It has to precede the reader_count store below.
    if (readers != 0) {
        invalidate_registered_readers(rw);
    }
    // The state and the waiting flag are stored relaxed because the release stores after them
    // publish them.
    shared_field(rw->slot_state).store(kFree, std::memory_order_relaxed);
    shared_field(rw->writer_waiting).store(0, std::memory_order_relaxed);
    shared_field(rw->reader_count).store(0, std::memory_order_release);
    // The lock is cleared last, with release order: a process that sees 0 here through an acquire
    // load also sees the slot FREE and the reader count at zero. Clearing it earlier would let a
    // new writer start on a half-reset slot.
    shared_field(rw->write_lock).store(0, std::memory_order_release);
    note_recovery_action(ctx->header);
    log.log_fmt<Logger::Level::WARN>("RECOVERY: Slot {} in '{}' reset to FREE.", slot_index, ctx->name);
    return RECOVERY_SUCCESS;
}

// Drops all counted readers of one slot and leaves write_lock as it is, even if its holder is
// dead; release_zombie_writer handles that. ProducerWaitWatch calls the exported form with `force`
// set, because there the live writer is the very process that is waiting for the readers to go.
int release_zombie_readers(const char *shm_name, uint32_t slot_index, bool force) {
    OpenedSlot slot = open_slot("datablock_release_zombie_readers", shm_name, slot_index);
    if (slot.failure != SlotFailure::None) {
        return recovery_code(slot.failure);
    }
    Logger &log = Logger::instance();
    const auto &ctx = slot.ctx;
    SlotRWState *rw = slot.rw;
    const uint64_t lock = load_shared(rw->write_lock);
    const uint8_t state = load_shared(rw->slot_state);
    const uint32_t readers = load_shared(rw->reader_count);

    // Nothing is stored on this path: no new generation, no counted action.
    if (readers == 0) {
        log.log_fmt<Logger::Level::INFO>("datablock_release_zombie_readers: Slot {} has no active readers.",
                                         slot_index);
        return RECOVERY_NOT_STUCK;
    }
    // Kept in a variable because it decides twice: whether the call needs `force`, and further
    // down whether a DRAINING slot may change state.
    const bool writer_alive = lock != 0 && hub::is_writer_alive(ctx->handle->descriptor(), ctx->header, lock);
    if (writer_alive && !force) {
        log.log_fmt<Logger::Level::ERROR>("datablock_release_zombie_readers: Slot {} has active readers and producer "
                                          "(PID {}) is alive. Cannot release without force flag.",
                                          slot_index, lock);
        return RECOVERY_UNSAFE;
    }
    log.log_fmt<Logger::Level::WARN>("RECOVERY: Releasing zombie readers for slot {} in '{}'. State before: "
                                     "{{readers={}, state={}}}. Force: {}.",
                                     slot_index, ctx->name, readers, state, force ? "true" : "false");
    // No test is needed here, as a zero count has already returned. The new generation goes first,
    // so a live reader caught by the release fails its validation instead of accepting bytes the
    // writer is replacing.
    invalidate_registered_readers(rw);
    shared_field(rw->reader_count).store(0, std::memory_order_release);
    // A live writer waiting on the drain takes the slot from here; letting
    // readers in again would race its reader check.
    if (state == kDraining && !writer_alive) {
        // With no live writer, nobody is left to finish the drain, so the slot goes back to
        // COMMITTED. This follows the count store, so the slot reopens with its old readers
        // already cleared. A slot in another state keeps it.
        shared_field(rw->slot_state).store(kCommitted, std::memory_order_release);
    }
    note_recovery_action(ctx->header);
    log.log_fmt<Logger::Level::WARN>("RECOVERY: Zombie readers for slot {} in '{}' released.", slot_index,
                                     ctx->name);
    return RECOVERY_SUCCESS;
}

// Clears a write lock whose holder has died. There is no `force` here: a live holder is always
// refused, and force_reset_slot is the call that can override one.
int release_zombie_writer(const char *shm_name, uint32_t slot_index) {
    OpenedSlot slot = open_slot("datablock_release_zombie_writer", shm_name, slot_index);
    if (slot.failure != SlotFailure::None) {
        return recovery_code(slot.failure);
    }
    Logger &log = Logger::instance();
    const auto &ctx = slot.ctx;
    SlotRWState *rw = slot.rw;
    const uint64_t lock = load_shared(rw->write_lock);
    // Having no lock is reported as RECOVERY_NOT_STUCK rather than as a failure, so a caller can
    // tell "nothing to do" from "could not do it".
    if (lock == 0) {
        log.log_fmt<Logger::Level::INFO>("datablock_release_zombie_writer: Slot {} has no writer lock.", slot_index);
        return RECOVERY_NOT_STUCK;
    }
    if (hub::is_writer_alive(ctx->handle->descriptor(), ctx->header, lock)) {
        log.log_fmt<Logger::Level::ERROR>(
            "datablock_release_zombie_writer: Slot {} write lock held by ALIVE process {}. Cannot release.",
            slot_index, lock);
        return RECOVERY_UNSAFE;
    }
    log.log_fmt<Logger::Level::WARN>("RECOVERY: Releasing zombie writer for slot {} in '{}'. PID {}.", slot_index,
                                     ctx->name, lock);
    // A slot already COMMITTED keeps its state, as its record was published before the writer
    // died. In other states the write was not completed, so the slot becomes FREE.
    if (load_shared(rw->slot_state) != kCommitted) {
        shared_field(rw->slot_state).store(kFree, std::memory_order_relaxed);
    }
    shared_field(rw->writer_waiting).store(0, std::memory_order_relaxed);
    // Released last, so that the next process to see the lock free with acquire order also sees
    // the state and waiting flag stored above.
    shared_field(rw->write_lock).store(0, std::memory_order_release);
    note_recovery_action(ctx->header);
    log.log_fmt<Logger::Level::WARN>("RECOVERY: Zombie writer for slot {} in '{}' released.", slot_index,
                                     ctx->name);
    return RECOVERY_SUCCESS;
}

// Runs `body`; an exception becomes `fn`'s ERROR line and RECOVERY_FAILED.
template <typename Body>
int guarded(const char *fn, const char *shm_name, Body body) noexcept {
    // Stands in for a null name in log lines only; `body` still works with the caller's original
    // pointer.
    const char *shown = shm_name != nullptr ? shm_name : "(null)";
    // These functions are called through a C interface, which has no way to handle a C++
    // exception, so everything `body` throws is turned into a return code here.
    try {
        return body();
    } catch (const std::runtime_error &e) {
        // std::runtime_error derives from std::exception, so its handler must stay ahead of the
        // general one or it would never be reached.
        Logger::instance().log_fmt<Logger::Level::ERROR>("{}: Runtime error for '{}': {}", fn, shown, e.what());
    } catch (const std::exception &e) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("{}: Unexpected error for '{}': {}", fn, shown, e.what());
    } catch (...) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("{}: Unexpected error for '{}': {}", fn, shown,
                                                         "unknown exception");
    }
    return RECOVERY_FAILED;
}

} // namespace

extern "C" {

// Judges by PID alone, while the slot functions use is_writer_alive, which also takes the
// segment's descriptor and header. The two answers need not agree for the same PID.
bool datablock_is_process_alive(uint64_t pid) { return hub::owner_pid_alive(pid); }

int datablock_cleanup_dead_consumers(const char *shm_name) {
    return guarded("datablock_cleanup_dead_consumers", shm_name, [&] { return cleanup_dead_consumers(shm_name); });
}

// Returns 0 on success, -1 for a null `out`, -3 for an index out of range, and -2 if the segment
// or record cannot be opened or something throws. These are not the RECOVERY_* codes. It changes
// nothing in the slot.
int datablock_diagnose_slot(const char *shm_name, uint32_t slot_index, SlotDiagnostic *out) {
    Logger &log = Logger::instance();
    if (out == nullptr) {
        log.log_fmt<Logger::Level::ERROR>("datablock_diagnose_slot: Invalid arguments (null pointer).");
        return -1;
    }
    try {
        const OpenedSlot slot = open_slot("datablock_diagnose_slot", shm_name, slot_index);
        if (slot.failure != SlotFailure::None) {
            return slot.failure == SlotFailure::BadIndex ? -3 : -2;
        }
        const auto &ctx = slot.ctx;
        const SlotRWState *rw = slot.rw;
        // Filled locally and copied out whole at the end, so `*out` stays as the caller left it on
        // every failure.
        SlotDiagnostic d{};
        // Each field is loaded on its own while writers and readers go on, so the set may mix two
        // moments, for example a generation from before a commit and a state from after it.
        d.write_generation = load_shared(rw->write_generation);
        d.slot_id = d.write_generation;
        d.slot_index = slot_index;
        d.slot_state = load_shared(rw->slot_state);
        d.write_lock_pid = load_shared(rw->write_lock);
        d.reader_count = load_shared(rw->reader_count);
        d.writer_waiting = load_shared(rw->writer_waiting);
        // Stuck means only that the lock names a writer that is no longer alive. A slot held up by
        // readers alone shows 0 here, so look at reader_count and slot_state for that case.
        d.is_stuck =
            d.write_lock_pid != 0 && !hub::is_writer_alive(ctx->handle->descriptor(), ctx->header, d.write_lock_pid)
                ? 1
                : 0;
        d.stuck_duration_ms = 0;
        *out = d;
        return 0;
    } catch (...) {
        // Only allocation can throw on this path; never let it out of a C function.
        return -2;
    }
}

// Diagnoses slots in index order into `out` until the slots or the array run out. It returns 0
// even if some slots failed or did not fit, so callers must go by `*out_count`.
int datablock_diagnose_all_slots(const char *shm_name, SlotDiagnostic *out, size_t capacity, size_t *out_count) {
    Logger &log = Logger::instance();
    if (out == nullptr || out_count == nullptr) {
        log.log_fmt<Logger::Level::ERROR>("datablock_diagnose_all_slots: Invalid arguments (null pointer).");
        return -1;
    }
    *out_count = 0;
    const char *shown = shm_name != nullptr ? shm_name : "(null)";
    try {
        uint32_t slots = 0;
        {
            // Opened only to learn the slot count and closed at the end of this block;
            // datablock_diagnose_slot opens the segment again for each slot.
            auto ctx = hub::open_for_recovery(shm_name);
            if (!ctx) {
                return -2;
            }
            slots = ctx->slot_count;
        }
        for (uint32_t i = 0; i < slots; ++i) {
            // With 8 slots and room for 4, slots 0 to 3 are filled, the warning comes at slot 4
            // and the call still returns 0. A capacity of 0 writes no entry.
            if (*out_count >= capacity) {
                log.log_fmt<Logger::Level::WARN>(
                    "datablock_diagnose_all_slots: Array capacity {} exceeded. Stopping at {} slots.", capacity,
                    *out_count);
                break;
            }
            // Entries are packed by success, not by slot number: if slot 2 fails, slot 3 lands in
            // out[2]. Use each entry's slot_index to tell which slot it describes.
            const int rc = datablock_diagnose_slot(shm_name, i, &out[*out_count]);
            if (rc == 0) {
                ++*out_count;
            } else {
                log.log_fmt<Logger::Level::ERROR>(
                    "datablock_diagnose_all_slots: Failed to diagnose slot {} for '{}'. Error code: {}.", i, shown,
                    rc);
            }
        }
        return 0;
    } catch (const std::runtime_error &e) {
        log.log_fmt<Logger::Level::ERROR>("datablock_diagnose_all_slots: Runtime error for '{}': {}", shown, e.what());
        return -4;
    } catch (const std::exception &e) {
        log.log_fmt<Logger::Level::ERROR>("datablock_diagnose_all_slots: Unexpected error for '{}': {}", shown,
                                          e.what());
        return -5;
    } catch (...) {
        log.log_fmt<Logger::Level::ERROR>("datablock_diagnose_all_slots: Unexpected error for '{}': {}", shown,
                                          "unknown exception");
        return -5;
    }
}

int datablock_force_reset_slot(const char *shm_name, uint32_t slot_index, bool force) {
    return guarded("datablock_force_reset_slot", shm_name,
                   [&] { return force_reset_slot(shm_name, slot_index, force); });
}

// Resets the slots one after another, not as one atomic step: slots already reset stay reset when
// a later one is refused.
int datablock_force_reset_all_slots(const char *shm_name, bool force) {
    return guarded("datablock_force_reset_all_slots", shm_name, [&] {
        std::string name;
        uint32_t slots = 0;
        {
            auto ctx = hub::open_for_recovery(shm_name);
            if (!ctx) {
                // The cast makes this return an int like the one at the end, since a lambda
                // without a declared return type needs all its returns to deduce the same type.
                return static_cast<int>(RECOVERY_FAILED);
            }
            // Copied because the context is closed at the end of this block while the name is
            // still needed for the log lines below.
            name = ctx->name;
            slots = ctx->slot_count;
        }
        Logger &log = Logger::instance();
        log.log_fmt<Logger::Level::WARN>("RECOVERY: Attempting to force reset ALL {} slots in '{}'. Force flag: {}.",
                                         slots, name, force ? "TRUE" : "FALSE");
        int overall = RECOVERY_SUCCESS;
        for (uint32_t i = 0; i < slots; ++i) {
            // Goes through the exported function, so an exception on one slot comes back as
            // RECOVERY_FAILED and the loop carries on with the next.
            const int rc = datablock_force_reset_slot(shm_name, i, force);
            if (rc != RECOVERY_SUCCESS) {
                log.log_fmt<Logger::Level::ERROR>(
                    "datablock_force_reset_all_slots: Failed to reset slot {} in '{}'. Result: {}.", i, name, rc);
                // The first failure is the one returned: results of success, RECOVERY_UNSAFE,
                // RECOVERY_FAILED give RECOVERY_UNSAFE. Later ones appear only in the log.
                if (overall == RECOVERY_SUCCESS) {
                    overall = rc;
                }
            }
        }
        log.log_fmt<Logger::Level::WARN>("RECOVERY: Completed force reset of all slots in '{}'. Overall result: {}.",
                                         name, overall);
        return overall;
    });
}

int datablock_release_zombie_readers(const char *shm_name, uint32_t slot_index, bool force) {
    return guarded("datablock_release_zombie_readers", shm_name,
                   [&] { return release_zombie_readers(shm_name, slot_index, force); });
}

int datablock_release_zombie_writer(const char *shm_name, uint32_t slot_index) {
    return guarded("datablock_release_zombie_writer", shm_name,
                   [&] { return release_zombie_writer(shm_name, slot_index); });
}

} // extern "C"
