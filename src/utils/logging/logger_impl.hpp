#pragma once
// Private state of the logger, shared by the front end (logger.cpp), the
// worker (logger_worker.cpp) and the sink setters (logger_sink_setup.cpp).
//
// Logger state (g_logger_state), one atomic byte:
//
//   NotStarted --do_logger_startup--> Running --do_logger_shutdown (CAS)----> ShuttingDown
//                                        |     or the worker after shutdown()       |
//                                        +------------------------------------------+
//                                                                                   v
//                                          Stopped <--worker's last line, or the shut-down wait ran out
//
// NotStarted: lines dropped, configuration members panic. Running: lines and
// commands accepted. ShuttingDown/Stopped: everything refused, neutral answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/logger.hpp"
#include "utils/logging/callback_dispatcher.hpp"
#include "utils/logging/logger_commands.hpp"
#include "utils/logging/sink.hpp"
#include "utils/logging/write_outage.hpp"

namespace quorvane::utils {

enum LoggerState : uint8_t { NotStarted = 0, Running = 1, ShuttingDown = 2, Stopped = 3 };

extern std::atomic<uint8_t> g_logger_state;

inline uint8_t logger_state() noexcept {
    return g_logger_state.load(std::memory_order_acquire);
}

// queue_mutex is held only for a push or a swap: a thread that finds it taken
// tries again a few times before it sleeps, since the sleep and the wake-up
// cost far more than the wait.
inline std::unique_lock<std::mutex> lock_briefly_held(std::mutex &m) {
    for (int i = 0; i < 64; ++i) {
        if (m.try_lock())
            return std::unique_lock<std::mutex>(m, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<std::mutex>(m);
}

// Panics in NotStarted with the method's name; true only in Running.
bool logger_is_loggable(const char *method);

// Callbacks of the "quorvane::utils::Logger" module; the argument is ignored.
void do_logger_startup(const char *arg);
void do_logger_shutdown(const char *arg);

// Start-up callbacks of "StartupLogFileSink": a plain path, or
// "path|max_file_size|max_backup_files" for a rotating file.
void startup_plain_logfile(const char *arg);
void startup_rotating_logfile(const char *arg);

class Logger::Impl {
  public:
    Impl();
    ~Impl();

    void start_worker();
    void shutdown();
    bool enqueue_command(LoggerCommand &&cmd) noexcept;
    void reject_command_due_to_shutdown(LoggerCommand &cmd) noexcept;
    void worker_loop();

    // Registered with atexit by instance(): stops the worker and the
    // callback thread of the process that started them.
    static void at_exit();
    // The singleton's Impl (built on first use).
    static Impl &get();

    // Enqueue a waiting command built around a fresh promise and wait for its
    // answer; a refused or destroyed command gives `neutral`.
    template <typename Cmd, typename... Fields>
    bool enqueue_and_wait(bool neutral, Fields &&...fields) noexcept {
        try {
            auto promise = std::make_shared<std::promise<bool>>();
            std::future<bool> future = promise->get_future();
            enqueue_command(LoggerCommand(Cmd{std::forward<Fields>(fields)..., std::move(promise)}));
            return wait_answer(future, neutral);
        } catch (...) {
            return neutral;
        }
    }

    // What one hand-over to the sink lost; `error` is empty when nothing.
    struct WriteResult {
        size_t lost = 0;
        std::string error;
        bool reported_before = false; // the sink reported this cause earlier
    };
    // sink_mutex held, sink set. Hand lines to the sink and count the lines
    // it loses. The summary of an earlier outage is written first; while it
    // cannot be, the lines are lost unwritten, so no line follows a gap in
    // the log before the line that says what the gap lost.
    WriteResult write_message_locked(const LogMessage &msg, bool sync);
    WriteResult write_lines_locked(std::string_view text, size_t count);

    std::function<void(const std::string &)> write_error_callback;
    std::thread worker_thread;
    std::unique_ptr<Sink> sink;
    std::atomic<size_t> max_queue_size{10000};
    std::chrono::system_clock::time_point first_drop_time{};
    std::vector<LoggerCommand> queue;
    std::condition_variable queue_cv;
    std::mutex queue_mutex;
    std::mutex sink_mutex;
    CallbackDispatcher callback_dispatcher;
    std::atomic<Level> level{Level::INFO};
    std::atomic<bool> shutdown_requested{false};
    std::atomic<bool> shutdown_completed{false};
    bool log_sink_messages_enabled = true;
    std::atomic<bool> overflow_detected{false};
    std::atomic<uint64_t> dropped_since_report{0};
    std::atomic<uint64_t> total_dropped_since_sink_switch{0};

    // Set in the child of a fork while the parent's worker existed: the child
    // has no worker, so each command is carried out at once by the thread
    // that issues it (see run_in_child_).
    std::atomic<bool> forked_child{false};

  private:
    friend struct LoggerForkHooks;
    // Writes the queued lines batch[first, last) with sink_mutex taken once.
    void write_run_(std::vector<LoggerCommand> &batch, size_t first, size_t last);
    bool run_in_child_(LoggerCommand &cmd) noexcept;
    void run_child_reports_() noexcept;
    void record_drop_locked_() noexcept;
    void report_error_(std::string text);
    // Worker-made lines (overflow, sink switch, shut-down): no threshold test,
    // sink_mutex held by the caller; a throwing sink is reported, not fatal.
    void write_own_line_locked_(Level lvl, std::string_view text);
    void flush_locked_();
    void handle_command_(LoggerCommand &cmd, bool is_last_sink_command);
    void switch_sink_(SetSinkCommand &cmd);
    template <typename Write> WriteResult write_counted_locked_(size_t lines, Write &&write);
    bool write_outage_summary_locked_(WriteResult &failure);
    void note_loss_locked_(const WriteResult &result);
    // A failed single line, to the write-error callback (unless said before).
    void report_write_error_(const WriteResult &result);

    LineBuffer line_buffer_; // the worker's, reused for every run of lines
    WriteOutage write_outage_; // under sink_mutex
    // Commands other than lines in `queue`, under queue_mutex: a batch of
    // lines only is written without looking at each entry's kind.
    size_t queued_commands_ = 0;
    // The worker's batch: a member, not a local, so that in a forked child
    // (where the worker's stack has no thread) its memory is still reachable.
    std::vector<LoggerCommand> worker_batch_;
    // Child of a fork only: serialises the commands its threads carry out,
    // and holds the write-error reports until no logger lock is held.
    std::mutex child_mutex_;
    std::vector<std::pair<std::function<void(const std::string &)>, std::string>> child_reports_;
    // Commands queued in the parent when it forked: the parent's, never run
    // (nor destroyed, since their promises belong to threads of the parent).
    std::vector<std::vector<LoggerCommand>> abandoned_at_fork_;

    uint64_t worker_owner_pid_ = 0; // the process whose worker_thread is real
    uint64_t owner_pid_ = 0;        // the process that started the dispatcher
};

} // namespace quorvane::utils
