#pragma once
// Recovery, diagnosis and integrity checks of a data block given only by its
// shared-memory name, for operator tools, supervisors and tests. Each call
// opens the segment for diagnosis (no wait, no secret), works on the mapping
// and closes it again; nothing is kept between calls and nothing is thrown.
//
// The functions take no lock. They read a slot's state fields once and then
// overwrite them, so without `force` they refuse to touch a slot whose writer
// is alive (producer heartbeat within 5 s, else the process test) or, for a
// reset, whose readers are registered. With `force` the caller vouches that
// the holders are really gone. Whenever registered readers are dropped, the
// slot's write_generation advances by one: a reader that was still alive
// fails its validation instead of accepting a record rewritten beneath it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/export.hpp"

// Results of the cleanup, reset, release and integrity functions.
enum RecoveryResult : int {
    RECOVERY_SUCCESS = 0,     // done, or nothing was wrong
    RECOVERY_FAILED = 1,      // open failure, unreachable slot record, failed check, caught exception
    RECOVERY_UNSAFE = 2,      // refused: owner alive or readers active, and no force
    RECOVERY_NOT_STUCK = 3,   // nothing to release
    RECOVERY_INVALID_SLOT = 4 // index not below the ring capacity
};

// One slot's state record as datablock_diagnose_slot copies it.
struct SlotDiagnostic {
    uint64_t slot_id; // the slot's write_generation (the record keeps no slot id)
    uint32_t slot_index;
    uint8_t slot_state; // hub::SlotState value
    uint8_t padding0[3];
    uint64_t write_lock_pid; // 0 = not held
    uint32_t reader_count;
    uint8_t padding1[4];
    uint64_t write_generation;
    uint8_t writer_waiting;
    uint8_t is_stuck; // 1: write_lock names a writer judged dead
    uint8_t padding2[6];
    uint64_t stuck_duration_ms; // always 0: no stuck time is recorded
};

static_assert(offsetof(SlotDiagnostic, slot_index) == 8);
static_assert(offsetof(SlotDiagnostic, slot_state) == 12);
static_assert(offsetof(SlotDiagnostic, write_lock_pid) == 16);
static_assert(offsetof(SlotDiagnostic, reader_count) == 24);
static_assert(offsetof(SlotDiagnostic, write_generation) == 32);
static_assert(offsetof(SlotDiagnostic, writer_waiting) == 40);
static_assert(offsetof(SlotDiagnostic, is_stuck) == 41);
static_assert(offsetof(SlotDiagnostic, stuck_duration_ms) == 48);
static_assert(sizeof(SlotDiagnostic) == 56);

extern "C" {

// Whether the process `pid` (in the caller's PID namespace) runs: a zombie
// leader counts as dead once its whole thread group ended.
QUORVANE_API bool datablock_is_process_alive(uint64_t pid);

// Frees the heartbeat entries of consumers whose process is gone (their uid,
// name and last stamp stay). 0, or 1 when the block cannot be opened.
QUORVANE_API int datablock_cleanup_dead_consumers(const char *shm_name);

// Reads only. 0; -1 null `out`; -2 open failure or no state record;
// -3 index not below the capacity.
QUORVANE_API int datablock_diagnose_slot(const char *shm_name, uint32_t slot_index, SlotDiagnostic *out);

// Fills up to `capacity` records, one per slot in index order; a slot that
// cannot be diagnosed is skipped. 0; -1 null pointer; -2 open failure;
// -4 / -5 a runtime / other exception was caught.
QUORVANE_API int datablock_diagnose_all_slots(const char *shm_name, SlotDiagnostic *out, size_t capacity,
                                              size_t *out_count);

// Back to FREE with no lock, readers or waiting writer; write_generation stays
// unless readers were dropped. RecoveryResult 0, 1, 2 or 4.
QUORVANE_API int datablock_force_reset_slot(const char *shm_name, uint32_t slot_index, bool force);
// Every slot in turn; 0, or the first non-zero result of a slot, or 1.
QUORVANE_API int datablock_force_reset_all_slots(const char *shm_name, bool force);

// Drops the slot's registered readers. RecoveryResult 0 to 4.
QUORVANE_API int datablock_release_zombie_readers(const char *shm_name, uint32_t slot_index, bool force);
// Clears the write lock of a dead writer; a live one is never touched.
// RecoveryResult 0 to 4.
QUORVANE_API int datablock_release_zombie_writer(const char *shm_name, uint32_t slot_index);

// Format version, layout checksum, flexible zone and written slot checksums;
// with `repair` bad checksums are recomputed in place. Needs the hub module
// running in the calling process. RecoveryResult 0 or 1.
QUORVANE_API int datablock_validate_integrity(const char *shm_name, bool repair);

} // extern "C"

namespace quorvane::hub {

// One slot's diagnosis, refreshed on demand. Getters give 0 while invalid.
class QUORVANE_API SlotDiagnostics {
public:
    SlotDiagnostics(std::string shm_name, uint32_t slot_index);

    bool refresh();

    uint64_t get_slot_id() const;
    uint8_t get_slot_state() const;
    uint64_t get_write_lock_pid() const;
    uint32_t get_reader_count() const;
    bool is_stuck() const;
    uint64_t get_stuck_duration_ms() const;
    uint32_t get_slot_index() const { return slot_index_; }
    bool is_valid() const { return is_valid_; }

private:
    std::string shm_name_;
    uint32_t slot_index_;
    SlotDiagnostic diag_{};
    bool is_valid_ = false;
};

// The recovery functions for one stored slot.
class QUORVANE_API SlotRecovery {
public:
    SlotRecovery(std::string shm_name, uint32_t slot_index);

    int force_reset(bool force);
    int release_zombie_readers(bool force);
    int release_zombie_writer();

private:
    std::string shm_name_;
    uint32_t slot_index_;
};

class QUORVANE_API IntegrityValidator {
public:
    explicit IntegrityValidator(std::string shm_name);

    int validate(bool repair);

private:
    std::string shm_name_;
};

} // namespace quorvane::hub
