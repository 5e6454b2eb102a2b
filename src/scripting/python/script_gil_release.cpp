#include "scripting/python/script_gil_release.hpp"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace quorvane::scripting {

namespace {

// Never destroyed: parked threads and late returns use it while the process
// exits.
//
// Entry: inside += 1; seq_cst; load ending / end: store ending; seq_cst; load
// inside. Whichever comes second sees the other: a thread that missed the
// announcement is counted and waited for.
struct EndState {
    std::atomic<bool> ending{false};
    std::atomic<int> inside{0}; // threads inside a call, each once
};

EndState &end_state() {
    static EndState *const state = new EndState;
    return *state;
}

// The calling thread's nesting of calls (0: outside any).
thread_local int t_depth = 0;
// Set on the thread that announced the end: it finalises the interpreter,
// holding the GIL, and may still call in (an atexit handler, a finaliser).
thread_local bool t_finalising = false;

// Whether a thread that is not the finalising one must stay away from the GIL.
bool must_park() { return end_state().ending.load() && !t_finalising; }

[[noreturn]] void park_forever() {
    for (;;) ::pause();
}

// Uncounts the thread (it is inside a call) and parks it without the GIL.
[[noreturn]] void leave_for_good() {
    t_depth = 0;
    end_state().inside.fetch_sub(1);
    park_forever();
}

} // namespace

ScriptCall::ScriptCall() {
    if (t_depth++ > 0) return;
    EndState &s = end_state();
    s.inside.fetch_add(1);
    if (must_park()) {
        // The interpreter is about to end: the GIL goes to the finalising
        // thread and never comes back to this one.
        PyEval_SaveThread();
        leave_for_good();
    }
}

ScriptCall::~ScriptCall() {
    if (--t_depth > 0) return;
    end_state().inside.fetch_sub(1);
}

ScriptGilRelease::ScriptGilRelease() : state_(PyEval_SaveThread()) {}

ScriptGilRelease::~ScriptGilRelease() {
    // Counted as inside until the call leaves: if the end is announced after
    // this check, the finalising thread waits while this one takes the GIL
    // back and finishes the call.
    if (must_park()) leave_for_good();
    PyEval_RestoreThread(state_);
}

int end_script_calls(std::chrono::milliseconds bound) {
    constexpr auto kPollStep = std::chrono::milliseconds(1);
    EndState &s = end_state();
    PyThreadState *const main_state = PyEval_SaveThread();
    t_finalising = true;
    s.ending.store(true);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (s.inside.load() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollStep);
    const int still_inside = s.inside.load();
    PyEval_RestoreThread(main_state);
    return still_inside;
}

} // namespace quorvane::scripting
