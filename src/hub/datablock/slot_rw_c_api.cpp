// Exported C entry points of the slot protocol. They pass no header, so no
// counter is kept, a lock holder's liveness is the bare process test, and a
// reader time-out gives the slot back instead of waiting on.
#include "hub/slot_rw.hpp"

#include "hub/datablock/slot_rw_protocol.hpp"

using quorvane::hub::SharedMemoryHeader;
using quorvane::hub::SlotRWState;

extern "C" {

int slot_rw_acquire_write(SlotRWState *rw_state, int timeout_ms) {
    if (rw_state == nullptr) {
        return SLOT_ACQUIRE_ERROR;
    }
    // One limit covers both the lock and the drain: with 50 ms, a lock won 30 ms after the first
    // failed attempt leaves 20 ms for readers to go.
    return quorvane::hub::acquire_write(rw_state, nullptr, timeout_ms, false);
}

void slot_rw_commit(SlotRWState *rw_state) {
    if (rw_state != nullptr) {
        // Without a header the slot id is never read, so 0 serves. The write lock stays held.
        quorvane::hub::commit_write(rw_state, nullptr, 0);
    }
}

// Stores FREE before clearing the lock, which also withdraws a record already committed.
void slot_rw_release_write(SlotRWState *rw_state) {
    if (rw_state != nullptr) {
        quorvane::hub::release_write(rw_state, nullptr);
    }
}

// OK leaves the caller counted in reader_count, which holds off writers until
// slot_rw_release_read; on NOT_READY no count is kept and out_generation is untouched.
int slot_rw_acquire_read(SlotRWState *rw_state, uint64_t *out_generation) {
    if (rw_state == nullptr || out_generation == nullptr) {
        return SLOT_ACQUIRE_ERROR;
    }
    return quorvane::hub::acquire_read(rw_state, nullptr, out_generation);
}

// False once a commit has followed the acquire: a reader given generation 7 fails when the slot
// reaches 8. The reader stays counted either way.
bool slot_rw_validate_read(SlotRWState *rw_state, uint64_t generation) {
    if (rw_state == nullptr) {
        return false;
    }
    return quorvane::hub::validate_read_impl(rw_state, nullptr, generation);
}

void slot_rw_release_read(SlotRWState *rw_state) {
    if (rw_state != nullptr) {
        quorvane::hub::release_read(rw_state, nullptr);
    }
}

// The strings are literals, so the caller must not free them, and an unlisted code still gives a
// non-null result.
const char *slot_acquire_result_string(int code) {
    switch (code) {
    case SLOT_ACQUIRE_OK:
        return "OK";
    case SLOT_ACQUIRE_TIMEOUT:
        return "TIMEOUT";
    case SLOT_ACQUIRE_NOT_READY:
        return "NOT_READY";
    case SLOT_ACQUIRE_LOCKED:
        return "LOCKED";
    case SLOT_ACQUIRE_ERROR:
        return "ERROR";
    case SLOT_ACQUIRE_INVALID_STATE:
        return "INVALID_STATE";
    default:
        return "UNKNOWN";
    }
}

uint64_t slot_rw_get_total_slots_written(const SharedMemoryHeader *header) {
    return header == nullptr ? 0 : quorvane::hub::load_shared(header->total_slots_written);
}

uint64_t slot_rw_get_commit_index(const SharedMemoryHeader *header) {
    return header == nullptr ? 0 : quorvane::hub::load_shared(header->commit_index);
}

// A stored capacity of 0 is reported as 1, so 0 comes back only for a null header.
uint32_t slot_rw_get_slot_count(const SharedMemoryHeader *header) {
    if (header == nullptr) {
        return 0;
    }
    const uint32_t capacity = header->ring_buffer_capacity;
    return capacity == 0 ? 1 : capacity;
}

} // extern "C"
