// Sink setters and the "StartupLogFileSink" module. Each setter builds its
// sink on the calling thread, hands it to the worker and waits until the
// worker has installed it (or refused it). A sink that cannot be built is
// reported through the logger as a SinkCreationErrorCommand.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "utils/logging/console_sink.hpp"
#include "utils/logging/file_sink.hpp"
#include "utils/logging/logger_impl.hpp"
#include "utils/logging/rotating_file_sink.hpp"
#include "utils/logging/syslog_sink.hpp"
#include "utils/module_def.hpp"
#include "utils/platform.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;

namespace {

// Hands a built sink to the worker and waits for the verdict. A command
// destroyed unexecuted answers false.
bool install_sink(Logger::Impl &impl, std::unique_ptr<Sink> sink) {
    // The command must hold the last reference to the promise, which is why it is moved in. If the
    // command is destroyed unexecuted, the promise breaks and the wait below ends; a copy kept
    // here would leave the caller waiting forever.
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> future = promise->get_future();
    impl.enqueue_command(LoggerCommand(SetSinkCommand{std::move(sink), std::move(promise)}));
    return wait_answer(future, false);
}

template <typename MakeSink> bool set_sink_frame(const char *method, const char *kind, MakeSink &&make) {
    if (!logger_is_loggable(method))
        return false;
    Logger::Impl &impl = Logger::Impl::get();
    try {
        // make() runs before anything is queued, so a constructor that throws leaves the current
        // sink in place.
        return install_sink(impl, make());
    } catch (const std::exception &e) {
        std::string text;
        // Building the text can itself throw when memory is short; the setter then returns false
        // without a report.
        try {
            text = fmt::format("Failed to create {}: {}", kind, e.what());
        } catch (...) {
            return false;
        }
        // The answer is ignored because the setter has failed either way. Waiting means the worker
        // has dealt with the report before the caller goes on, though the error callback may still
        // run later on the dispatcher thread.
        impl.enqueue_and_wait<SinkCreationErrorCommand>(false, std::move(text));
        return false;
    }
}

} // namespace

void startup_plain_logfile(const char *arg) {
    // A null or empty argument keeps the current sink and is not a failure.
    if (arg == nullptr || *arg == '\0')
        return;
    if (!Logger::instance().set_logfile(arg))
        std::fprintf(stderr, "WARNING: failed to open log file '%s', falling back to console\n", arg);
}

// "path|max_file_size|max_backup_files"; numbers that are not numbers throw
// out of the start-up callback on purpose (the lifecycle reports the failure).
void startup_rotating_logfile(const char *arg) {
    if (arg == nullptr || *arg == '\0')
        return;
    const std::string_view text(arg);
    // The first two bars split the text, so the path itself must hold none. With
    // "/tmp/a.log|1048576|5", first is 10 and second is 18, giving the path "/tmp/a.log", the size
    // "1048576" and the count "5".
    const size_t first = text.find('|');
    const size_t second = first == std::string_view::npos ? first : text.find('|', first + 1);
    // Only missing bars are caught here. An empty number, as in "a.log||5", passes this test and
    // makes stoull throw below.
    if (first == std::string_view::npos || first + 1 == text.size() || second == std::string_view::npos) {
        std::fprintf(stderr, "WARNING: StartupLogFileSink: malformed rotating logfile arg '%s'\n", arg);
        return;
    }
    const std::string path(text.substr(0, first));
    const uint64_t max_size = std::stoull(std::string(text.substr(first + 1, second - first - 1)), nullptr, 10);
    const uint64_t max_files = std::stoull(std::string(text.substr(second + 1)), nullptr, 10);
    std::error_code ec;
    if (!Logger::instance().set_rotating_logfile(path, max_size, max_files, ec))
        std::fprintf(stderr, "WARNING: failed to open rotating log file '%s': %s, falling back to console\n",
                     path.c_str(), ec.message().c_str());
}

