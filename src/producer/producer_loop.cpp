// The production loop of ProducerScriptHost: one cycle acquires a slot from
// the output queue, lets on_produce fill it in place, commits or discards it,
// and paces itself to the configured period.
//
//   cycle: acquire (time-out) -> drain messages
//     slot:    zero -> [GIL] view + messages -> on_produce [/GIL]
//              -> commit | discard -> count -> work time -> pace (sleep)
//     no slot: [GIL] on_produce(None, ...) unless the deadline is ahead and
//              nothing arrived [/GIL] -> count drop; next cycle at once
//
// Threads: runs on loop_thread_; takes the GIL only for the Python work of a
// cycle, so acquisition, commit and the pacing sleep leave it to the inbox
// and interpreter threads. Stop flags are read once at the top of a cycle;
// the pacing sleep also ends as soon as the role stops. While the loop waits
// out its pacing sleep it is idle, not stuck: loop_pacing_ tells the control
// thread so, and the heartbeats go on.
//
// An overrun is a cycle that starts later than its deadline by more than
// the pacing slack (the sleep's own wake-up lateness is no overrun).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>

#include "producer_fork_guard.hpp"
#include "producer_script_host.hpp"
#include "scripting/python/ctypes_views.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::producer {

namespace py = pybind11;
using Level = utils::Logger::Level;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds one acquisition may wait: the configured value when set,
// else derived from the period so a paced cycle keeps its rhythm.
int acquire_timeout_ms(int32_t configured, int32_t period_ms) {
    if (configured >= 0) return configured;
    if (period_ms == 1) return 1;
    if (period_ms > 1) return period_ms / 2;
    return 50;
}

// How late a cycle may start before it counts as an overrun: a woken sleep
// comes back some tens of microseconds late, a few milliseconds on a loaded
// machine.
Clock::duration pacing_slack(Clock::duration period) {
    return std::min<Clock::duration>(std::chrono::milliseconds(5), period / 4);
}

// After an overrun (or a cycle without a slot past its deadline): the
// compensating policy keeps the schedule, the plain one restarts it.
void advance_after_overrun(Clock::time_point &deadline, Clock::time_point now, Clock::duration period,
                           LoopTimingPolicy policy) {
    if (policy == LoopTimingPolicy::Fixed_rate_with_compensation)
        deadline += period;
    else
        deadline = now + period;
}

// The GIL for one cycle's Python work, on the loop thread's own Python
// thread state: pybind11's acquire would look the state up in its tables on
// every cycle, which costs about as much again as the take itself.
class CycleGil {
public:
    explicit CycleGil(PyThreadState *state) { PyEval_RestoreThread(state); }
    ~CycleGil() { PyEval_SaveThread(); }
    CycleGil(const CycleGil &) = delete;
    CycleGil &operator=(const CycleGil &) = delete;
};

// numpy's boolean scalar ("numpy.bool_", "numpy.bool" from numpy 2 on),
// which is no subclass of Python's bool. GIL held.
bool is_numpy_bool(const py::object &value) {
    const char *name = Py_TYPE(value.ptr())->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

} // namespace

