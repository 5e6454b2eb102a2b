// TEMPORARY: stand-ins for the loop and thread pieces built on other
// branches; removed when those are merged.
#include <chrono>
#include <cstring>
#include <thread>

#include <pybind11/embed.h>
#include <zmq.h>

#include "producer_script_host.hpp"
#include "scripting/python/ctypes_views.hpp"

namespace py = pybind11;

namespace quorvane::producer {

// Stop flags are read only at the top of a pass, so a stop takes effect after the current
// acquisition, callback and sleep have ended.
void ProducerScriptHost::run_loop_() {
    const auto period = std::chrono::milliseconds(config_.target_period_ms);
    while (core_.running && !core_.shutdown_requested && !api_.critical_error_) {
        void *slot = out_queue_->write_acquire(std::chrono::milliseconds(50));
        auto msgs = core_.drain_messages();
        bool commit = false;
        if (slot) {
            // Zeroed before the script sees it, so a field on_produce leaves unset does not carry
            // bytes of an earlier record.
            std::memset(slot, 0, out_queue_->item_size());
            // Held to the end of this block only: the commit or discard and the sleep below run
            // without the GIL.
            py::gil_scoped_acquire gil;
            try {
                py::object view = make_out_slot_view_(slot, out_queue_->item_size());
                py::list list = build_messages_list_(msgs);
                commit = call_on_produce_(view, fz_view_, list);
            } catch (py::error_already_set &) {
            }
        }
        // An acquired slot is given back exactly once; after a Python error commit is still false,
        // so it is discarded.
        if (slot) {
            if (commit) {
                out_queue_->write_commit();
                api_.out_written_++;
            } else {
                out_queue_->write_discard();
                api_.out_drops_++;
            }
        }
        loop_iterations_++;
        // The sleep comes on top of the work: with a period of 100 ms and 30 ms of work, cycles
        // start about 130 ms apart.
        std::this_thread::sleep_for(period);
    }
}

bool ProducerScriptHost::call_on_produce_(const py::object &slot, const py::object &flexzone, const py::list &messages) {
    try {
        py::object r = py_on_produce_(slot, flexzone, messages, api_obj_);
        // None commits like True; False discards the slot.
        return r.is_none() || r.cast<bool>();
    } catch (py::error_already_set &e) {
        api_.script_errors_++;
        return false;
    }
}

py::object ProducerScriptHost::make_out_slot_view_(void *data, size_t len) {
    return scripting::make_slot_view(slot_spec_, slot_type_, data, len, false);
}

void ProducerScriptHost::run_ctrl_thread_() {
    void *sock = out_producer_->peer_ctrl_socket_handle();
    uint64_t last = 0;
    // Set an hour back so the first progress seen sends a heartbeat at once.
    auto last_fire = std::chrono::steady_clock::now() - std::chrono::hours(1);
    while (core_.running && !core_.shutdown_requested) {
        // The 5 ms limit keeps the stop flags and the iteration count checked while no peer sends.
        zmq_pollitem_t item{sock, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 5) > 0) out_producer_->handle_peer_events_nowait();
        const uint64_t v = loop_iterations_.load();
        // No heartbeat goes out while the count stands still, as when on_produce hangs.
        if (v != last) {
            last = v;
            auto now = std::chrono::steady_clock::now();
            if (now - last_fire >= std::chrono::milliseconds(1000)) {
                last_fire = now;
                messenger_.enqueue_heartbeat(config_.channel, nlohmann::json::object());
            }
        }
    }
}

void ProducerScriptHost::run_inbox_thread_() {
    while (core_.running && !core_.shutdown_requested) {
        // The time-out bounds how long stop_role waits to join this thread.
        const hub::InboxItem *item = inbox_queue_->recv_one(std::chrono::milliseconds(100));
        if (item) inbox_queue_->send_ack(0);
    }
}

py::object ProducerScriptHost::make_inbox_slot_view_(const void *, size_t) { return py::none(); }

} // namespace quorvane::producer

