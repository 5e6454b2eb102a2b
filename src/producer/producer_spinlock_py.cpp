#include <pybind11/pybind11.h>

#include "producer_api.hpp"
#include "scripting/python/script_gil_release.hpp"

namespace py = pybind11;

namespace quorvane::producer {

void ProducerSpinLockPy::require_connected_() const {
    if (api_ == nullptr || api_->output_block() != block_) {
        throw py::value_error("spinlock: SHM output channel not connected");
    }
}

// The first attempt keeps the GIL (the lock is usually free); a wait releases
// it, because the owner may be another Python thread that needs the GIL to
// reach its unlock. The waiting call stays on this thread, so this thread
// becomes the owner.

void ProducerSpinLockPy::lock() {
    require_connected_();
    if (lock_.try_lock_for(0)) return;
    scripting::ScriptGilRelease nogil;
    lock_.lock();
}

void ProducerSpinLockPy::unlock() {
    require_connected_();
    lock_.unlock();
}

bool ProducerSpinLockPy::try_lock_for(int timeout_ms) {
    require_connected_();
    if (lock_.try_lock_for(0)) return true;
    if (timeout_ms == 0) return false;
    scripting::ScriptGilRelease nogil;
    return lock_.try_lock_for(timeout_ms);
}

bool ProducerSpinLockPy::is_locked_by_current_process() const {
    require_connected_();
    return lock_.is_locked_by_current_process();
}

ProducerSpinLockPy &ProducerSpinLockPy::enter() {
    lock();
    return *this;
}

void ProducerSpinLockPy::exit(const py::object &, const py::object &, const py::object &) { unlock(); }

} // namespace quorvane::producer
