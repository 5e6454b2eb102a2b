// Timed shut-down: one short-lived thread per shut-down callback, abandoned
// (detached) when it overruns its limit.
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::utils::lifecycle_internal {

namespace {

// Shared between the waiting caller and the shut-down thread; the thread holds
// its own share, so the state outlives a caller that gave up waiting.
struct SharedState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
};

} // namespace

ShutdownOutcome timedShutdown(const std::function<void()> &callback, std::chrono::milliseconds limit) {
    if (!callback) return {true, false, {}};

    auto state = std::make_shared<SharedState>();
    std::thread worker;
    try {
        worker = std::thread([fn = callback, state] {
            std::exception_ptr error;
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(state->mutex);
            state->error = error;
            state->done = true;
            // Notified under the lock: the caller may give up and return the
            // moment it sees the lock free, but the state stays alive through
            // this thread's own share.
            state->cv.notify_all();
        });
    } catch (const std::exception &e) {
        return {false, false, e.what()};
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
        lock.unlock();
        worker.detach();
        return {false, true, {}};
    }
    const std::exception_ptr error = state->error;
    lock.unlock();
    worker.join();

    if (!error) return {true, false, {}};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return {false, false, e.what()};
    } catch (...) {
        return {false, false, "unknown exception"};
    }
}

} // namespace quorvane::utils::lifecycle_internal
