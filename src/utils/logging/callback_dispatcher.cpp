#include "utils/logging/callback_dispatcher.hpp"

namespace quorvane::utils {

CallbackDispatcher::CallbackDispatcher() {
    // Started here, not in the initialiser list: `stopping` is declared after
    // `thread` and must be initialised before the thread reads it.
    thread = std::thread([this] { run_(); });
    // Return only once the thread waits for work: a process that forks right
    // after building the logger must not fork while the new thread is still
    // starting (a child would inherit the allocator locks it holds then).
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return running; });
}

CallbackDispatcher::~CallbackDispatcher() {
    stop();
}

void CallbackDispatcher::post(std::function<void()> task) {
    if (stopping.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping.load(std::memory_order_relaxed))
            return;
        tasks.push_back(std::move(task));
    }
    cv.notify_one();
}

void CallbackDispatcher::stop() {
    {
        // Set under the mutex: the thread, having just found `tasks` empty,
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping.exchange(true, std::memory_order_acq_rel))
            return;
    }
    cv.notify_all();
    // A callback that ends the process (or stops the logger) from inside its
    // own task must not join itself.
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

void CallbackDispatcher::run_() {
    std::unique_lock<std::mutex> lock(mutex);
    running = true;
    cv.notify_all();
    for (;;) {
        cv.wait(lock, [this] { return stopping.load(std::memory_order_relaxed) || !tasks.empty(); });
        if (tasks.empty())
            return; // stopping, and every posted task has run
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // a failing callback must not end the thread
        }
        task = nullptr;
        lock.lock();
    }
}

} // namespace quorvane::utils
