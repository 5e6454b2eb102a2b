#pragma once
// The logger's second thread: runs write-error callbacks one at a time, so a
// slow or failing callback never holds up logging. Posting never waits.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvane::utils {

class CallbackDispatcher {
  public:
    CallbackDispatcher(); // starts the thread
    ~CallbackDispatcher();
    CallbackDispatcher(const CallbackDispatcher &) = delete;
    CallbackDispatcher &operator=(const CallbackDispatcher &) = delete;

    // Appends the task; dropped without running once stopping.
    void post(std::function<void()> task);
    // Runs the tasks already posted, then ends the thread; idempotent.
    void stop();

  private:
    void run_();

    std::deque<std::function<void()>> tasks;
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool running = false; // under `mutex`: the thread has started waiting for work
};

} // namespace quorvane::utils