bool Logger::set_console() {
    return set_sink_frame("Logger::set_console", "ConsoleSink", [] { return std::make_unique<ConsoleSink>(); });
}

bool Logger::set_logfile(const std::string &path) {
    return set_logfile(path, true);
}

bool Logger::set_logfile(const std::string &path, bool use_flock) {
    // Capturing by reference is enough, since set_sink_frame calls the lambda before it returns.
    return set_sink_frame("Logger::set_logfile", "FileSink",
                          [&] { return std::make_unique<FileSink>(path, use_flock); });
}

bool Logger::set_syslog(const char *ident, int option, int facility) {
    return set_sink_frame("Logger::set_syslog", "SyslogSink", [&] {
        return std::make_unique<SyslogSink>(ident != nullptr ? ident : "", option, facility);
    });
}

bool Logger::set_rotating_logfile(const fs::path &path, std::size_t max_file_size, std::size_t max_backup_files,
                                  std::error_code &ec) noexcept {
    return set_rotating_logfile(path, max_file_size, max_backup_files, true, ec);
}

// A false result with ec clear means that the sink was built but not installed, for example
// because a later setter in the same batch superseded it. Nothing may escape this noexcept
// function, hence the catch-all at the end.
bool Logger::set_rotating_logfile(const fs::path &path, std::size_t max_file_size, std::size_t max_backup_files,
                                  bool use_flock, std::error_code &ec) noexcept {
    if (!logger_is_loggable("Logger::set_rotating_logfile")) {
        ec = std::error_code(EOPNOTSUPP, std::generic_category());
        return false;
    }
    ec.clear();
    Logger::Impl &impl = Logger::Impl::get();
    try {
        // Made absolute now, so a later change of working directory cannot move the log. From
        // /srv, "logs/../app.log" becomes "/srv/app.log"; this works on the text alone and follows
        // no symbolic links.
        const fs::path target = fs::absolute(path).lexically_normal();
        const fs::path dir = target.parent_path();
        if (!dir.empty()) {
            if (!fs::exists(dir)) {
                fs::create_directories(dir, ec);
                if (ec)
                    return false;
            }
            ec.clear();
            // Prove the directory writable before the sink takes the file.
            try {
                const fs::path probe = dir / fmt::format("quorvane_write_check_{}.tmp", platform::monotonic_time_ns());
                // O_EXCL makes the probe fail on an existing name instead of touching that file.
                // On failure errno is read at once, before another call can overwrite it, and
                // reaches the caller only through ec, not the error callback.
                const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (fd == -1) {
                    ec = std::error_code(errno, std::generic_category());
                    return false;
                }
                ::close(fd);
                ::unlink(probe.c_str());
            } catch (...) {
                ec = std::error_code(EINVAL, std::generic_category());
                return false;
            }
        }
        return install_sink(impl, std::make_unique<RotatingFileSink>(target, max_file_size, max_backup_files, use_flock));
    } catch (const std::exception &e) {
        // Set before the report is built, so the caller gets an error code even if formatting or
        // queueing fails. The exception's own text goes only to the error callback.
        ec = std::error_code(EINVAL, std::generic_category());
        try {
            impl.enqueue_and_wait<SinkCreationErrorCommand>(
                false, fmt::format("Failed to set rotating log file: {}", e.what()));
        } catch (...) {
        }
        return false;
    } catch (...) {
        ec = std::error_code(EINVAL, std::generic_category());
        return false;
    }
}

ModuleDef Logger::GetStartupLogFileSinkModule(const std::string &path, std::optional<RotatingLogConfig> rotating) {
    ModuleDef def("StartupLogFileSink");
    // The setters panic while the logger is NotStarted, so its module has to start first.
    def.add_dependency("quorvane::utils::Logger");
    if (!rotating)
        def.set_startup(&startup_plain_logfile, path);
    else
        def.set_startup(&startup_rotating_logfile,
                        fmt::format("{}|{}|{}", path, rotating->max_file_size, rotating->max_backup_files));
    return def;
}

} // namespace quorvane::utils
