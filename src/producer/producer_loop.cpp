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
// thread so, and the heartbeats go on. The same holds for an acquisition
// that waits for a reader to release a record: the data block counts that
// wait (DataBlockProducer::reader_wait_passes) for the control thread.
//
// An overrun is a cycle that starts later than its deadline by more than
// the pacing slack (the sleep's own wake-up lateness is no overrun).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>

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

// One run of the loop on loop_thread_: its schedule and its cycles. The
// fields other than deadline_ are fixed at the start; all are the loop
// thread's own.
class ProducerScriptHost::ProductionLoop {
public:
    explicit ProductionLoop(ProducerScriptHost &host);
    // Cycles until a stop flag is seen; `py_state` is the thread's Python
    // thread state, on which each cycle takes the GIL.
    void run(PyThreadState *py_state);

private:
    using Messages = std::vector<scripting::IncomingMessage>;

    bool may_run() const;
    // A cycle that got a slot; false when the role stopped in its pacing sleep.
    bool slot_cycle(void *slot, Messages &messages, Clock::time_point t0);
    // A cycle without a slot; false when the role stopped in its wait.
    bool empty_cycle(Messages &messages, Clock::time_point t0);
    // on_produce over the zeroed slot; true = commit.
    bool fill_slot(void *slot, Messages &messages);
    void produce_without_slot(Messages &messages);
    void finish_slot(bool commit);
    // Sleeps to the deadline, or counts the overrun; false when the role stopped.
    bool pace(Clock::time_point now);
    // The next cycle starts at `now`: late by more than the slack, it overran.
    void count_if_late(Clock::time_point now);
    void overran(Clock::time_point now);
    // A refused acquisition waits out its time-out; true when the role stopped.
    bool wait_to_retry(Clock::time_point t0);
    // A script error ends the role when it is configured to stop on one.
    void loop_error(const char *text, const char *what);

    ProducerScriptHost &host_;
    PyThreadState *py_state_ = nullptr;
    const std::chrono::milliseconds timeout_;
    const Clock::duration period_;
    const LoopTimingPolicy policy_;
    const bool paced_;
    const Clock::duration slack_;
    Clock::time_point deadline_;
};

ProducerScriptHost::ProductionLoop::ProductionLoop(ProducerScriptHost &host)
    : host_(host),
      timeout_(acquire_timeout_ms(host.config_.slot_acquire_timeout_ms, host.config_.target_period_ms)),
      period_(std::chrono::milliseconds(host.config_.target_period_ms)),
      policy_(host.config_.loop_timing),
      paced_(policy_ != LoopTimingPolicy::Max_rate),
      slack_(pacing_slack(period_)),
      deadline_(Clock::now() + period_) {}

void ProducerScriptHost::run_loop_() {
    if (!out_queue_) {
        utils::Logger::instance().log_fmt<Level::ERROR>(
            "[prod] run_loop_: transport queue not initialized \xe2\x80\x94 aborting");
        core_.running = false;
        return;
    }
    // The pacing sleep ends on time: without this the kernel may wake the
    // thread up to its default 50 us slack late, every cycle.
    platform::set_thread_timer_slack_ns(1);
    ProductionLoop loop(*this);
    // One Python thread state for the thread's life: a gil_scoped_acquire
    // that finds none makes a new one and deletes it again at its end (the
    // frame stack's mmap and munmap included), which cost most of a short
    // cycle. Each cycle takes the GIL on this one (CycleGil).
    py::gil_scoped_acquire thread_state;
    PyThreadState *const py_state = PyThreadState_Get();
    py::gil_scoped_release unlocked;
    loop.run(py_state);
}

void ProducerScriptHost::ProductionLoop::run(PyThreadState *py_state) {
    py_state_ = py_state;
    while (may_run()) {
        const Clock::time_point t0 = Clock::now();
        void *slot = host_.out_queue_->write_acquire(timeout_);
        Messages messages = host_.core_.drain_messages();
        const bool go_on = slot ? slot_cycle(slot, messages, t0) : empty_cycle(messages, t0);
        if (!go_on) return;
    }
}

bool ProducerScriptHost::ProductionLoop::may_run() const {
    return host_.core_.running.load() && !host_.core_.shutdown_requested.load() &&
           !host_.api_.critical_error_.load();
}

