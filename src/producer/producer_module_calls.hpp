#pragma once
// Every call the built-in module quorvane_producer binds, as
// "<class>.<method>", in binding order (producer_module.cpp). The module's
// test checks that the classes bind exactly these; tests that must cover
// every call (a script thread using each one after the stop) take their
// cases from here, so a new call gets its case.
#include <string_view>

namespace quorvane::producer {

inline constexpr std::string_view kProducerModuleCalls[] = {
    "InboxHandle.acquire",
    "InboxHandle.send",
    "InboxHandle.discard",
    "InboxHandle.is_ready",
    "InboxHandle.close",
    "ProducerAPI.log",
    "ProducerAPI.uid",
    "ProducerAPI.name",
    "ProducerAPI.channel",
    "ProducerAPI.log_level",
    "ProducerAPI.script_dir",
    "ProducerAPI.role_dir",
    "ProducerAPI.logs_dir",
    "ProducerAPI.run_dir",
    "ProducerAPI.stop",
    "ProducerAPI.set_critical_error",
    "ProducerAPI.critical_error",
    "ProducerAPI.flexzone",
    "ProducerAPI.broadcast",
    "ProducerAPI.send",
    "ProducerAPI.consumers",
    "ProducerAPI.update_flexzone_checksum",
    "ProducerAPI.notify_channel",
    "ProducerAPI.broadcast_channel",
    "ProducerAPI.list_channels",
    "ProducerAPI.shm_blocks",
    "ProducerAPI.script_error_count",
    "ProducerAPI.out_slots_written",
    "ProducerAPI.out_drop_count",
    "ProducerAPI.loop_overrun_count",
    "ProducerAPI.out_capacity",
    "ProducerAPI.out_policy",
    "ProducerAPI.last_cycle_work_us",
    "ProducerAPI.metrics",
    "ProducerAPI.spinlock",
    "ProducerAPI.spinlock_count",
    "ProducerAPI.report_metric",
    "ProducerAPI.report_metrics",
    "ProducerAPI.clear_custom_metrics",
    "ProducerAPI.open_inbox",
    "ProducerAPI.wait_for_role",
    "ProducerAPI.stop_reason",
    "ProducerAPI.ctrl_queue_dropped",
    "ProducerSpinLock.lock",
    "ProducerSpinLock.unlock",
    "ProducerSpinLock.try_lock_for",
    "ProducerSpinLock.is_locked_by_current_process",
    "ProducerSpinLock.__enter__",
    "ProducerSpinLock.__exit__",
};

} // namespace quorvane::producer
