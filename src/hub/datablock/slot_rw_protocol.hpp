#pragma once
// The six operations of the slot state protocol on one SlotRWState. The
// facades pass the block's header so its counters are kept; a null header
// keeps none (the exported C functions).
#include <cstdint>

#include "hub/data_block_header.hpp"
#include "hub/slot_rw.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

// Time-out rule of every wait of the data block: 0 = one attempt, negative =
// no limit, positive = give up once that many ms have passed since
// `start_ns`. A `start_ns` of 0 is stamped by the first call, which is made
// only after a first attempt failed: a wait that succeeds at once never reads
// the clock.
inline bool wait_expired(int timeout_ms, uint64_t &start_ns) noexcept {
    if (timeout_ms == 0) {
        return true;
    }
    if (timeout_ms < 0) {
        return false;
    }
    const uint64_t now = platform::monotonic_time_ns();
    if (start_ns == 0) {
        start_ns = now;
        return false;
    }
    return now - start_ns >= static_cast<uint64_t>(timeout_ms) * 1'000'000ULL;
}

// What a waiting writer consults between its attempts (both the lock and
// the drain phase).
class WriterWaitWatch {
public:
    // True ends the wait: the slot is given back as on a time-out.
    virtual bool stop_requested() const noexcept = 0;
    // The drain has waited `waited_ns` on readers of `rw`; may release
    // reader counts that no live process holds.
    virtual void readers_stuck(SlotRWState *rw, uint64_t waited_ns) noexcept = 0;

protected:
    ~WriterWaitWatch() = default;
};

// How a writer waits in acquire_write.
struct WriteWait {
    int timeout_ms = 0; // the rule of wait_expired, for the lock and the drain together
    // A reader time-out is counted and the wait goes on; without it the slot
    // is restored and TIMEOUT returned.
    bool wait_for_readers_forever = false;
    uint64_t start_ns = 0;            // when the caller's wait began (0: at the first failed attempt)
    bool *waited = nullptr;           // set when an attempt failed: the caller's stamps need a new clock read
    WriterWaitWatch *watch = nullptr; // can end any wait and free a drain
    int fd = -1;                      // the writer's descriptor of the segment: a holder's lock is asked through it
};

// OK or TIMEOUT: takes the slot's write lock, then waits for its readers.
SlotAcquireResult acquire_write(SlotRWState *rw, SharedMemoryHeader *header, const WriteWait &wait) noexcept;
// The same without a start stamp, a `waited` flag or a watch.
inline SlotAcquireResult acquire_write(SlotRWState *rw, SharedMemoryHeader *header, int timeout_ms,
                                       bool wait_for_readers_forever) noexcept {
    return acquire_write(rw, header, WriteWait{timeout_ms, wait_for_readers_forever});
}
// Generation + 1 and COMMITTED; with a header also commit_index and
// total_slots_written. The write lock is left to the caller.
void commit_write(SlotRWState *rw, SharedMemoryHeader *header, uint64_t slot_id) noexcept;
// Abandon: FREE, then the lock word cleared.
void release_write(SlotRWState *rw, SharedMemoryHeader *header) noexcept;

// OK or NOT_READY.
SlotAcquireResult acquire_read(SlotRWState *rw, SharedMemoryHeader *header, uint64_t *out_generation) noexcept;
bool validate_read_impl(SlotRWState *rw, SharedMemoryHeader *header, uint64_t generation) noexcept;
void release_read(SlotRWState *rw, SharedMemoryHeader *header) noexcept;

// Adds `n` to a header counter (relaxed: counters order nothing).
inline void count(uint64_t &counter, uint64_t n = 1) noexcept {
    shared_field(counter).fetch_add(n, std::memory_order_relaxed);
}

} // namespace quorvane::hub
