// The control and inbox threads of ProducerScriptHost.
//
// Control thread: drives the producer endpoint in embedded mode. Each poll
// pass (5 ms) pumps the control socket when it is readable (consumer
// messages, HELLO/BYE, the peer-dead check), then sends whatever the
// endpoint queued for consumers, so a send from the script leaves within one
// pass even when no consumer writes; a heartbeat with the metrics document
// leaves at most once per interval, and only while the production loop
// makes progress, waits out its pacing sleep or waits in the data block for
// a reader to release a record. It never takes the GIL.
//
// Inbox thread: one item at a time from the role's inbox to on_inbox (with
// the GIL), then the one-byte answer (without it).
#include <chrono>
#include <exception>
#include <string>

#include <Python.h>

#include "hub/data_block_producer.hpp"
#include "producer_script_host.hpp"
#include "scripting/python/zmq_poll_loop.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::producer {

namespace py = pybind11;
using Level = utils::Logger::Level;

namespace {

constexpr int kCtrlPollIntervalMs = 5;
constexpr int64_t kDefaultHeartbeatIntervalMs = 2000;
constexpr int64_t kOwnershipCheckIntervalMs = 500;
constexpr int64_t kConsumerHealthIntervalMs = 1000;
constexpr auto kInboxRecvTimeout = std::chrono::milliseconds(100);

// Answers to the sending role.
constexpr uint8_t kInboxAckHandled = 0;
constexpr uint8_t kInboxAckFailed = 3;

// A numpy inbox view shows the queue's buffer, which the next item overwrites
// and the role's stop frees: a script that kept it gets an error instead. A
// view still exported by an object the script made stays as it is. GIL held.
void release_buffer_view(const py::object &view) {
    if (!view || !py::isinstance<py::memoryview>(view)) return;
    PyObject *r = PyObject_CallMethod(view.ptr(), "release", nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

// The sender id as text; a null handle when it is not UTF-8. GIL held.
py::object sender_text(const std::string &id) {
    PyObject *text = PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "strict");
    if (!text) {
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(text);
}

} // namespace

// A second process of the role registers the channel anew and creates its
// segment under the same name: this process's records then reach nobody. It
// stops instead of writing on unseen.
bool ProducerScriptHost::stop_if_taken_over_() {
    hub::DataBlockProducer *block = out_producer_ ? out_producer_->shm() : nullptr;
    if (block == nullptr || block->segment_name_is_own()) return false;
    if (!core_.shutdown_requested.exchange(true)) {
        utils::log_escaped<Level::ERROR>(
            "[prod] Channel '{}' was taken over: its shared memory '{}' was replaced or removed by another process; "
            "stopping",
            config_.channel, block->name());
    }
    return true;
}

void ProducerScriptHost::run_ctrl_thread_() {
    scripting::ZmqPollLoop loop;
    loop.core = &core_;
    loop.name = "prod:" + config_.uid;
    loop.poll_interval_ms = kCtrlPollIntervalMs;
    hub::Producer *producer = out_producer_ ? &*out_producer_ : nullptr;
    if (producer) {
        loop.entries.push_back({producer->peer_ctrl_socket_handle(), [producer] {
                                    producer->handle_peer_events_nowait();
                                }});
        // The pump above sends the queue only when a consumer message came.
        loop.after_pass = [producer] { producer->flush_peer_sends_nowait(); };
    }
    // A loop waiting out its pacing sleep is idle, not stuck: each pass
    // then counts as progress, so a long period keeps its heartbeats. So is
    // a loop whose acquisition waits in the data block for a reader to let
    // go of a record (a reader in a debugger or stopped): the block counts
    // that wait's checks. Only a cycle that never ends (a callback that does
    // not return) stops them.
    const hub::DataBlockProducer *out_block = producer ? producer->shm() : nullptr;
    loop.progress = [this, out_block, idle_passes = uint64_t{0}]() mutable {
        if (loop_pacing_.load()) ++idle_passes;
        const uint64_t reader_waits = out_block ? out_block->reader_wait_passes() : 0;
        return loop_iterations_.load() + idle_passes + reader_waits;
    };
    const int64_t interval =
        config_.heartbeat_interval_ms < 1 ? kDefaultHeartbeatIntervalMs : config_.heartbeat_interval_ms;
    loop.tasks.push_back({[this] { messenger_.enqueue_heartbeat(config_.channel, api_.snapshot_metrics_json()); },
                          interval});
    if (hub::DataBlockProducer *block = producer ? producer->shm() : nullptr) {
        loop.tasks.push_back({[this] { stop_if_taken_over_(); }, kOwnershipCheckIntervalMs});
        // Readers that died give their heartbeat entries back to new ones.
        loop.tasks.push_back({[block] { block->check_consumer_health(); }, kConsumerHealthIntervalMs});
    }
    loop.run();
}

void ProducerScriptHost::run_inbox_thread_() {
    // One Python thread state for the thread's life, as in the production
    // loop: each item's acquire below reuses it instead of making and
    // deleting one.
    py::gil_scoped_acquire thread_state;
    py::gil_scoped_release unlocked;
    while (core_.running.load() && !core_.shutdown_requested.load() && !api_.critical_error_.load()) {
        if (!inbox_queue_) return;
        const hub::InboxItem *item = inbox_queue_->recv_one(kInboxRecvTimeout);
        if (!item) continue;
        uint8_t code = kInboxAckHandled;
        into_script_("the inbox thread", [&] { code = on_inbox_item_(*item); });
        inbox_queue_->send_ack(code);
    }
}

uint8_t ProducerScriptHost::on_inbox_item_(const hub::InboxItem &item) {
    py::gil_scoped_acquire gil;
    if (!py_on_inbox_ || py_on_inbox_.is_none()) return kInboxAckHandled;
    // The uid the sending role claims (its routing id): a label nothing
    // verifies, fit for answering and counting only.
    const py::object sender = sender_text(item.sender_id);
    if (!sender) {
        // The sender's fault, not the script's: any process that reaches the
        // endpoint picks its id, so it neither counts as a script error nor
        // stops the role.
        utils::Logger::instance().log_fmt<Level::WARN>("[prod] inbox item refused: sender id {} is not UTF-8",
                                                       format_tools::bytes_to_hex(item.sender_id));
        return kInboxAckFailed;
    }
    uint8_t code = kInboxAckHandled;
    py::object view;
    try {
        view = make_inbox_slot_view_(item.data, inbox_queue_->item_size());
        py_on_inbox_(view, sender, api_obj_ ? api_obj_ : py::none());
    } catch (py::error_already_set &e) {
        script_error_("on_inbox", fmt::format("[prod] on_inbox raised: {}", e.what()), e.what());
        code = kInboxAckFailed;
    } catch (const std::exception &e) {
        script_error_("on_inbox", fmt::format("[prod] on_inbox exception: {}", e.what()), e.what(), false);
        code = kInboxAckFailed;
    }
    release_buffer_view(view);
    return code;
}

py::object ProducerScriptHost::make_inbox_slot_view_(const void *data, size_t len) {
    py::memoryview mem = py::memoryview::from_memory(data, static_cast<py::ssize_t>(len));
    if (inbox_spec_.expose_as == scripting::SchemaSpec::ExposeAs::NumpyArray) return mem;
    // A copy the script may keep after it returns.
    return inbox_type_.attr("from_buffer_copy")(mem);
}

} // namespace quorvane::producer
