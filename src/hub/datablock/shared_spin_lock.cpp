#include "hub/shared_spin_lock.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hub/datablock/owner_liveness.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"
#include "utils/three_phase_backoff.hpp"

namespace quorvane::hub {

using utils::Logger;

SharedSpinLock::SharedSpinLock(SharedSpinLockState *state, std::string name) : state_(state) {
    const size_t n = std::min(name.size(), sizeof(name_) - 1);
    std::memcpy(name_, name.data(), n);
    name_[n] = '\0';
    if (state_ == nullptr) {
        Logger::instance().log_fmt<Logger::Level::ERROR>(
            "SharedSpinLock '{}': Initialized with a null SharedSpinLockState.", name_);
        throw std::invalid_argument("SharedSpinLockState cannot be null.");
    }
}

SharedSpinLock::SharedSpinLock(SharedSpinLockState *state, std::string name, int segment_fd, uint64_t state_offset)
    : SharedSpinLock(state, std::move(name)) {
    platform::FileIdentity id;
    if (platform::file_identity(segment_fd, id)) {
        segment_fd_ = segment_fd;
        segment_dev_ = id.dev;
        segment_ino_ = id.ino;
    }
    state_offset_ = state_offset;
}

int SharedSpinLock::segment_fd() const noexcept {
    // A lock taken, asked or given back through a number that names another
    // file now would judge, or release, a lock on that file.
    return platform::descriptor_names(segment_fd_, platform::FileIdentity{segment_dev_, segment_ino_}) ? segment_fd_
                                                                                                       : -1;
}

namespace {

// Just made the owner (depth 1): the byte lock first, then the word that
// names it, so a judge that sees our pid in the word finds the lock held
// while we live. Without a descriptor, or refused, the word says none.
void name_owner_lock(SharedSpinLockState *state, int fd, uint64_t offset, uint64_t pid) noexcept {
    const bool locked = take_owner_lock(fd, offset);
    shared_field(state->owner_lock).store(locked ? static_cast<uint32_t>(pid) : 0U, std::memory_order_release);
}

// The final release: the word cleared before the lock is given back.
void drop_owner_lock(SharedSpinLockState *state, int fd, uint64_t offset) noexcept {
    if (load_shared(state->owner_lock, std::memory_order_relaxed) != 0) {
        shared_field(state->owner_lock).store(0, std::memory_order_seq_cst);
        give_owner_lock(fd, offset);
    }
}

} // namespace

uint64_t SharedSpinLock::get_current_pid() { return platform::get_pid(); }

uint64_t SharedSpinLock::get_current_thread_id() { return platform::get_native_thread_id(); }

void SharedSpinLock::lock() {
    if (!try_lock_for(-1)) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("SharedSpinLock '{}': Indefinite lock failed unexpectedly.",
                                                         name_);
        throw std::runtime_error("Indefinite lock failed.");
    }
}

// Ownership is claimed only by the compare-and-swap on owner_pid; owner_tid and
// recursion_count are written by the owner alone, after that swap.
bool SharedSpinLock::try_lock_for(int timeout_ms) {
    const uint64_t pid = get_current_pid();
    const uint64_t tid = get_current_thread_id();
    auto owner_pid = shared_field(state_->owner_pid);
    auto owner_tid = shared_field(state_->owner_tid);
    auto depth = shared_field(state_->recursion_count);

    // Only this thread can have stored its own (pid, tid), so the test is stable.
    if (owner_pid.load(std::memory_order_acquire) == pid && owner_tid.load(std::memory_order_relaxed) == tid) {
        depth.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    const uint64_t start = platform::monotonic_time_ns();
    const utils::ThreePhaseBackoff backoff;
    for (uint64_t attempt = 0;; ++attempt) {
        uint64_t observed = 0;
        if (owner_pid.compare_exchange_strong(observed, pid, std::memory_order_acquire,
                                              std::memory_order_acquire)) {
            owner_tid.store(tid, std::memory_order_relaxed);
            depth.store(1, std::memory_order_relaxed);
            name_owner_lock(state_, segment_fd(), state_offset_, pid);
            return true;
        }
        if (observed != 0 && !spin_lock_owner_alive(segment_fd(), state_, state_offset_, observed) &&
            owner_pid.compare_exchange_strong(observed, pid, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            Logger::instance().log_fmt<Logger::Level::WARN>("SharedSpinLock '{}': Reclaimed zombie lock from dead PID {}.",
                                                            name_, observed);
            owner_tid.store(tid, std::memory_order_relaxed);
            depth.store(1, std::memory_order_relaxed);
            shared_field(state_->generation).fetch_add(1, std::memory_order_relaxed);
            name_owner_lock(state_, segment_fd(), state_offset_, pid);
            return true;
        }
        if (timeout_ms == 0) return false;
        if (timeout_ms > 0 && platform::elapsed_time_ns(start) / 1000000ULL >= static_cast<uint64_t>(timeout_ms)) {
            return false;
        }
        backoff(attempt);
    }
}

void SharedSpinLock::unlock() {
    const uint64_t pid = get_current_pid();
    const uint64_t tid = get_current_thread_id();
    auto owner_pid = shared_field(state_->owner_pid);
    auto owner_tid = shared_field(state_->owner_tid);
    const uint64_t current_pid = owner_pid.load(std::memory_order_acquire);
    const uint64_t current_tid = owner_tid.load(std::memory_order_relaxed);
    if (current_pid != pid || current_tid != tid) {
        Logger::instance().log_fmt<Logger::Level::ERROR>(
            "SharedSpinLock '{}': Attempted to unlock by non-owner. Current owner PID:TID {}:{}, Caller PID:TID "
            "{}:{}.",
            name_, current_pid, current_tid, pid, tid);
        throw std::runtime_error("Attempted to unlock by non-owner.");
    }
    auto depth = shared_field(state_->recursion_count);
    if (depth.load(std::memory_order_relaxed) > 1) {
        depth.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    depth.store(0, std::memory_order_relaxed);
    drop_owner_lock(state_, segment_fd(), state_offset_);
    shared_field(state_->generation).fetch_add(1, std::memory_order_relaxed);
    owner_tid.store(0, std::memory_order_relaxed);
    // Release: the next owner's acquiring swap sees everything done under the lock.
    owner_pid.store(0, std::memory_order_release);
}

bool SharedSpinLock::is_locked_by_current_process() const {
    return load_shared(state_->owner_pid) == get_current_pid() &&
           load_shared(state_->owner_tid, std::memory_order_relaxed) == get_current_thread_id();
}

SharedSpinLockGuard::SharedSpinLockGuard(SharedSpinLock &lock) : lock_(lock) { lock_.lock(); }

// noexcept destructor: an unlock failure here terminates the process.
SharedSpinLockGuard::~SharedSpinLockGuard() { lock_.unlock(); }

SharedSpinLockGuardOwning::SharedSpinLockGuardOwning(SharedSpinLockState *state, std::string name)
    : lock_(state, std::move(name)), guard_(lock_) {}

} // namespace quorvane::hub
