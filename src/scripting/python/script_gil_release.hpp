#pragma once
// The GIL let go around a blocking call a script thread makes into the role
// (a broker query, an inbox send, a spin lock wait), made safe for the end of
// the program.
//
// Once CPython finalises, a thread that takes the GIL back is ended by
// pthread_exit, whose forced unwind through a noexcept destructor (as
// pybind11's gil_scoped_release is) calls std::terminate. The interpreter
// host therefore announces the end with end_script_calls() before it
// finalises: a call that returns after that never takes the GIL back; its
// thread stays parked until the process exits. The announcement and every
// return take one lock, so no thread can be between "not ending" and holding
// the GIL when finalisation starts.
#include <chrono>

#include <Python.h>

namespace quorvane::scripting {

class ScriptGilRelease {
public:
    // Lets go of the GIL the calling thread holds.
    ScriptGilRelease();
    // Takes the GIL back, or parks the thread for good once the end was announced.
    ~ScriptGilRelease();
    ScriptGilRelease(const ScriptGilRelease &) = delete;
    ScriptGilRelease &operator=(const ScriptGilRelease &) = delete;

private:
    PyThreadState *state_;
};

// Announces the end: called with the GIL held, right before the interpreter
// finalises. Lets go of the GIL meanwhile and waits up to `bound` for the
// threads inside a call to come back (they may use objects the host frees
// after finalising); returns how many are still inside then.
int end_script_calls(std::chrono::milliseconds bound);

} // namespace quorvane::scripting
