/*
 * Implements a mutex shared between processes on top of a robust pthread mutex in shared memory.
 * It lies either at an offset in memory the caller supplies or in a small named segment this class
 * maps itself. The creator initialises it and the others only attach, so an attacher may lock it
 * only after the creator's constructor has finished. Locking works on base_ plus offset_ in both
 * cases, and a lock inherited from a dead holder passes through recover_owner_dead_ before it
 * counts as acquired. Apart from a timeout or a busy mutex, failures are thrown as runtime_error.
 */
#include "hub/data_block_mutex.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "utils/logger.hpp"

namespace quorvane::hub {

using utils::Logger;

namespace {

// The own segment holds exactly one mutex at offset 0.
constexpr uint64_t kSegmentSize = sizeof(pthread_mutex_t);
// The size is part of what processes share, so a build with another pthread_mutex_t size stops
// here instead of disagreeing at run time.
static_assert(kSegmentSize == 40, "the mutex segment format is one 40-byte pthread_mutex_t");

// Timed waits are cut into slices measured against the monotonic clock, so a
// jump of the wall clock (which the absolute deadline follows) distorts one
// slice at most.
constexpr int64_t kSliceNs = 500'000'000;
constexpr int64_t kNsPerSec = 1'000'000'000;

std::runtime_error failure(const std::string &text) { return std::runtime_error("POSIX DataBlockMutex: " + text); }

// Takes the code as an argument because pthread functions return their error and do not set errno.
std::runtime_error failure_with_errno(const std::string &what, const std::string &name, int err) {
    return failure(what + " failed for '" + name + "'. Error: " + std::to_string(err));
}

int64_t to_ns(const timespec &ts) { return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec; }

} // namespace

// With a null `base` the mutex gets its own segment and the given offset is ignored. Otherwise it
// lives in the caller's memory, which must outlive this object and is neither unmapped nor
// unlinked here.
DataBlockMutex::DataBlockMutex(std::string name, void *base, size_t offset, bool is_creator)
    : name_(std::move(name)), is_creator_(is_creator), base_(base), offset_(offset) {
    if (base_ == nullptr) {
        const std::string seg = segment_name();
        if (is_creator_) {
            segment_ = platform::shm_create(seg.c_str(), kSegmentSize, platform::kShmExclusive);
            if (segment_.addr == nullptr) {
                // A segment left by an earlier creator (or a crashed one) is replaced.
                segment_ = platform::shm_create(seg.c_str(), kSegmentSize, platform::kShmUnlinkFirst);
            }
            if (segment_.addr == nullptr) {
                // Saved at once, because building the message below may change errno.
                const int err = errno;
                throw failure("shm_create failed for '" + name_ + "'. " +
                              platform::shm_create_error_text(seg.c_str(), err));
            }
        } else {
            segment_ = platform::shm_attach(seg.c_str());
            if (segment_.addr == nullptr) {
                throw failure("shm_attach failed for '" + name_ + "'.");
            }
        }
        base_ = segment_.addr;
        offset_ = 0;
    }

    // An attacher must stop here: initialising a mutex that others may already be using is
    // undefined behaviour.
    if (!is_creator_) {
        Logger::instance().log_fmt<Logger::Level::INFO>(
            "POSIX DataBlockMutex: Mutex for '{}' attached from shared memory.", name_);
        return;
    }

    // A failed initialisation must not leave a mapped, named segment behind:
    // the destructor does not run for a constructor that throws.
    auto drop_segment = [this]() {
        // Does nothing for a mutex in the caller's memory. Only a creator gets this far, so the
        // name removed is one it created itself.
        if (segment_.addr != nullptr) {
            platform::shm_close(&segment_);
            platform::shm_unlink(segment_name().c_str());
        }
    };

    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        drop_segment();
        throw failure_with_errno("pthread_mutexattr_init", name_, rc);
    }
    // By default a pthread mutex may be used only by threads of one process, even when it lies in
    // shared memory.
    rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        drop_segment();
        throw failure_with_errno("pthread_mutexattr_setpshared", name_, rc);
    }
    // With the normal type, a thread that locks again while holding the mutex waits for itself and
    // deadlocks.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    if (rc == 0) {
        // Robustness makes the next locker get EOWNERDEAD when the holder died; without it that
        // locker would wait forever. It is set only if the type was accepted, so rc keeps the
        // first error.
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    }
    if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        drop_segment();
        throw failure("Failed to set robust mutex attributes for '" + name_ + "'. Error: " + std::to_string(rc));
    }
    rc = pthread_mutex_init(reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(base_) + offset_), &attr);
    // The attributes are needed only during the initialisation, so they are released before its
    // result is looked at.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        drop_segment();
        throw failure_with_errno("pthread_mutex_init", name_, rc);
    }
    Logger::instance().log_fmt<Logger::Level::INFO>(
        "POSIX DataBlockMutex: Mutex for '{}' created and initialized in shared memory.", name_);
}

DataBlockMutex::~DataBlockMutex() {
    if (segment_.addr != nullptr) {
        platform::shm_close(&segment_);
        // Only the creator removes the name. Processes that still have the segment mapped keep
        // using it, but nobody can attach by that name any more.
        if (is_creator_) {
            platform::shm_unlink(segment_name().c_str());
        }
    }
}

