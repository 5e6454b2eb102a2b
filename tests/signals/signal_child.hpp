#pragma once
// A forked child whose console the test drives: through plain pipes (no
// terminal) or through a pseudo-terminal (the child's stdin, stdout and stderr
// are the terminal, as for a program started from a shell).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test {

// The bounds on waits for output, a child's end or a thread's end stretch
// with the test time scale (test_timing.hpp); drain_for's span does not.
class ConsoleChild {
public:
    // stdin from a pipe the test writes; stdout and stderr into one pipe.
    static ConsoleChild with_pipes(const std::function<int()> &body);
    // stdin, stdout and stderr on a new pseudo-terminal that is the child's
    // controlling terminal; echo and output processing off so the test sees
    // exactly the bytes the child wrote.
    static ConsoleChild on_pty(const std::function<int()> &body);

    ConsoleChild(ConsoleChild &&other) noexcept;
    ConsoleChild &operator=(ConsoleChild &&) = delete;
    ~ConsoleChild();

    pid_t pid() const { return pid_; }
    void signal(int signo) const;
    // Sends `signo` until `text` appears (each try waits `per_try`), for at
    // most `within` (both scaled). Under ThreadSanitizer a process-directed
    // signal can land on the sanitizer's own thread and never reach the
    // handler; a delivery that did reach it shows its output well within one
    // try, so it is not sent twice.
    bool signal_until(int signo, const std::string &text, std::chrono::milliseconds within = std::chrono::seconds(10),
                      std::chrono::milliseconds per_try = std::chrono::seconds(2));
    // The same with a regular expression.
    bool signal_until_regex(int signo, const std::string &pattern,
                            std::chrono::milliseconds within = std::chrono::seconds(10),
                            std::chrono::milliseconds per_try = std::chrono::seconds(2));
    // Sends `signo` until the child's output ends (it exited); true when it did.
    bool signal_until_end(int signo, std::chrono::milliseconds within = std::chrono::seconds(10),
                          std::chrono::milliseconds per_try = std::chrono::seconds(2));
    // Writes to the child's stdin (on a terminal: types it).
    void send(const std::string &text) const;

    // Reads output until `text` appears after the last match; true when it
    // did within `limit`. The next search starts behind the match.
    bool expect(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Same with an ECMAScript regular expression.
    bool expect_regex(const std::string &pattern, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads whatever arrives during `span`.
    void drain_for(std::chrono::milliseconds span);

    // Reads to the end of output, then reaps the child (killing it when it
    // outlives `limit`). The result carries the whole output.
    ChildResult finish(std::chrono::milliseconds limit = std::chrono::seconds(15));

    const std::string &output() const { return output_; }

private:
    ConsoleChild() = default;
    // false on end of output or when `deadline` passed without data.
    bool read_some(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1; // may equal out_fd_ (terminal master)
    std::string output_;
    size_t cursor_ = 0;
    bool eof_ = false;
};

// Kernel thread ids of the calling process.
std::set<int> thread_ids();
// The one thread that is in `after` but not in `before`; -1 unless exactly one.
int new_thread(const std::set<int> &before, const std::set<int> &after);
// The thread `tid` of the calling process has not ended.
bool thread_alive(int tid);
// Waits until thread `tid` has ended; false when it still runs after `limit`.
bool wait_thread_end(int tid, std::chrono::milliseconds limit);
// Number of open descriptors of the calling process.
int open_fd_count();

} // namespace quorvane::test
