#pragma once
// Lines the sink could not take (a full disk, the file-size limit, a file
// that cannot be opened), counted from the first failed write until the log
// takes a line again. The logger then writes the summary line first, so a
// gap in the log always says how many lines it lost.
//
// Not thread-safe: the logger's sink mutex guards it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::utils {

class WriteOutage {
  public:
    using Clock = std::chrono::steady_clock;
    // At most one stderr notice per interval, however often the log fails.
    static constexpr Clock::duration kNoticeInterval = std::chrono::seconds(60);

    // Counts `lines` lost. True when they start an outage and a stderr
    // notice is due.
    bool record_loss(uint64_t lines, Clock::time_point now = Clock::now());
    bool active() const { return active_; }
    // The summary of the outage so far, as the log shows it.
    std::string summary(Clock::time_point now = Clock::now()) const;
    // The summary reached the log: the next failure starts a new outage.
    void end() { active_ = false; }

  private:
    bool active_ = false;
    uint64_t lost_ = 0;
    Clock::time_point first_loss_{};
    std::optional<Clock::time_point> last_notice_;
};

// "<program>: <text>\n" on stderr with write(2); a failure is ignored, since
// stderr may be on the same full disk, closed, or a pipe with no reader (no
// SIGPIPE reaches the process for it).
void write_stderr_notice(std::string_view text) noexcept;

} // namespace quorvane::utils
