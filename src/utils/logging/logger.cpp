// Logger front end: the singleton, the state checks, the admission rule of
// the command queue and the synchronous write.
#include "utils/logger.hpp"

#include <pthread.h>

#include <cstdlib>
#include <source_location>

#include "utils/debug_info.hpp"
#include "utils/logging/console_sink.hpp"
#include "utils/logging/logger_impl.hpp"
#include "utils/platform.hpp"

namespace quorvane::utils {

std::atomic<uint8_t> g_logger_state{NotStarted};

void promise_set_safe(const CommandPromise &promise, bool value) noexcept {
    if (!promise)
        return;
    try {
        promise->set_value(value);
    } catch (...) {
        // already answered, or no shared state
    }
}

bool wait_answer(std::future<bool> &future, bool neutral) noexcept {
    try {
        return future.get();
    } catch (...) {
        // broken promise: the command was destroyed without being executed
        return neutral;
    }
}

bool logger_is_loggable(const char *method) {
    const uint8_t state = logger_state();
    if (state == NotStarted) {
        debug::panic(std::source_location::current(),
                     "Logger method '{}' was called before the Logger module was initialized via "
                     "LifecycleManager. Aborting.",
                     method);
    }
    return state == Running;
}

// ---------------------------------------------------------------- fork

// A fork copies the logger's locks in whatever state other threads hold them,
// and none of those threads in the child. The hooks take the locks around the
// fork, so the child starts with them free; the child then carries out its
// commands itself (see run_in_child_).
struct LoggerForkHooks {
    static inline Logger::Impl *impl = nullptr;

    static void prepare() {
        if (impl == nullptr)
            return;
        impl->child_mutex_.lock();
        impl->queue_mutex.lock();
        impl->sink_mutex.lock();
    }
    static void parent() {
        if (impl == nullptr)
            return;
        impl->sink_mutex.unlock();
        impl->queue_mutex.unlock();
        impl->child_mutex_.unlock();
    }
    static void child() {
        if (impl == nullptr)
            return;
        Logger::Impl &d = *impl;
        if (d.worker_thread.joinable() && !d.shutdown_completed.load(std::memory_order_acquire)) {
            d.forked_child.store(true, std::memory_order_release);
            // The parent's queued lines are the parent's to write.
            if (!d.queue.empty()) {
                d.abandoned_at_fork_.push_back(std::move(d.queue));
                d.queue.clear();
                d.queued_commands_ = 0;
            }
            d.child_reports_.clear();
        }
        d.sink_mutex.unlock();
        d.queue_mutex.unlock();
        d.child_mutex_.unlock();
    }
};

// ---------------------------------------------------------------- Impl

Logger::Impl::Impl() : sink(std::make_unique<ConsoleSink>()), owner_pid_(platform::get_pid()) {
    LoggerForkHooks::impl = this;
    (void)::pthread_atfork(&LoggerForkHooks::prepare, &LoggerForkHooks::parent, &LoggerForkHooks::child);
}

Logger::Impl::~Impl() {
    // Only reached if the singleton is ever destroyed; keep it orderly anyway.
    shutdown();
}

void Logger::Impl::start_worker() {
    if (worker_thread.joinable())
        return;
    worker_owner_pid_ = platform::get_pid();
    worker_thread = std::thread([this] { worker_loop(); });
}

void Logger::Impl::shutdown() {
    if (shutdown_completed.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (shutdown_requested.exchange(true, std::memory_order_acq_rel))
            return; // a second caller does not wait for the first
    }
    queue_cv.notify_all();
    // A forked child has the std::thread object but not the thread: leave it
    // alone. The worker itself (a sink that ends the process) must not join
    // itself.
    if (worker_thread.joinable() && worker_owner_pid_ == platform::get_pid()) {
        if (worker_thread.get_id() == std::this_thread::get_id())
            worker_thread.detach();
        else
            worker_thread.join();
    }
    if (owner_pid_ == platform::get_pid())
        callback_dispatcher.stop();
    if (forked_child.load(std::memory_order_acquire)) {
        // No worker here to write the last line: put what was written on disk.
        {
            std::lock_guard<std::mutex> lock(child_mutex_);
            std::lock_guard<std::mutex> sink_lock(sink_mutex);
            flush_locked_();
        }
        run_child_reports_();
        g_logger_state.store(Stopped, std::memory_order_release);
    }
    shutdown_completed.store(true, std::memory_order_release);
}

Logger::Impl &Logger::Impl::get() {
    return *Logger::instance().pImpl;
}

void Logger::Impl::at_exit() {
    Logger::instance().pImpl->shutdown();
}

void Logger::Impl::record_drop_locked_() noexcept {
    dropped_since_report.fetch_add(1, std::memory_order_relaxed);
    total_dropped_since_sink_switch.fetch_add(1, std::memory_order_relaxed);
    if (!overflow_detected.exchange(true, std::memory_order_acq_rel))
        first_drop_time = std::chrono::system_clock::now();
}

void Logger::Impl::reject_command_due_to_shutdown(LoggerCommand &cmd) noexcept {
    std::visit(
        [](auto &c) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, LogMessage>)
                promise_set_safe(c.promise, false);
        },
        cmd);
}

