// The built-in module quorvane_producer: the Python classes through which a
// producer script acts on its role. Instances come only from the host (no
// constructors); the module is registered in the interpreter's table of
// built-in modules before main, so no file on disk is needed.
//
// A call that acts for the role (the channel, the broker, an inbox, the data
// block) is bound through role_process_only: a process the script forked
// gets RuntimeError for it at this boundary, whatever the method does.
#include <pybind11/embed.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "inbox_handle.hpp"
#include "producer_api.hpp"
#include "producer_fork_guard.hpp"

namespace py = pybind11;
using quorvane::producer::ProducerAPI;
using quorvane::producer::ProducerSpinLockPy;
using quorvane::producer::role_process_only;
using quorvane::scripting::InboxHandle;

namespace {

void bind_inbox_handle(py::module_ &m) {
    py::class_<InboxHandle>(m, "InboxHandle")
        .def("acquire", role_process_only("InboxHandle.acquire", &InboxHandle::acquire))
        .def("send", role_process_only("InboxHandle.send", &InboxHandle::send), py::arg("timeout_ms") = 5000)
        .def("discard", role_process_only("InboxHandle.discard", &InboxHandle::discard))
        .def("is_ready", &InboxHandle::is_ready)
        .def("close", role_process_only("InboxHandle.close", &InboxHandle::close));
}

void bind_producer_api(py::module_ &m) {
    // The host owns its API object and wraps it by reference: Python never frees it.
    py::class_<ProducerAPI, std::unique_ptr<ProducerAPI, py::nodelete>>(m, "ProducerAPI")
        .def("log", &ProducerAPI::log, py::arg("level"), py::arg("msg"))
        .def("uid", &ProducerAPI::uid)
        .def("name", &ProducerAPI::name)
        .def("channel", &ProducerAPI::channel)
        .def("log_level", &ProducerAPI::log_level)
        .def("script_dir", &ProducerAPI::script_dir)
        .def("role_dir", &ProducerAPI::role_dir)
        .def("logs_dir", &ProducerAPI::logs_dir)
        .def("run_dir", &ProducerAPI::run_dir)
        .def("stop", &ProducerAPI::stop)
        .def("set_critical_error", &ProducerAPI::set_critical_error)
        .def("critical_error", &ProducerAPI::critical_error)
        .def("flexzone", &ProducerAPI::flexzone)
        .def("broadcast", role_process_only("broadcast", &ProducerAPI::broadcast), py::arg("data"))
        .def("send", role_process_only("send", &ProducerAPI::send), py::arg("identity"), py::arg("data"))
        .def("consumers", role_process_only("consumers", &ProducerAPI::consumers))
        .def("update_flexzone_checksum", role_process_only("update_flexzone_checksum", &ProducerAPI::update_flexzone_checksum))
        .def("notify_channel", role_process_only("notify_channel", &ProducerAPI::notify_channel), py::arg("target_channel"), py::arg("event"),
             py::arg("data") = "")
        .def("broadcast_channel", role_process_only("broadcast_channel", &ProducerAPI::broadcast_channel), py::arg("target_channel"), py::arg("message"),
             py::arg("data") = "")
        .def("list_channels", role_process_only("list_channels", &ProducerAPI::list_channels))
        .def("shm_blocks", role_process_only("shm_blocks", &ProducerAPI::shm_blocks), py::arg("channel") = "")
        .def("script_error_count", &ProducerAPI::script_error_count)
        .def("out_slots_written", &ProducerAPI::out_slots_written)
        .def("out_drop_count", &ProducerAPI::out_drop_count)
        .def("loop_overrun_count", &ProducerAPI::loop_overrun_count,
             "Cycles where start-to-start time exceeded target_period_ms. 0 when target_period_ms==0 (free-run) or "
             "not connected.")
        .def("out_capacity", &ProducerAPI::out_capacity,
             "Ring/send buffer slot count for the output transport queue. 0 if not connected.")
        .def("out_policy", &ProducerAPI::out_policy, "Overflow policy description (e.g. 'shm_write', 'zmq_push_drop').")
        .def("last_cycle_work_us", &ProducerAPI::last_cycle_work_us,
             "Microseconds of active work (acquire+script+commit) in the last iteration.")
        .def("metrics", &ProducerAPI::metrics,
             "Combined metrics dict: DataBlock ContextMetrics + loop_overruns + script_errors.")
        .def("spinlock", role_process_only("spinlock", &ProducerAPI::spinlock), py::arg("index"))
        .def("spinlock_count", &ProducerAPI::spinlock_count)
        .def("report_metric", &ProducerAPI::report_metric,
             "Report a custom metric (key-value pair) for broker aggregation.", py::arg("key"), py::arg("value"))
        .def("report_metrics", &ProducerAPI::report_metrics, "Report multiple custom metrics at once.", py::arg("kv"))
        .def("clear_custom_metrics", &ProducerAPI::clear_custom_metrics, "Clear all custom metrics.")
        .def("open_inbox", role_process_only("open_inbox", &ProducerAPI::open_inbox), py::arg("target_uid"))
        .def("wait_for_role", role_process_only("wait_for_role", &ProducerAPI::wait_for_role), py::arg("uid"), py::arg("timeout_ms") = 5000)
        .def("stop_reason", &ProducerAPI::stop_reason,
             "Why the role stopped: 'normal', 'peer_dead', 'hub_dead', or 'critical_error'.")
        .def("ctrl_queue_dropped", &ProducerAPI::ctrl_queue_dropped,
             "Number of ctrl-send messages dropped due to queue overflow.");
}

void bind_spinlock(py::module_ &m) {
    py::class_<ProducerSpinLockPy>(m, "ProducerSpinLock")
        .def("lock", &ProducerSpinLockPy::lock)
        .def("unlock", &ProducerSpinLockPy::unlock)
        .def("try_lock_for", &ProducerSpinLockPy::try_lock_for, py::arg("timeout_ms"))
        .def("is_locked_by_current_process", &ProducerSpinLockPy::is_locked_by_current_process)
        // The same Python object, so `with api.spinlock(0) as l` binds the wrapper.
        .def("__enter__", &ProducerSpinLockPy::enter, py::return_value_policy::reference)
        .def("__exit__", &ProducerSpinLockPy::exit);
}

} // namespace

PYBIND11_MODULE(quorvane_producer, m) {
    bind_inbox_handle(m);
    bind_producer_api(m);
    bind_spinlock(m);
}

namespace {

// Before main: every interpreter the program starts can import the module.
// Fails (ending the program) with "Can't add new modules after the
// interpreter has been initialized" or "Insufficient memory to add a new module".
const py::detail::embedded_module g_register_quorvane_producer("quorvane_producer", PyInit_quorvane_producer);

} // namespace