// EOWNERDEAD hands us the lock of a dead holder; the data it guarded may be
// half-updated, which is the caller's business. Marking it consistent lets
// the mutex be used normally again.
bool DataBlockMutex::recover_owner_dead_(bool blocking_lock) {
    // The flag selects only the wording of the log line; the recovery is the same.
    if (blocking_lock) {
        Logger::instance().log_fmt<Logger::Level::INFO>(
            "POSIX DataBlockMutex: Mutex for '{}' was abandoned by a dead owner. Acquired; marking consistent.",
            name_);
    } else {
        Logger::instance().log_fmt<Logger::Level::INFO>(
            "POSIX DataBlockMutex: Mutex for '{}' was abandoned. Marking consistent.", name_);
    }
    auto *m = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(base_) + offset_);
    // The calling thread already holds the mutex here. This must happen before the unlock, since a
    // robust mutex unlocked while inconsistent refuses every later lock with ENOTRECOVERABLE.
    if (pthread_mutex_consistent(m) != 0) {
        throw failure("pthread_mutex_consistent failed for '" + name_ +
                      "' \xE2\x80\x94 mutex is permanently unrecoverable.");
    }
    // Lets try_lock_for return this directly as "acquired".
    return true;
}

void DataBlockMutex::lock() {
    if (base_ == nullptr) {
        throw failure("Attempt to lock an uninitialized mutex for '" + name_ + "'.");
    }
    auto *m = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(base_) + offset_);
    const int rc = pthread_mutex_lock(m);
    if (rc == 0) {
        return;
    }
    // Not a failure: the lock is held by this thread, so lock() returns normally and the caller
    // must unlock as usual.
    if (rc == EOWNERDEAD) {
        recover_owner_dead_(true);
        return;
    }
    throw failure_with_errno("pthread_mutex_lock", name_, rc);
}

bool DataBlockMutex::try_lock_for(int timeout_ms) {
    if (base_ == nullptr) {
        throw failure("Attempt to lock an uninitialized mutex for '" + name_ + "'.");
    }
    auto *m = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(base_) + offset_);

    // Zero or a negative timeout means a single attempt without waiting, where a busy mutex gives
    // false.
    if (timeout_ms <= 0) {
        const int rc = pthread_mutex_trylock(m);
        if (rc == 0) {
            return true;
        }
        if (rc == EBUSY) {
            return false;
        }
        if (rc == EOWNERDEAD) {
            return recover_owner_dead_(false);
        }
        throw failure_with_errno("pthread_mutex_trylock", name_, rc);
    }

    timespec start{};
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        throw failure("clock_gettime(MONOTONIC) failed for '" + name_ + "'.");
    }
    // Widened before the multiplication: 2500 ms become 2,500,000,000 ns, which no longer fits in
    // 32 bits.
    const int64_t limit_ns = static_cast<int64_t>(timeout_ms) * 1'000'000;
    for (;;) {
        timespec now{};
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
            throw failure("clock_gettime(MONOTONIC) failed for '" + name_ + "'.");
        }
        const int64_t elapsed = to_ns(now) - to_ns(start);
        if (elapsed >= limit_ns) {
            return false;
        }
        // The last slice is cut to the time left. A limit of 1200 ms is waited as about 500, 500
        // and 200 ms.
        const int64_t slice = std::min(limit_ns - elapsed, kSliceNs);

        timespec deadline{};
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            throw failure("clock_gettime(REALTIME) failed for '" + name_ + "'.");
        }
        // The nanoseconds must stay below one second or the timed lock rejects the deadline. With
        // 800,000,000 on the clock and a slice of 500,000,000, the sum of 1,300,000,000 becomes
        // one more second and 300,000,000 ns.
        const int64_t nsec = deadline.tv_nsec + slice;
        deadline.tv_sec += static_cast<time_t>(nsec / kNsPerSec);
        deadline.tv_nsec = static_cast<long>(nsec % kNsPerSec);

        const int rc = pthread_mutex_timedlock(m, &deadline);
        if (rc == 0) {
            return true;
        }
        // Only this slice has run out; the monotonic check at the top of the loop decides whether
        // the whole limit has.
        if (rc == ETIMEDOUT) {
            continue;
        }
        if (rc == EOWNERDEAD) {
            return recover_owner_dead_(false);
        }
        throw failure_with_errno("pthread_mutex_timedlock", name_, rc);
    }
}

void DataBlockMutex::unlock() {
    if (base_ == nullptr) {
        throw failure("Attempt to unlock an uninitialized mutex for '" + name_ + "'.");
    }
    auto *m = reinterpret_cast<pthread_mutex_t *>(static_cast<char *>(base_) + offset_);
    const int rc = pthread_mutex_unlock(m);
    // A robust mutex reports an error when the calling thread does not hold it, so unlocking from
    // another thread ends in this exception.
    if (rc != 0) {
        throw failure_with_errno("pthread_mutex_unlock", name_, rc);
    }
}

// If lock() throws, the guard never comes into being and its destructor does not run, so nothing
// is unlocked that was not locked.
DataBlockLockGuard::DataBlockLockGuard(DataBlockMutex &mutex) : mutex_(mutex) { mutex_.lock(); }

// A destructor must not throw, and an exception from unlock() here would end the process. Destroy
// the guard on the thread that made it, and do not unlock the mutex by hand in between.
DataBlockLockGuard::~DataBlockLockGuard() { mutex_.unlock(); }

} // namespace quorvane::hub
