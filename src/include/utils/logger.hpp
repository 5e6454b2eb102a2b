#pragma once
// The process-wide asynchronous logger. Any thread formats a line on its own
// stack and queues it; one worker thread writes the queued lines to the
// current sink (console, file, rotating file or syslog), a file sink taking
// each run of queued lines in writes of up to 64 KiB.
//
// In the child of a fork, which has no worker thread, each thread writes its
// own lines and carries out its own commands at once (flush and the setters
// return as usual); write-error reports run on the reporting thread.
//
// Lines logged before the "quorvane::utils::Logger" lifecycle module has
// started, or after its shut-down began, are dropped silently. The
// configuration members panic when called before the module has started.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "utils/export.hpp"

// Build-time minimum level (0 TRACE .. 5 SYSTEM): calls below it compile to
// nothing. The library keeps every level; a program may define it higher.
#ifndef LOGGER_COMPILE_LEVEL
#define LOGGER_COMPILE_LEVEL 0
#endif

namespace quorvane::utils {

class ModuleDef;

class QUORVANE_API Logger {
  public:
    enum class Level : int { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, SYSTEM = 5 };

    // Formatting target of one line: 500 bytes inline, so a usual line needs
    // no heap block (which the worker thread would have to free); a longer
    // line grows onto the heap.
    using MemoryBuffer = fmt::basic_memory_buffer<char, 500>;

    struct RotatingLogConfig {
        uint64_t max_file_size = 0;
        uint64_t max_backup_files = 0;
    };

    // Built on the first call (thread-safe); lives until the process ends.
    static Logger &instance();
    // True once the Logger module has started (also while and after it stops).
    static bool lifecycle_initialized();

    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // Lock-free; false unless the logger runs and `lvl` passes the threshold.
    bool should_log(Level lvl) const noexcept;

    // Formats on the calling thread and queues the line. Never throws: a format
    // failure becomes an ERROR line. Defined in the class so it stays inline
    // (and hidden) in every binary that uses it.
    template <Level L, typename... Args>
    bool log_fmt(fmt::format_string<Args...> fmt_str, Args &&...args) noexcept {
        if constexpr (static_cast<int>(L) < LOGGER_COMPILE_LEVEL) {
            return false;
        } else {
            if (!should_log(L))
                return false;
            try {
                try {
                    MemoryBuffer buf;
                    fmt::format_to(fmt::appender(buf), fmt_str, std::forward<Args>(args)...);
                    return enqueue_log(L, std::move(buf));
                } catch (const std::exception &e) {
                    return enqueue_log(Level::ERROR, std::string("[FORMAT ERROR] ") + e.what());
                } catch (...) {
                    return enqueue_log(Level::ERROR, std::string("[UNKNOWN FORMAT ERROR]"));
                }
            } catch (...) {
                return false; // out of memory while reporting; the line is lost
            }
        }
    }

    // Queue a line without the threshold test; false when not running or dropped.
    bool enqueue_log(Level lvl, MemoryBuffer &&body) noexcept;
    bool enqueue_log(Level lvl, std::string &&body) noexcept;
    // Writes the line at once on the calling thread, marked "[LOGGER_SYNC]".
    bool write_sync(Level lvl, MemoryBuffer &&body) noexcept;

    // Waiting members: block until the worker handled the command. Never call
    // them from a sink (the worker thread).
    void flush();
    void set_write_error_callback(std::function<void(const std::string &)> cb);
    void set_log_sink_messages_enabled(bool enabled);

    void set_level(Level lvl);
    Level level() const;
    void set_max_queue_size(size_t size);
    size_t get_max_queue_size() const;
    size_t get_total_dropped_since_sink_switch() const;
    bool set_eventlog(const wchar_t *source_name);

    // Sink setters: build the sink here, let the worker install it, wait.
    bool set_console();
    bool set_logfile(const std::string &path);
    bool set_logfile(const std::string &path, bool use_flock);
    bool set_rotating_logfile(const std::filesystem::path &path, std::size_t max_file_size,
                              std::size_t max_backup_files, std::error_code &ec) noexcept;
    bool set_rotating_logfile(const std::filesystem::path &path, std::size_t max_file_size,
                              std::size_t max_backup_files, bool use_flock, std::error_code &ec) noexcept;
    // `ident` is not copied: keep it alive while the syslog sink is in use.
    bool set_syslog(const char *ident, int option, int facility);

    void shutdown();

    static ModuleDef GetLifecycleModule();
    static ModuleDef GetStartupLogFileSinkModule(const std::string &path,
                                                 std::optional<RotatingLogConfig> rotating);

    class Impl;

  private:
    Logger();
    ~Logger();
    friend Impl;

    std::unique_ptr<Impl> pImpl;
};

} // namespace quorvane::utils
