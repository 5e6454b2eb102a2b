#pragma once
// hub::DataBlockMutex: a robust, process-shared pthread mutex for management
// work on a data block that must exclude other processes with a kernel lock.
//
// The mutex lives either in memory the caller already shares (base + offset)
// or, when base is null, in a 40-byte segment of its own named
// "<name>_DataBlockManagementMutex". The creator makes the segment and
// initialises the mutex; attachers map it as the creator left it.
//
// A holder that dies leaves the mutex to the next locker, which gets
// EOWNERDEAD, logs one INFO line and marks the mutex consistent.
//
// Every failure throws std::runtime_error ("POSIX DataBlockMutex: ..."); a
// time-out of try_lock_for is the only failure reported as false.
// Threads: any thread of any process mapping the mutex may lock it; the
// object itself must not be shared between threads while it is built or
// destroyed.
#include <cstddef>
#include <string>

#include "utils/export.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

class QUORVANE_API DataBlockMutex {
public:
    static constexpr const char *kSegmentSuffix = "_DataBlockManagementMutex";

    // base == nullptr: use (creator: create; else attach) the own segment.
    DataBlockMutex(std::string name, void *base, size_t offset, bool is_creator);
    // Closes the own segment; the creator also unlinks its name. The mutex
    // itself is never destroyed: other processes may still map it.
    ~DataBlockMutex();
    DataBlockMutex(const DataBlockMutex &) = delete;
    DataBlockMutex &operator=(const DataBlockMutex &) = delete;

    // Blocks until held; takes over a mutex abandoned by a dead owner.
    void lock();
    // timeout_ms <= 0: a single attempt; positive: waits up to that long.
    bool try_lock_for(int timeout_ms);
    void unlock();

    const std::string &name() const noexcept { return name_; }
    // "<name>_DataBlockManagementMutex".
    std::string segment_name() const { return name_ + kSegmentSuffix; }

private:
    bool recover_owner_dead_(bool blocking_lock);

    std::string name_;
    bool is_creator_ = false;
    void *base_ = nullptr;
    size_t offset_ = 0;
    platform::ShmHandle segment_{};
};

// Holds a DataBlockMutex for its own scope.
class QUORVANE_API DataBlockLockGuard {
public:
    explicit DataBlockLockGuard(DataBlockMutex &mutex);
    // An unlock failure here ends the process (the destructor is noexcept).
    ~DataBlockLockGuard();
    DataBlockLockGuard(const DataBlockLockGuard &) = delete;
    DataBlockLockGuard &operator=(const DataBlockLockGuard &) = delete;

private:
    DataBlockMutex &mutex_;
};

} // namespace quorvane::hub
