#include "utils/interactive_signal_handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/platform/diagnostics.hpp"
#include "utils/platform/signal_handler_internal.hpp"

namespace quorvane {

namespace {

using SignalFn = void (*)(int);

// How often the watcher re-checks the stop flag when nothing arrives.
constexpr int kWatchIntervalMs = 500;

// Shared by every instance, hence one installed handler per process.
// The handler reads these, so they must be lock-free.
std::atomic<int32_t> g_signal_count{0};
std::atomic<int> g_wake_pipe[2] = {-1, -1}; // read end, write end
std::atomic<bool> g_force_exit{false};
// Handlers between their load of the write end and the end of their write.
// uninstall takes the descriptor out of reach, then waits for this to reach
// zero before closing it, so a late handler never writes into a descriptor
// number that has meanwhile been reused for something else. Both sides use
// seq_cst: a handler that enters after uninstall read zero also loads -1.
std::atomic<int> g_handlers_in_flight{0};

static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// What the forced exit removes: a path copied once and never freed (a
// handler may read it at any time), with the identity of its file when set.
struct ForcedExitUnlink {
    const char *path;
    dev_t dev;
    ino_t ino;
};
std::atomic<const ForcedExitUnlink *> g_forced_exit_unlink{nullptr};

// open, fstat, close and unlink are async-signal-safe.
void unlink_before_forced_exit() {
    const ForcedExitUnlink *target = g_forced_exit_unlink.load();
    if (target == nullptr) return;
    const int fd = ::open(target->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && st.st_dev == target->dev && st.st_ino == target->ino;
    ::close(fd);
    if (same) ::unlink(target->path);
}

// Async-signal-safe only: an atomic add, _Exit, write and the unlink above.
extern "C" void signal_handler_impl(int /*signo*/) {
    const int saved_errno = errno;
    const int32_t count = g_signal_count.fetch_add(1) + 1;
    if (count > 2) {
        unlink_before_forced_exit();
        _Exit(1);
    }
    g_handlers_in_flight.fetch_add(1);
    const int wfd = g_wake_pipe[1].load();
    if (wfd >= 0) {
        // A full pipe loses the byte; the counter is what matters.
        const char byte = 'S';
        [[maybe_unused]] const ssize_t n = ::write(wfd, &byte, 1);
    }
    g_handlers_in_flight.fetch_sub(1);
    errno = saved_errno;
}

void write_wake_byte(char byte) {
    const int wfd = g_wake_pipe[1].load();
    if (wfd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(wfd, &byte, 1);
    }
}

// Every line the watcher prints goes through here. Its output may have nowhere
// to go (stderr closed, a full disk, a pipe whose reader left with SIGPIPE
// ignored): the error is swallowed so the watcher never dies from its own
// output. False when not all of `text` was written.
bool write_stderr(std::string_view text) noexcept {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

template <typename... Args> bool print_stderr(fmt::format_string<Args...> fmt_str, Args &&...args) noexcept {
    try {
        return write_stderr(fmt::format(fmt_str, std::forward<Args>(args)...));
    } catch (...) {
        return false; // out of memory while formatting
    }
}

// Moves a new descriptor above the standard three: with stderr closed the
// pipe would otherwise become descriptor 2 and catch the watcher's output.
int above_stdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void drain_pipe(int rfd) {
    char buf[64];
    while (::read(rfd, buf, sizeof buf) > 0) {
    }
}

// poll that survives signals landing on this thread: a second Ctrl-C during
// the prompt interrupts poll, and the byte it wrote must still be seen.
// A negative limit waits without limit, as poll itself does.
int poll_until(pollfd *fds, nfds_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int wait_ms = -1;
        if (limit.count() >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        }
        const int rc = ::poll(fds, n, wait_ms);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    char buf[32] = {};
    if (localtime_r(&now, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

} // namespace

struct InteractiveSignalHandler::Impl {
    std::string program_name;
    int32_t prompt_timeout_s;
    bool force_interactive;
    bool force_non_interactive;
    std::atomic<bool> *shutdown_flag;
    std::function<std::string()> status_callback;
    std::mutex callback_mutex;
    std::thread watcher_thread;
    std::atomic<bool> installed{false};
    bool interactive = false;
    SignalFn previous_sigint = SIG_ERR;
    SignalFn previous_sigterm = SIG_ERR;

    Impl(SignalHandlerConfig cfg, std::atomic<bool> *flag)
        : program_name(std::move(cfg.program_name)), prompt_timeout_s(cfg.prompt_timeout_s),
          force_interactive(cfg.force_interactive), force_non_interactive(cfg.force_non_interactive),
          shutdown_flag(flag) {}

    // Unshown: the prompt could not be written, so nobody can answer it.
    enum class Answer { Confirmed, Interrupted, Resume, Unshown };

    void watcher_loop();
    Answer prompt();
    std::string status_text();
    // Prints and logs the decision, raises the program's flag.
    void conclude(const std::string &text, bool names_program);
};

//  Watcher states, one pass per wake-up:
//
//   wait (pipe / 500 ms) --count 0--> wait
//        |count >= 2 -----------------------------> outcome (double interrupt)
//        |count 1, not interactive ---------------> outcome (signal received)
//        |count 1, flag already set --------------> outcome (already in progress)
//        |count 1 --> prompt --y -----------------> outcome (confirmed)
//                       |--2nd signal ------------> outcome (double interrupt)
//                       |--other / none--> resume: count = 0, drain, wait
//
//  An outcome ends the thread; later deliveries only count toward _Exit(1).
void InteractiveSignalHandler::Impl::watcher_loop() {
    for (;;) {
        if (g_force_exit.load()) return;

        const int rfd = g_wake_pipe[0].load();
        if (rfd >= 0) {
            pollfd pfd{rfd, POLLIN, 0};
            if (::poll(&pfd, 1, kWatchIntervalMs) <= 0) continue;
            char buf[16];
            [[maybe_unused]] const ssize_t n = ::read(rfd, buf, sizeof buf);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchIntervalMs));
            if (g_signal_count.load() <= 0) continue; // the top of the loop checks the stop flag
        }

        const int32_t count = g_signal_count.load();
        if (count <= 0) continue;

        if (count >= 2) {
            conclude("Shutdown confirmed (double interrupt).", false);
            return;
        }
        if (!interactive) {
            conclude(fmt::format("{}: signal received, shutting down.", program_name), true);
            return;
        }
        if (shutdown_flag != nullptr && shutdown_flag->load()) {
            conclude(fmt::format("{}: shutdown already in progress.", program_name), true);
            return;
        }
        const Answer answer = prompt();
        if (answer == Answer::Confirmed || answer == Answer::Interrupted) {
            conclude(answer == Answer::Confirmed ? "Shutdown confirmed." : "Shutdown confirmed (double interrupt).",
                     false);
            return;
        }
        if (answer == Answer::Unshown) {
            conclude(fmt::format("{}: signal received, shutting down.", program_name), true);
            return;
        }

        platform::diagnose(platform::DiagLevel::Info, "{}: Ctrl-C prompt — user chose to resume.", program_name);
        // Drain before the reset: a delivery after the drain then counts as
        // a fresh first signal and its byte is still in the pipe.
        const int drain_fd = g_wake_pipe[0].load();
        if (drain_fd >= 0) drain_pipe(drain_fd);
        g_signal_count.store(0);
    }
}

std::string InteractiveSignalHandler::Impl::status_text() {
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (!status_callback) return {};
    try {
        return status_callback();
    } catch (...) {
        return "  (status callback threw an exception)";
    }
}

InteractiveSignalHandler::Impl::Answer InteractiveSignalHandler::Impl::prompt() {
    bool shown = print_stderr("\n[{}] {} interrupted\n\n", local_time_now(), program_name);
    const std::string status = shown ? status_text() : std::string();
    if (shown && !status.empty()) shown = print_stderr("{}\n\n", status);
    if (shown) shown = print_stderr("Shut down? (y/[n], {}s timeout) ", prompt_timeout_s);
    if (!shown) return Answer::Unshown;

    const int rfd = g_wake_pipe[0].load();
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {rfd, POLLIN, 0}};
    const nfds_t nfds = rfd >= 0 ? 2 : 1;
    const int rc = poll_until(fds, nfds, std::chrono::milliseconds(int64_t{prompt_timeout_s} * 1000));

    const auto no_answer = [this] {
        print_stderr("No answer for {}s — resuming operation.\n", prompt_timeout_s);
        return Answer::Resume;
    };
    if (rc <= 0) return no_answer();

    char buf[16];
    if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
        [[maybe_unused]] const ssize_t n = ::read(rfd, buf, sizeof buf);
        // The byte is a second signal, or uninstall waking the prompt.
        return g_signal_count.load() >= 2 ? Answer::Interrupted : Answer::Confirmed;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n >= 1 && (buf[0] == 'y' || buf[0] == 'Y')) return Answer::Confirmed;
        write_stderr("Resuming operation.\n");
        return Answer::Resume;
    }
    return no_answer(); // hang-up or error on stdin without input
}

void InteractiveSignalHandler::Impl::conclude(const std::string &text, bool names_program) {
    write_stderr(text + "\n");
    if (names_program)
        platform::emit_diagnostic(platform::DiagLevel::Info, text);
    else
        platform::diagnose(platform::DiagLevel::Info, "{}: {}", program_name, text);
    if (shutdown_flag != nullptr) shutdown_flag->store(true);
}

InteractiveSignalHandler::InteractiveSignalHandler(SignalHandlerConfig config,
                                                   std::atomic<bool> *shutdown_flag)
    : pImpl(std::make_unique<Impl>(std::move(config), shutdown_flag)) {}

InteractiveSignalHandler::~InteractiveSignalHandler() {
    if (!pImpl) return;
    if (pImpl->installed.load()) uninstall();
    // The module's shut-down must not reach a destroyed handler.
    InteractiveSignalHandler *self = this;
    detail::signal_handler_lifecycle_instance().compare_exchange_strong(self, nullptr);
}

void InteractiveSignalHandler::set_forced_exit_unlink(const std::string &path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        g_forced_exit_unlink.store(nullptr);
        return;
    }
    // Kept for the life of the process, never destroyed: a handler may be
    // reading an earlier one, also during the exit's static destructors.
    static std::mutex *const kept_mu = new std::mutex;
    static std::vector<const ForcedExitUnlink *> *const kept = new std::vector<const ForcedExitUnlink *>;
    char *const copy = new char[path.size() + 1];
    std::memcpy(copy, path.c_str(), path.size() + 1);
    const std::lock_guard<std::mutex> lk(*kept_mu);
    kept->push_back(new ForcedExitUnlink{copy, st.st_dev, st.st_ino});
    g_forced_exit_unlink.store(kept->back());
}