void ProducerScriptHost::run_loop_() {
    auto &log = utils::Logger::instance();
    if (!out_queue_) {
        log.log_fmt<Level::ERROR>("[prod] run_loop_: transport queue not initialized \xe2\x80\x94 aborting");
        core_.running = false;
        return;
    }
    // The pacing sleep ends on time: without this the kernel may wake the
    // thread up to its default 50 us slack late, every cycle.
    platform::set_thread_timer_slack_ns(1);
    const auto timeout = std::chrono::milliseconds(
        acquire_timeout_ms(config_.slot_acquire_timeout_ms, config_.target_period_ms));
    const Clock::duration period = std::chrono::milliseconds(config_.target_period_ms);
    const LoopTimingPolicy policy = config_.loop_timing;
    const bool paced = policy != LoopTimingPolicy::Max_rate;
    const Clock::duration slack = pacing_slack(period);
    Clock::time_point deadline = Clock::now() + period;
    // The next cycle starts at `now`: late by more than the slack, it overran.
    auto count_if_late = [&](Clock::time_point now) {
        if (now - deadline > slack) api_.loop_overruns_.fetch_add(1);
    };

    // A script error ends the role when it is configured to stop on one.
    auto loop_error = [&](const char *text, const char *what) {
        script_error_("produce loop", fmt::format("[prod] Python error in produce loop{}: {}", text, what), what);
    };

    // One Python thread state for the thread's life: a gil_scoped_acquire
    // that finds none makes a new one and deletes it again at its end (the
    // frame stack's mmap and munmap included), which cost most of a short
    // cycle. Each cycle below takes the GIL on this one (CycleGil).
    py::gil_scoped_acquire thread_state;
    PyThreadState *const py_state = PyThreadState_Get();
    py::gil_scoped_release unlocked;
    while (core_.running.load() && !core_.shutdown_requested.load() && !api_.critical_error_.load()) {
        const Clock::time_point t0 = Clock::now();
        void *slot = out_queue_->write_acquire(timeout);
        std::vector<scripting::IncomingMessage> messages = core_.drain_messages();

        if (slot) {
            // The view is never longer than the buffer the queue handed out.
            const size_t len = out_queue_->item_size();
            std::memset(slot, 0, len);
            bool commit = false;
            {
                CycleGil gil(py_state);
                try {
                    py::object view = make_out_slot_view_(slot, len);
                    py::list list = build_messages_list_(messages);
                    commit = call_on_produce_(view, fz_view_, list);
                } catch (const std::exception &e) {
                    loop_error("", e.what());
                    commit = false;
                }
            }
            // A child the script forked returned here: the slot is the
            // parent's, so nothing is committed or discarded.
            leave_if_forked_child("the production loop");
            if (commit) {
                out_queue_->write_commit();
                api_.out_written_.fetch_add(1);
            } else {
                out_queue_->write_discard();
                api_.out_drops_.fetch_add(1);
            }
            loop_iterations_.fetch_add(1);
            const Clock::time_point now = Clock::now();
            api_.last_cycle_work_us_.store(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count()));
            if (paced) {
                if (deadline > now) {
                    loop_pacing_.store(true);
                    const bool stopped = core_.sleep_until_stopped(deadline);
                    loop_pacing_.store(false);
                    if (stopped) break;
                    count_if_late(Clock::now());
                    deadline += period;
                } else {
                    count_if_late(now);
                    advance_after_overrun(deadline, now, period, policy);
                }
            }
            continue;
        }

        // No slot: the script hears of it only when it has messages, the
        // deadline passed, or the loop is not paced at all.
        if (!paced || deadline <= t0 || !messages.empty()) {
            CycleGil gil(py_state);
            try {
                py::list list = build_messages_list_(messages);
                call_on_produce_(py::none(), fz_view_, list);
            } catch (const std::exception &e) {
                loop_error(" (no slot)", e.what());
            }
            leave_if_forked_child("the production loop");
            if (paced) {
                const Clock::time_point now = Clock::now();
                if (deadline <= now) {
                    count_if_late(now);
                    advance_after_overrun(deadline, now, period, policy);
                }
            }
        }
        api_.out_drops_.fetch_add(1);
        loop_iterations_.fetch_add(1);
        // A queue may refuse at once although the time-out allows a wait (a
        // ZeroMQ writer with the drop policy and a full ring): the try costs
        // its time-out, as the block's acquisition does, instead of turning
        // the loop into a spin while no consumer takes items.
        if (timeout.count() > 0) {
            Clock::time_point retry_at = t0 + timeout;
            if (paced) retry_at = std::min(retry_at, deadline);
            if (Clock::now() < retry_at && core_.sleep_until_stopped(retry_at)) break;
        }
    }
}

bool ProducerScriptHost::call_on_produce_(const py::object &slot, const py::object &flexzone,
                                          const py::list &messages) {
    // A vector call: the four arguments go over as they are, without the
    // argument tuple a generic call builds and frees every cycle.
    PyObject *args[] = {slot.ptr(), flexzone.ptr(), messages.ptr(), api_obj_ ? api_obj_.ptr() : Py_None};
    py::object result =
        py::reinterpret_steal<py::object>(PyObject_Vectorcall(py_on_produce_.ptr(), args, std::size(args), nullptr));
    if (!result) {
        const py::error_already_set e;
        script_error_("on_produce", fmt::format("[prod] on_produce error: {}", e.what()), e.what());
        return false;
    }
    if (result.is_none()) return true;
    // Only a boolean decides (Python's or numpy's); 1 or a non-empty list is
    // a script mistake.
    if (PyBool_Check(result.ptr())) return result.ptr() == Py_True;
    if (is_numpy_bool(result)) return PyObject_IsTrue(result.ptr()) == 1;
    static const std::string kNotBool =
        "[prod] on_produce() must return bool or None \xe2\x80\x94 treating as skip";
    script_error_("on_produce return", kNotBool, "on_produce() must return bool or None", false);
    return false;
}

py::object ProducerScriptHost::make_out_slot_view_(void *data, size_t len) {
    // A slot shorter than the class (never handed out; the queue's item size
    // is checked against it at start) gets from_buffer's ValueError.
    if (slot_from_address_ && !slot_from_address_.is_none() && len >= slot_view_size_)
        return scripting::ctypes_view_at(slot_from_address_, data);
    return scripting::make_slot_view(slot_spec_, slot_type_, data, len, false);
}

} // namespace quorvane::producer