bool Logger::Impl::enqueue_command(LoggerCommand &&cmd) noexcept {
    if (shutdown_requested.load(std::memory_order_acquire)) {
        reject_command_due_to_shutdown(cmd);
        return false;
    }
    if (forked_child.load(std::memory_order_acquire))
        return run_in_child_(cmd);
    {
        std::unique_lock<std::mutex> lock = lock_briefly_held(queue_mutex);
        if (shutdown_requested.load(std::memory_order_acquire)) {
            reject_command_due_to_shutdown(cmd);
            return false;
        }
        const size_t pending = queue.size();
        const size_t limit = max_queue_size.load(std::memory_order_relaxed);
        const size_t hard = limit > SIZE_MAX / 2 ? SIZE_MAX : limit * 2;
        if (pending >= hard) {
            record_drop_locked_();
            reject_command_due_to_shutdown(cmd);
            return false;
        }
        if (pending >= limit && std::holds_alternative<LogMessage>(cmd)) {
            record_drop_locked_();
            return false;
        }
        try {
            queue.push_back(std::move(cmd));
        } catch (...) {
            reject_command_due_to_shutdown(cmd);
            return false;
        }
        if (!std::holds_alternative<LogMessage>(queue.back()))
            ++queued_commands_;
        // The worker waits only on an empty queue: only the first command
        // after it emptied needs to wake it. Later ones join its next batch
        // without a wake-up system call each.
        if (pending != 0)
            return true;
    }
    queue_cv.notify_one();
    return true;
}

// ---------------------------------------------------------------- Logger

Logger::Logger() : pImpl(std::make_unique<Impl>()) {}

Logger::~Logger() = default;

Logger &Logger::instance() {
    // Deliberately never destroyed. A shut-down callback that overran its
    // limit is abandoned on a detached thread that may still log during
    // static destruction at exit, so the logger must outlive every static.
    // An exit hook instead stops the worker (writing out what was queued)
    // and the callback thread.
    static Logger *const logger = [] {
        auto *created = new Logger();
        std::atexit(&Impl::at_exit);
        return created;
    }();
    return *logger;
}

bool Logger::lifecycle_initialized() {
    return logger_state() != NotStarted;
}

bool Logger::should_log(Level lvl) const noexcept {
    if (logger_state() != Running)
        return false;
    return static_cast<int>(lvl) >= static_cast<int>(pImpl->level.load(std::memory_order_relaxed));
}

bool Logger::enqueue_log(Level lvl, MemoryBuffer &&body) noexcept {
    if (logger_state() != Running)
        return false;
    try {
        return pImpl->enqueue_command(LoggerCommand(LogMessage::make_now(lvl, std::move(body))));
    } catch (...) {
        return false;
    }
}

bool Logger::enqueue_log(Level lvl, std::string &&body) noexcept {
    if (logger_state() != Running)
        return false;
    try {
        MemoryBuffer buf;
        fmt::format_to(fmt::appender(buf), "{}", body);
        return enqueue_log(lvl, std::move(buf));
    } catch (...) {
        return false;
    }
}

bool Logger::write_sync(Level lvl, MemoryBuffer &&body) noexcept {
    if (logger_state() != Running || !pImpl)
        return false;
    try {
        std::lock_guard<std::mutex> lock(pImpl->sink_mutex);
        if (!pImpl->sink || static_cast<int>(lvl) < static_cast<int>(pImpl->level.load(std::memory_order_relaxed)))
            return false;
        // May overtake lines this thread queued earlier; serialised with the
        // worker's writes by sink_mutex.
        return pImpl->write_message_locked(LogMessage::make_now(lvl, std::move(body)), true).error.empty();
    } catch (...) {
        return false;
    }
}

void Logger::flush() {
    if (!logger_is_loggable("Logger::flush"))
        return;
    if (pImpl->shutdown_requested.load(std::memory_order_acquire))
        return;
    pImpl->enqueue_and_wait<FlushCommand>(false);
}

void Logger::set_write_error_callback(std::function<void(const std::string &)> cb) {
    if (!logger_is_loggable("Logger::set_write_error_callback"))
        return;
    pImpl->enqueue_and_wait<SetErrorCallbackCommand>(false, std::move(cb));
}

void Logger::set_log_sink_messages_enabled(bool enabled) {
    if (!logger_is_loggable("Logger::set_log_sink_messages_enabled"))
        return;
    pImpl->enqueue_and_wait<SetLogSinkMessagesCommand>(false, enabled);
}

void Logger::set_level(Level lvl) {
    if (!logger_is_loggable("Logger::set_level"))
        return;
    pImpl->level.store(lvl, std::memory_order_relaxed);
}

Logger::Level Logger::level() const {
    if (!logger_is_loggable("Logger::level"))
        return Level::INFO;
    return pImpl->level.load(std::memory_order_relaxed);
}

void Logger::set_max_queue_size(size_t size) {
    if (!logger_is_loggable("Logger::set_max_queue_size"))
        return;
    pImpl->max_queue_size.store(size == 0 ? 1 : size, std::memory_order_relaxed);
}

size_t Logger::get_max_queue_size() const {
    if (!logger_is_loggable("Logger::get_max_queue_size"))
        return 0;
    return pImpl->max_queue_size.load(std::memory_order_relaxed);
}

size_t Logger::get_total_dropped_since_sink_switch() const {
    if (!logger_is_loggable("Logger::get_total_dropped_since_sink_switch"))
        return 0;
    return static_cast<size_t>(pImpl->total_dropped_since_sink_switch.load(std::memory_order_relaxed));
}

bool Logger::set_eventlog(const wchar_t * /*source_name*/) {
    (void)logger_is_loggable("Logger::set_eventlog");
    return false; // no event-log sink on this platform
}

void Logger::shutdown() {
    if (logger_state() == NotStarted)
        return;
    pImpl->shutdown();
}

} // namespace quorvane::utils
