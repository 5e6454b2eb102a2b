#pragma once
// A recursive mutual-exclusion lock over one SharedSpinLockState record of a
// data block header, usable from any thread of any process that maps the
// segment. The owner is one thread of one process (pid and kernel tid);
// another thread of the owning process waits like any other process. A lock
// whose owning process has exited is taken over by the next acquirer: over a
// segment, judged by the byte lock its holder keeps (see owner_liveness.hpp);
// otherwise by the holder's pid.
//
//   free (owner_pid 0) --try_lock_for/lock--> held, depth 1 by (pid, tid)
//   held, depth n --same thread locks--> depth n+1 --unlock--> depth n
//   held, depth 1 --unlock--> free, generation + 1
//   held by a dead pid --next acquirer--> held, depth 1, generation + 1
//
// Waiting polls with the three-phase backoff: meant for short sections.
#include <cstdint>
#include <string>

#include "hub/data_block_header.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

class QUORVANE_API SharedSpinLock {
public:
    // Throws std::invalid_argument for a null state (after an ERROR line).
    // The name (cut to 255 characters) appears only in log lines.
    SharedSpinLock(SharedSpinLockState *state, std::string name);
    // Over a record of a segment: `state_offset` is the record's place in
    // the segment and `segment_fd` this process's descriptor of it, through
    // which the holder locks the record's first byte while it holds (so
    // its life can be judged in any PID namespace) and others ask that lock.
    // The file it names is noted here and checked at every use: a number
    // that names another file later is not used (the owner is then judged
    // by pid).
    SharedSpinLock(SharedSpinLockState *state, std::string name, int segment_fd, uint64_t state_offset);

    // Waits without limit; throws std::runtime_error should that ever fail.
    void lock();
    // 0: one attempt; negative: no limit. True when the calling thread holds it.
    bool try_lock_for(int timeout_ms);
    // Releases one level; throws std::runtime_error when the caller is not the owner.
    void unlock();
    bool is_locked_by_current_process() const;

    static uint64_t get_current_pid();
    static uint64_t get_current_thread_id();

private:
    // The segment descriptor while it still names what it named at
    // construction, else -1.
    int segment_fd() const noexcept;

    SharedSpinLockState *state_;
    int segment_fd_ = -1; // -1: no segment descriptor; the owner is then judged by pid
    uint64_t segment_dev_ = 0;
    uint64_t segment_ino_ = 0;
    uint64_t state_offset_ = 0;
    char name_[256];
};

// Locks on construction, unlocks on destruction (a failing unlock there ends
// the process).
class QUORVANE_API SharedSpinLockGuard {
public:
    explicit SharedSpinLockGuard(SharedSpinLock &lock);
    ~SharedSpinLockGuard();
    SharedSpinLockGuard(const SharedSpinLockGuard &) = delete;
    SharedSpinLockGuard &operator=(const SharedSpinLockGuard &) = delete;

private:
    SharedSpinLock &lock_;
};

// A guard that carries its own lock object over `state`.
class QUORVANE_API SharedSpinLockGuardOwning {
public:
    SharedSpinLockGuardOwning(SharedSpinLockState *state, std::string name);
    ~SharedSpinLockGuardOwning() = default;
    SharedSpinLockGuardOwning(const SharedSpinLockGuardOwning &) = delete;
    SharedSpinLockGuardOwning &operator=(const SharedSpinLockGuardOwning &) = delete;

private:
    SharedSpinLock lock_; // declared before guard_: built first, destroyed last
    SharedSpinLockGuard guard_;
};

} // namespace quorvane::hub
