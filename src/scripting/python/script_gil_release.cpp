#include "scripting/python/script_gil_release.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace quorvane::scripting {

namespace {

// Never destroyed: parked threads and late returns may use it while the
// process exits.
struct EndState {
    std::mutex mu;
    std::condition_variable left;
    bool ending = false;
    int inside = 0;
};

EndState &end_state() {
    static EndState *const state = new EndState;
    return *state;
}

[[noreturn]] void park_forever() {
    for (;;) ::pause();
}

} // namespace

// The lock is taken only without the GIL, here and in end_script_calls, so a
// thread holding it while it waits for the GIL never blocks the GIL's holder.
ScriptGilRelease::ScriptGilRelease() : state_(PyEval_SaveThread()) {
    EndState &s = end_state();
    std::lock_guard<std::mutex> lk(s.mu);
    ++s.inside;
}

ScriptGilRelease::~ScriptGilRelease() {
    EndState &s = end_state();
    std::unique_lock<std::mutex> lk(s.mu);
    --s.inside;
    if (s.ending) {
        s.left.notify_all();
        lk.unlock();
        park_forever();
    }
    PyEval_RestoreThread(state_);
}

int end_script_calls(std::chrono::milliseconds bound) {
    EndState &s = end_state();
    PyThreadState *const main_state = PyEval_SaveThread();
    int still_inside = 0;
    {
        std::unique_lock<std::mutex> lk(s.mu);
        s.ending = true;
        s.left.wait_for(lk, bound, [&s] { return s.inside == 0; });
        still_inside = s.inside;
    }
    PyEval_RestoreThread(main_state);
    return still_inside;
}

} // namespace quorvane::scripting
