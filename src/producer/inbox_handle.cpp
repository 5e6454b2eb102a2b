#include "inbox_handle.hpp"

#include <chrono>

#include "scripting/python/ctypes_views.hpp"
#include "scripting/python/script_gil_release.hpp"

namespace py = pybind11;

namespace quorvane::scripting {

namespace {

// The client lock, waited for without the GIL: its holder may be in a send
// that waits seconds for an answer and takes the GIL only after letting go.
std::unique_lock<std::mutex> lock_client(std::mutex &mu) {
    std::unique_lock<std::mutex> lk(mu, std::try_to_lock);
    if (!lk.owns_lock()) {
        scripting::ScriptGilRelease nogil;
        lk.lock();
    }
    return lk;
}

} // namespace

py::object InboxHandle::acquire() {
    if (!client_ || slot_type_.is_none()) return py::none();
    std::unique_lock<std::mutex> lk = lock_client(*client_mu_);
    if (!client_->is_running()) return py::none();
    void *buf = client_->acquire();
    if (buf == nullptr) return py::none();
    return make_slot_view(spec_, slot_type_, buf, item_size_, false);
}

int InboxHandle::send(int timeout_ms) {
    if (!client_) return 255;
    scripting::ScriptGilRelease nogil;
    std::lock_guard<std::mutex> lk(*client_mu_);
    if (!client_->is_running()) return 255;
    const int code = client_->send(std::chrono::milliseconds(timeout_ms));
    // Scripts only ever see a byte: every failure reads as no answer.
    return code < 0 ? 255 : code;
}

void InboxHandle::discard() {
    if (!client_) return;
    std::unique_lock<std::mutex> lk = lock_client(*client_mu_);
    client_->abort();
}

bool InboxHandle::is_ready() const { return client_ && client_->is_running(); }

void InboxHandle::close() {
    if (!client_) return;
    std::unique_lock<std::mutex> lk = lock_client(*client_mu_);
    client_->stop();
}

} // namespace quorvane::scripting
