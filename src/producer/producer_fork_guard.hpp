#pragma once
// A script may call os.fork(). The child shares the role's data block, its
// sockets' descriptors and its registration, but none of them is its own: it
// must never commit a slot, send on the channel, talk to the broker or to an
// inbox. The guard notes the fork (a pthread_atfork child handler) and lets
// the program refuse or end what a child would do on the role's behalf.
//
// Threads: install once before the script runs; the queries from any thread.
#include <utility>

#include "scripting/python/script_gil_release.hpp"

namespace quorvane::producer {

// Registers the child handler; repeated calls do nothing.
void install_fork_guard();
// True in a process forked (directly or not) from the role process.
bool in_forked_child() noexcept;
// In a forked child: a line to stderr, then _exit(1) at once (no destructor,
// no atexit handler, nothing of the parent's flushed or released).
void leave_if_forked_child(const char *where) noexcept;
// In a forked child: throws std::runtime_error (RuntimeError in Python)
// "<call>: not available in a forked child of the role process".
void require_role_process(const char *call);

// `method` as a function to bind for the script, run as one
// scripting::ScriptCall (safe from a script thread that outlives the stop).
// Every method of the module is bound through this or role_process_only. The
// parameters are the method's, so the bound signature reads as the method's own.
template <class C, class R, class... A> auto script_call(R (C::*method)(A...)) {
    return [method](C &self, A... args) -> R {
        const scripting::ScriptCall in_call;
        return (self.*method)(std::forward<A>(args)...);
    };
}
template <class C, class R, class... A> auto script_call(R (C::*method)(A...) const) {
    return [method](const C &self, A... args) -> R {
        const scripting::ScriptCall in_call;
        return (self.*method)(std::forward<A>(args)...);
    };
}

// script_call(method) that, in a forked child, raises
// require_role_process(call)'s error before the method runs. `call` is a
// literal (kept by pointer).
template <class C, class R, class... A>
auto role_process_only(const char *call, R (C::*method)(A...)) {
    return [call, method](C &self, A... args) -> R {
        const scripting::ScriptCall in_call;
        require_role_process(call);
        return (self.*method)(std::forward<A>(args)...);
    };
}
template <class C, class R, class... A>
auto role_process_only(const char *call, R (C::*method)(A...) const) {
    return [call, method](const C &self, A... args) -> R {
        const scripting::ScriptCall in_call;
        require_role_process(call);
        return (self.*method)(std::forward<A>(args)...);
    };
}

} // namespace quorvane::producer
