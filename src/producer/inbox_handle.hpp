#pragma once
// scripting::InboxHandle: a script's handle to another role's inbox, made by
// ProducerAPI::open_inbox. Python-facing methods run with the GIL held; send
// releases it for the send and the acknowledgement wait. The client allows one
// thread at a time, and two script threads may share one handle: every use of
// the client takes client_mu_, always waited for with the GIL released.
#include <cstddef>
#include <memory>
#include <mutex>

#include <pybind11/pybind11.h>

#include "hub/inbox.hpp"
#include "scripting/python/python_script_host.hpp" // QUORVANE_PYTHON_LOCAL
#include "scripting/python/schema_spec.hpp"

namespace quorvane::scripting {

struct QUORVANE_PYTHON_LOCAL InboxHandle {
    std::shared_ptr<hub::InboxClient> client_;
    SchemaSpec spec_;
    pybind11::object slot_type_; // ctypes "InboxSlot"; None after clear_inbox_cache
    size_t item_size_ = 0;
    std::unique_ptr<std::mutex> client_mu_ = std::make_unique<std::mutex>();

    // A zero-filled writable view of the next item; None when not ready.
    pybind11::object acquire();
    // The receiver's code 0-255; 255 when closed, unanswered or failed.
    int send(int timeout_ms);
    void discard();
    bool is_ready() const;
    void close();
};

} // namespace quorvane::scripting
