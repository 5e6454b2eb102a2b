#pragma once
// A script thread's call into the role (every method of the role's built-in
// module), made safe for the end of the program, and the GIL let go around a
// blocking call inside one (a broker query, an inbox send, a spin lock wait).
//
// Once CPython finalises, a thread that takes the GIL back is ended by
// pthread_exit. Its forced unwind through a C++ frame of a call is fatal: a
// pybind11 object destroyed there without the GIL aborts the process, and a
// noexcept destructor (pybind11's gil_scoped_release) calls std::terminate.
// A call gives up the GIL not only where it lets go on purpose but wherever
// it runs Python code (json.loads of a broker answer, a ctypes type built, a
// finaliser run by an allocation). So the interpreter host announces the end
// with end_script_calls() before it finalises and waits for the threads
// inside a call to leave it; a call that starts after the announcement, or a
// blocking wait that returns after it, never takes the GIL again: its thread
// stays parked until the process exits (the announcing thread excepted: it
// finalises, and an atexit handler or a finaliser may still call in). A
// thread's nested calls count once.
//
// Cost on the way in and out: two sequentially consistent atomic operations.
#include <chrono>

#include <Python.h>

namespace quorvane::scripting {

// One call of a script into the role, on the thread that holds the GIL, for
// the call's whole length (construct first, destroy last).
class ScriptCall {
public:
    ScriptCall();
    ~ScriptCall();
    ScriptCall(const ScriptCall &) = delete;
    ScriptCall &operator=(const ScriptCall &) = delete;
};

// The GIL let go inside a call; a ScriptCall of its own when there is none.
class ScriptGilRelease {
public:
    // Lets go of the GIL the calling thread holds.
    ScriptGilRelease();
    // Takes the GIL back, or parks the thread for good once the end was announced.
    ~ScriptGilRelease();
    ScriptGilRelease(const ScriptGilRelease &) = delete;
    ScriptGilRelease &operator=(const ScriptGilRelease &) = delete;

private:
    ScriptCall call_;
    PyThreadState *state_;
};

// Announces the end: called with the GIL held, right before the interpreter
// finalises, by a thread that is inside no call. Lets go of the GIL meanwhile
// and waits up to `bound` for the threads inside a call to leave it; returns
// how many are still inside then.
int end_script_calls(std::chrono::milliseconds bound);

} // namespace quorvane::scripting
