#include "utils/logging/write_outage.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "utils/platform.hpp"

namespace quorvane::utils {

bool WriteOutage::record_loss(uint64_t lines, Clock::time_point now) {
    if (lines == 0)
        return false;
    if (active_) {
        lost_ += lines;
        return false;
    }
    active_ = true;
    lost_ = lines;
    first_loss_ = now;
    if (last_notice_ && now - *last_notice_ < kNoticeInterval)
        return false;
    last_notice_ = now;
    return true;
}

std::string WriteOutage::summary(Clock::time_point now) const {
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - first_loss_).count()) / 1e9;
    return fmt::format("Summary: At this point in time, the Logger lost {} messages over {:.2f}s because the log "
                       "could not be written.",
                       lost_, seconds);
}

namespace {

// A pipe with no reader would end a program that keeps SIGPIPE's default:
// the signal is blocked in this thread for the write, and one the write
// raised is taken before the mask is restored.
class PipeSignalHeld {
  public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
        was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHeld() {
        if (!held_)
            return;
        if (raised && !was_pending_) {
            const timespec none{};
            (void)::sigtimedwait(&pipe_, nullptr, &none);
        }
        (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld &) = delete;
    PipeSignalHeld &operator=(const PipeSignalHeld &) = delete;

    bool raised = false;

  private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool held_ = false;
    bool was_pending_ = false;
};

} // namespace

void write_stderr_notice(std::string_view text) noexcept {
    try {
        const std::string line = fmt::format("{}: {}\n", platform::get_executable_name(false), text);
        PipeSignalHeld held;
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                held.raised = n < 0 && errno == EPIPE;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    } catch (...) {
        // out of memory while formatting: the notice is lost, the log is not
    }
}

} // namespace quorvane::utils