bool ProducerScriptHost::ProductionLoop::slot_cycle(void *slot, Messages &messages, Clock::time_point t0) {
    finish_slot(fill_slot(slot, messages));
    host_.loop_iterations_.fetch_add(1);
    const Clock::time_point now = Clock::now();
    host_.api_.last_cycle_work_us_.store(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count()));
    return !paced_ || pace(now);
}

bool ProducerScriptHost::ProductionLoop::empty_cycle(Messages &messages, Clock::time_point t0) {
    // The script hears of it only when it has messages, the deadline
    // passed, or the loop is not paced at all.
    if (!paced_ || deadline_ <= t0 || !messages.empty()) {
        produce_without_slot(messages);
        if (paced_) {
            const Clock::time_point now = Clock::now();
            if (deadline_ <= now) overran(now);
        }
    }
    host_.api_.out_drops_.fetch_add(1);
    host_.loop_iterations_.fetch_add(1);
    return !wait_to_retry(t0);
}

bool ProducerScriptHost::ProductionLoop::fill_slot(void *slot, Messages &messages) {
    // The view is never longer than the buffer the queue handed out.
    const size_t len = host_.out_queue_->item_size();
    std::memset(slot, 0, len);
    bool commit = false;
    // A child the script forked ends on its way back: the slot is the
    // parent's, so nothing is committed or discarded.
    host_.into_script_("the production loop", [&] {
        CycleGil gil(py_state_);
        try {
            py::object view = host_.make_out_slot_view_(slot, len);
            py::list list = host_.build_messages_list_(messages);
            commit = host_.call_on_produce_(view, host_.fz_view_, list);
        } catch (const std::exception &e) {
            loop_error("", e.what());
            commit = false;
        }
    });
    return commit;
}

void ProducerScriptHost::ProductionLoop::produce_without_slot(Messages &messages) {
    host_.into_script_("the production loop", [&] {
        CycleGil gil(py_state_);
        try {
            py::list list = host_.build_messages_list_(messages);
            host_.call_on_produce_(py::none(), host_.fz_view_, list);
        } catch (const std::exception &e) {
            loop_error(" (no slot)", e.what());
        }
    });
}

void ProducerScriptHost::ProductionLoop::finish_slot(bool commit) {
    if (commit) {
        host_.out_queue_->write_commit();
        host_.api_.out_written_.fetch_add(1);
    } else {
        host_.out_queue_->write_discard();
        host_.api_.out_drops_.fetch_add(1);
    }
}

bool ProducerScriptHost::ProductionLoop::pace(Clock::time_point now) {
    if (deadline_ <= now) {
        overran(now);
        return true;
    }
    host_.loop_pacing_.store(true);
    const bool stopped = host_.core_.sleep_until_stopped(deadline_);
    host_.loop_pacing_.store(false);
    if (stopped) return false;
    count_if_late(Clock::now());
    deadline_ += period_;
    return true;
}

void ProducerScriptHost::ProductionLoop::count_if_late(Clock::time_point now) {
    if (now - deadline_ > slack_) host_.api_.loop_overruns_.fetch_add(1);
}

void ProducerScriptHost::ProductionLoop::overran(Clock::time_point now) {
    count_if_late(now);
    advance_after_overrun(deadline_, now, period_, policy_);
}

bool ProducerScriptHost::ProductionLoop::wait_to_retry(Clock::time_point t0) {
    // A queue may refuse at once although the time-out allows a wait (a
    // ZeroMQ writer with the drop policy and a full ring): the try costs
    // its time-out, as the block's acquisition does, instead of turning
    // the loop into a spin while no consumer takes items.
    if (timeout_.count() <= 0) return false;
    Clock::time_point retry_at = t0 + timeout_;
    if (paced_) retry_at = std::min(retry_at, deadline_);
    return Clock::now() < retry_at && host_.core_.sleep_until_stopped(retry_at);
}

void ProducerScriptHost::ProductionLoop::loop_error(const char *text, const char *what) {
    host_.script_error_("produce loop", fmt::format("[prod] Python error in produce loop{}: {}", text, what), what);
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
