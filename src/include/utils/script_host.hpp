#pragma once
// utils::ScriptHost: the base of every script interpreter host. It settles on
// which thread the interpreter lives and reports the outcome of start-up back
// to the starting thread.
//
//   dedicated mode (owns_dedicated_thread() true):
//     base_startup_ --spawn--> thread_fn_: do_initialize runs the whole life of
//       the interpreter; it calls signal_ready_ once the starter may go on,
//       then works until stop_requested_ is set and returns.
//     base_startup_ waits on the promise: value -> return, exception -> rethrow.
//     base_shutdown_ sets stop_requested_ and joins; thread_fn_ finalises.
//   caller-thread mode:
//     base_startup_ runs do_initialize on the caller and marks the host ready;
//     base_shutdown_ runs do_finalize on the caller.
//
// Threads: stop_requested_ is the only flag the two threads share (atomic);
// ready_ belongs to the interpreter thread (dedicated) or the controlling
// thread (caller-thread mode); the promise carries the start-up outcome.
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "utils/export.hpp"

namespace quorvane::utils {

class ScriptHost;

// Marks the thread on which a host's interpreter runs.
struct ScriptThreadState {
    ScriptHost *host = nullptr;
    bool active = false;
};

QUORVANE_API extern thread_local ScriptThreadState g_script_thread_state;

class QUORVANE_API ScriptHost {
public:
    // Every subclass destructor calls base_shutdown_ first: a thread still
    // joinable here ends the process (std::thread's destructor terminates).
    virtual ~ScriptHost() { init_future_ = std::future<void>(); }

    ScriptHost(const ScriptHost &) = delete;
    ScriptHost &operator=(const ScriptHost &) = delete;

protected:
    ScriptHost() : init_future_(init_promise_.get_future()) {}

    virtual bool owns_dedicated_thread() const = 0;
    // Dedicated mode: false or a throw before signal_ready_ fails the start;
    // returning true without signal_ready_ fails it too. Caller-thread mode:
    // sets the interpreter up and returns.
    virtual bool do_initialize(const std::filesystem::path &script_path) = 0;
    // Tears the interpreter down; called at most once per successful start.
    virtual void do_finalize() = 0;

    // Returns once start-up succeeded; throws what ended it otherwise
    // (std::runtime_error "ScriptHost: do_initialize() failed" for a false).
    // Called once per host, from the controlling thread.
    void base_startup_(const std::filesystem::path &script_path);
    // Releases a waiting base_startup_; repeated calls are harmless.
    void signal_ready_();
    // Body of the dedicated interpreter thread.
    void thread_fn_(const std::filesystem::path &script_path);
    // Asks the interpreter to stop and waits for it (dedicated mode), or
    // finalises it on the calling thread. Safe before a start and repeated.
    void base_shutdown_();

    std::atomic<bool> stop_requested_{false};
    bool ready_ = false;
    std::thread interpreter_thread_;
    std::promise<void> init_promise_;
    std::future<void> init_future_;
};

} // namespace quorvane::utils
