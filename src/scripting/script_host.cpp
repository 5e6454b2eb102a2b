#include "utils/script_host.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "utils/logger.hpp"

namespace quorvane::utils {

using Level = Logger::Level;

thread_local ScriptThreadState g_script_thread_state{};

namespace {

constexpr const char *kInitFailed = "ScriptHost: do_initialize() failed";

// The promise may already hold an outcome (signal_ready_ came first): the
// first outcome stands, later ones are dropped.
void store_failure(std::promise<void> &promise, std::exception_ptr error) {
    try {
        promise.set_exception(std::move(error));
    } catch (const std::future_error &) {
    }
}

} // namespace

void ScriptHost::base_startup_(const std::filesystem::path &script_path) {
    if (!owns_dedicated_thread()) {
        g_script_thread_state = {this, true};
        bool ok = false;
        try {
            ok = do_initialize(script_path);
        } catch (...) {
            // The exception passes through unchanged, but the thread must not
            // keep pointing at a host that never started.
            g_script_thread_state = {};
            throw;
        }
        if (!ok) {
            g_script_thread_state = {};
            throw std::runtime_error(kInitFailed);
        }
        signal_ready_();
        return;
    }

    // A second start would replace a joinable thread (std::terminate) and wait
    // on a consumed future.
    if (interpreter_thread_.joinable() || !init_future_.valid())
        throw std::logic_error("ScriptHost: base_startup_() called more than once");
    interpreter_thread_ = std::thread([this, path = script_path] { thread_fn_(path); });
    init_future_.get(); // rethrows what ended the start; consumes the future either way
}

void ScriptHost::signal_ready_() {
    ready_ = true;
    try {
        init_promise_.set_value();
    } catch (const std::future_error &) {
    }
}

void ScriptHost::thread_fn_(const std::filesystem::path &script_path) {
    g_script_thread_state = {this, true};
    try {
        // A false before signal_ready_ fails the start, and so does a true
        // without it: base_startup_ would otherwise wait for ever.
        (void)do_initialize(script_path);
        if (!ready_) store_failure(init_promise_, std::make_exception_ptr(std::runtime_error(kInitFailed)));
    } catch (...) {
        if (!ready_)
            store_failure(init_promise_, std::current_exception());
        else
            Logger::instance().log_fmt<Level::ERROR>("ScriptHost: unhandled exception in interpreter thread after init");
    }
    if (ready_) {
        ready_ = false;
        do_finalize();
    }
    g_script_thread_state = {};
}

void ScriptHost::base_shutdown_() {
    stop_requested_.store(true);
    if (owns_dedicated_thread()) {
        if (interpreter_thread_.joinable()) interpreter_thread_.join();
        return;
    }
    if (ready_) {
        ready_ = false;
        do_finalize();
    }
}

} // namespace quorvane::utils
