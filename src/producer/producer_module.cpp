// The built-in module quorvane_producer: the Python classes through which a
// producer script acts on its role. Instances come only from the host (no
// constructors); the module is registered in the interpreter's table of
// built-in modules before main, so no file on disk is needed.
//
// Every method is bound through script_call, which makes it safe from a
// script thread that outlives the stop; a call that acts for the role (the
// channel, the broker, an inbox, the data block) through role_process_only,
// which also gives a process the script forked RuntimeError for it at this
// boundary, whatever the method does. producer_module_calls.hpp lists them.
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
using quorvane::producer::script_call;
using quorvane::scripting::InboxHandle;

namespace {

void bind_inbox_handle(py::module_ &m) {
    py::class_<InboxHandle>(m, "InboxHandle")
        .def("acquire", role_process_only("InboxHandle.acquire", &InboxHandle::acquire))
        .def("send", role_process_only("InboxHandle.send", &InboxHandle::send), py::arg("timeout_ms") = 5000)
        .def("discard", role_process_only("InboxHandle.discard", &InboxHandle::discard))
        .def("is_ready", script_call(&InboxHandle::is_ready))
        .def("close", role_process_only("InboxHandle.close", &InboxHandle::close));
}

void bind_producer_api(py::module_ &m) {
    // The host owns its API object and wraps it by reference: Python never frees it.
    py::class_<ProducerAPI, std::unique_ptr<ProducerAPI, py::nodelete>>(m, "ProducerAPI")
        .def("log", script_call(&ProducerAPI::log), py::arg("level"), py::arg("msg"))
        .def("uid", script_call(&ProducerAPI::uid))
        .def("name", script_call(&ProducerAPI::name))
        .def("channel", script_call(&ProducerAPI::channel))
        .def("log_level", script_call(&ProducerAPI::log_level))
        .def("script_dir", script_call(&ProducerAPI::script_dir))
        .def("role_dir", script_call(&ProducerAPI::role_dir))
        .def("logs_dir", script_call(&ProducerAPI::logs_dir))
        .def("run_dir", script_call(&ProducerAPI::run_dir))
        .def("stop", script_call(&ProducerAPI::stop))
        .def("set_critical_error", script_call(&ProducerAPI::set_critical_error))
        .def("critical_error", script_call(&ProducerAPI::critical_error))
        .def("flexzone", script_call(&ProducerAPI::flexzone))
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
        .def("script_error_count", script_call(&ProducerAPI::script_error_count))
        .def("out_slots_written", script_call(&ProducerAPI::out_slots_written))
        .def("out_drop_count", script_call(&ProducerAPI::out_drop_count))
        .def("loop_overrun_count", script_call(&ProducerAPI::loop_overrun_count),
             "Cycles where start-to-start time exceeded target_period_ms. 0 when target_period_ms==0 (free-run) or "
             "not connected.")
        .def("out_capacity", script_call(&ProducerAPI::out_capacity),
             "Ring/send buffer slot count for the output transport queue. 0 if not connected.")
        .def("out_policy", script_call(&ProducerAPI::out_policy), "Overflow policy description (e.g. 'shm_write', 'zmq_push_drop').")
        .def("last_cycle_work_us", script_call(&ProducerAPI::last_cycle_work_us),
             "Microseconds of active work (acquire+script+commit) in the last iteration.")
        .def("metrics", script_call(&ProducerAPI::metrics),
             "Combined metrics dict: DataBlock ContextMetrics + loop_overruns + script_errors.")
        .def("spinlock", role_process_only("spinlock", &ProducerAPI::spinlock), py::arg("index"))
        .def("spinlock_count", script_call(&ProducerAPI::spinlock_count))
        .def("report_metric", script_call(&ProducerAPI::report_metric),
             "Report a custom metric (key-value pair) for broker aggregation.", py::arg("key"), py::arg("value"))
        .def("report_metrics", script_call(&ProducerAPI::report_metrics), "Report multiple custom metrics at once.", py::arg("kv"))
        .def("clear_custom_metrics", script_call(&ProducerAPI::clear_custom_metrics), "Clear all custom metrics.")
        .def("open_inbox", role_process_only("open_inbox", &ProducerAPI::open_inbox), py::arg("target_uid"))
        .def("wait_for_role", role_process_only("wait_for_role", &ProducerAPI::wait_for_role), py::arg("uid"), py::arg("timeout_ms") = 5000)
        .def("stop_reason", script_call(&ProducerAPI::stop_reason),
             "Why the role stopped: 'normal', 'peer_dead', 'hub_dead', or 'critical_error'.")
        .def("ctrl_queue_dropped", script_call(&ProducerAPI::ctrl_queue_dropped),
             "Number of ctrl-send messages dropped due to queue overflow.");
}

void bind_spinlock(py::module_ &m) {
    py::class_<ProducerSpinLockPy>(m, "ProducerSpinLock")
        .def("lock", script_call(&ProducerSpinLockPy::lock))
        .def("unlock", script_call(&ProducerSpinLockPy::unlock))
        .def("try_lock_for", script_call(&ProducerSpinLockPy::try_lock_for), py::arg("timeout_ms"))
        .def("is_locked_by_current_process", script_call(&ProducerSpinLockPy::is_locked_by_current_process))
        // The same Python object, so `with api.spinlock(0) as l` binds the wrapper.
        .def("__enter__", script_call(&ProducerSpinLockPy::enter), py::return_value_policy::reference)
        .def("__exit__", script_call(&ProducerSpinLockPy::exit));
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
