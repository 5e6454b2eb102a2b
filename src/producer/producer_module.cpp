// The built-in module quorvane_producer: the Python classes through which a
// producer script acts on its role. Instances come only from the host (no
// constructors); the module is registered in the interpreter's table of
// built-in modules before main, so no file on disk is needed.
#include <pybind11/embed.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "inbox_handle.hpp"
#include "producer_api.hpp"

namespace py = pybind11;
using quorvane::producer::ProducerAPI;
using quorvane::producer::ProducerSpinLockPy;
using quorvane::scripting::InboxHandle;

PYBIND11_MODULE(quorvane_producer, m) {
    py::class_<InboxHandle>(m, "InboxHandle")
        .def("acquire", &InboxHandle::acquire)
        .def("send", &InboxHandle::send, py::arg("timeout_ms") = 5000)
        .def("discard", &InboxHandle::discard)
        .def("is_ready", &InboxHandle::is_ready)
        .def("close", &InboxHandle::close);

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
        .def("broadcast", &ProducerAPI::broadcast, py::arg("data"))
        .def("send", &ProducerAPI::send, py::arg("identity"), py::arg("data"))
        .def("consumers", &ProducerAPI::consumers)
        .def("update_flexzone_checksum", &ProducerAPI::update_flexzone_checksum)
        .def("notify_channel", &ProducerAPI::notify_channel, py::arg("target_channel"), py::arg("event"),
             py::arg("data") = "")
        .def("broadcast_channel", &ProducerAPI::broadcast_channel, py::arg("target_channel"), py::arg("message"),
             py::arg("data") = "")
        .def("list_channels", &ProducerAPI::list_channels)
        .def("shm_blocks", &ProducerAPI::shm_blocks, py::arg("channel") = "")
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
        .def("spinlock", &ProducerAPI::spinlock, py::arg("index"))
        .def("spinlock_count", &ProducerAPI::spinlock_count)
        .def("report_metric", &ProducerAPI::report_metric,
             "Report a custom metric (key-value pair) for broker aggregation.", py::arg("key"), py::arg("value"))
        .def("report_metrics", &ProducerAPI::report_metrics, "Report multiple custom metrics at once.", py::arg("kv"))
        .def("clear_custom_metrics", &ProducerAPI::clear_custom_metrics, "Clear all custom metrics.")
        .def("open_inbox", &ProducerAPI::open_inbox, py::arg("target_uid"))
        .def("wait_for_role", &ProducerAPI::wait_for_role, py::arg("uid"), py::arg("timeout_ms") = 5000)
        .def("stop_reason", &ProducerAPI::stop_reason,
             "Why the role stopped: 'normal', 'peer_dead', 'hub_dead', or 'critical_error'.")
        .def("ctrl_queue_dropped", &ProducerAPI::ctrl_queue_dropped,
             "Number of ctrl-send messages dropped due to queue overflow.");

    py::class_<ProducerSpinLockPy>(m, "ProducerSpinLock")
        .def("lock", &ProducerSpinLockPy::lock)
        .def("unlock", &ProducerSpinLockPy::unlock)
        .def("try_lock_for", &ProducerSpinLockPy::try_lock_for, py::arg("timeout_ms"))
        .def("is_locked_by_current_process", &ProducerSpinLockPy::is_locked_by_current_process)
        // The same Python object, so `with api.spinlock(0) as l` binds the wrapper.
        .def("__enter__", &ProducerSpinLockPy::enter, py::return_value_policy::reference)
        .def("__exit__", &ProducerSpinLockPy::exit);
}

namespace {

// Before main: every interpreter the program starts can import the module.
// Fails (ending the program) with "Can't add new modules after the
// interpreter has been initialized" or "Insufficient memory to add a new module".
const py::detail::embedded_module g_register_quorvane_producer("quorvane_producer", PyInit_quorvane_producer);

} // namespace
