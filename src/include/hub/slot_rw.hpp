#pragma once
// The slot state protocol as exported C functions with unmangled names, for
// programs that work on a bare slot record or a mapped header. These keep no
// header counters: the DataBlockProducer/DataBlockConsumer facades do.
//
// Every function may be called from any thread of any process that maps the
// segment; none of them throws, and only a write-lock takeover logs.
#include <cstdint>

#include "hub/data_block_header.hpp"
#include "utils/export.hpp"

// Results of the acquire operations. LOCKED and INVALID_STATE are named for
// callers' own use; nothing here returns them.
enum SlotAcquireResult : int {
    SLOT_ACQUIRE_OK = 0,
    SLOT_ACQUIRE_TIMEOUT = 1,
    SLOT_ACQUIRE_NOT_READY = 2,
    SLOT_ACQUIRE_LOCKED = 3,
    SLOT_ACQUIRE_ERROR = 4,
    SLOT_ACQUIRE_INVALID_STATE = 5,
};

namespace quorvane::hub {

// Values of SlotRWState::slot_state.
enum class SlotState : uint8_t {
    FREE = 0,      // never written, or released without commit
    WRITING = 1,   // a writer holds the slot and may change its buffer
    COMMITTED = 2, // a published record; readers may register
    DRAINING = 3,  // a writer holds a COMMITTED slot and waits for its readers
};

} // namespace quorvane::hub

extern "C" {

// Claims the slot's write lock and waits for its readers; a reader time-out
// gives up at once and restores the slot. Null record: SLOT_ACQUIRE_ERROR.
QUORVANE_API int slot_rw_acquire_write(quorvane::hub::SlotRWState *rw_state, int timeout_ms);
// Publishes (generation + 1, COMMITTED); the write lock stays held until
// slot_rw_release_write, which also makes the slot FREE again.
QUORVANE_API void slot_rw_commit(quorvane::hub::SlotRWState *rw_state);
QUORVANE_API void slot_rw_release_write(quorvane::hub::SlotRWState *rw_state);

// Registers as reader of a COMMITTED slot and returns its generation.
QUORVANE_API int slot_rw_acquire_read(quorvane::hub::SlotRWState *rw_state, uint64_t *out_generation);
// True when the slot was not recommitted since acquisition.
QUORVANE_API bool slot_rw_validate_read(quorvane::hub::SlotRWState *rw_state, uint64_t generation);
QUORVANE_API void slot_rw_release_read(quorvane::hub::SlotRWState *rw_state);

// "OK", "TIMEOUT", "NOT_READY", "LOCKED", "ERROR", "INVALID_STATE" or "UNKNOWN".
QUORVANE_API const char *slot_acquire_result_string(int code);

// Header getters; 0 for a null header.
QUORVANE_API uint64_t slot_rw_get_total_slots_written(const quorvane::hub::SharedMemoryHeader *header);
QUORVANE_API uint64_t slot_rw_get_commit_index(const quorvane::hub::SharedMemoryHeader *header);
// The ring capacity; a stored capacity of 0 reads as 1.
QUORVANE_API uint32_t slot_rw_get_slot_count(const quorvane::hub::SharedMemoryHeader *header);

} // extern "C"