void InteractiveSignalHandler::install() {
    Impl &d = *pImpl;
    if (d.installed.exchange(true)) return;

    if (d.force_non_interactive)
        d.interactive = false;
    else if (d.force_interactive)
        d.interactive = true;
    else
        d.interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;

    g_signal_count.store(0);
    g_force_exit.store(false);

    // Without the pipe the watcher falls back to polling the counter.
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        fds[0] = above_stdio(fds[0]);
        fds[1] = above_stdio(fds[1]);
    }
    if (fds[0] < 0 || fds[1] < 0) {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        fds[0] = fds[1] = -1;
    }
    g_wake_pipe[0].store(fds[0]);
    g_wake_pipe[1].store(fds[1]);

    // signal() keeps the handler in place across deliveries (BSD semantics).
    d.previous_sigint = std::signal(SIGINT, signal_handler_impl);
    d.previous_sigterm = std::signal(SIGTERM, signal_handler_impl);

    d.watcher_thread = std::thread([&d] { d.watcher_loop(); });
}

void InteractiveSignalHandler::uninstall() {
    Impl &d = *pImpl;
    if (!d.installed.exchange(false)) return;

    g_force_exit.store(true);
    write_wake_byte('Q');
    if (d.watcher_thread.joinable()) d.watcher_thread.join();

    if (d.previous_sigint != SIG_ERR) std::signal(SIGINT, d.previous_sigint);
    if (d.previous_sigterm != SIG_ERR) std::signal(SIGTERM, d.previous_sigterm);

    // Take each descriptor out of reach of a late handler, and let a handler
    // that already loaded the write end (on another thread) finish its write,
    // before closing.
    int old[2];
    for (int i = 0; i < 2; ++i) old[i] = g_wake_pipe[i].exchange(-1);
    while (g_handlers_in_flight.load() != 0) std::this_thread::yield();
    for (int fd : old)
        if (fd >= 0) ::close(fd);
}

bool InteractiveSignalHandler::is_installed() const { return pImpl && pImpl->installed.load(); }

void InteractiveSignalHandler::set_status_callback(std::function<std::string()> callback) {
    std::function<std::string()> old;
    {
        std::lock_guard<std::mutex> lock(pImpl->callback_mutex);
        old = std::exchange(pImpl->status_callback, std::move(callback));
    }
    // `old` is destroyed here, outside the lock.
}

namespace detail {

std::atomic<InteractiveSignalHandler *> &signal_handler_lifecycle_instance() {
    static std::atomic<InteractiveSignalHandler *> instance{nullptr};
    return instance;
}

} // namespace detail

} // namespace quorvane
