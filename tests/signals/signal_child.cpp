/*
 * Forks a test body into a child process and lets the parent drive it by signals and text while
 * collecting its output. Both factories return a ConsoleChild that owns the pid and the parent's
 * descriptors. Waiting for output goes through read_some, which appends to output_ and latches
 * eof_; the expect calls search output_ from cursor_, so matches are consumed in order. finish
 * collects the rest and reaps the child, and the destructor kills one that was never finished. The
 * free functions read /proc to compare threads and descriptors before and after an action.
 */
#include "signal_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

namespace quorvane::test {

namespace {
// Turns the body into an exit code: its own return value, or 99 for any exception, so nothing
// unwinds into the test runner's copied stack.
int run_body(const std::function<int()> &body) {
    int rc = 1;
    try {
        rc = body();
    } catch (...) {
        rc = 99;
    }
    // _exit skips the stdio flush, and stdout on a pipe is fully buffered, so unflushed text would
    // be lost.
    std::fflush(nullptr);
    return rc;
}

int count_entries(const char *dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}
} // namespace

ConsoleChild ConsoleChild::with_pipes(const std::function<int()> &body) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Bytes still buffered at the fork would be copied into the child and printed a second time,
    // into the test's pipe.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // The child keeps only the copies on 0, 1 and 2. Holding in[1] open would keep its own
        // stdin from ever reaching end of file.
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        _exit(run_body(body));
    }
    close(in[0]);
    // While the parent holds this write end, reading out[0] never reports end of output, even
    // after the child exits.
    close(out[1]);
    ConsoleChild c;
    c.pid_ = pid;
    c.out_fd_ = out[0];
    c.in_fd_ = in[1];
    return c;
}

ConsoleChild ConsoleChild::on_pty(const std::function<int()> &body) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios t{};
    tcgetattr(slave, &t);
    // Set before the fork, so the child's first byte is already covered. Without OPOST off, "\n"
    // would arrive as "\r\n" and exact text matches would fail.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(master);
        // Starts a new session with the terminal as its controlling one and puts it on 0, 1 and 2.
        // Code 98 tells this failure apart from a body that threw.
        if (login_tty(slave) != 0) _exit(98);
        _exit(run_body(body));
    }
    // The master reports the hangup only once no process holds the slave side, so the parent's
    // copy has to go.
    close(slave);
    ConsoleChild c;
    c.pid_ = pid;
    c.out_fd_ = master;
    c.in_fd_ = master;
    return c;
}

// The source gives up the pid and descriptors; otherwise its destructor would kill the child the
// new object now drives.
ConsoleChild::ConsoleChild(ConsoleChild &&o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), in_fd_(o.in_fd_), output_(std::move(o.output_)), cursor_(o.cursor_),
      eof_(o.eof_) {
    o.pid_ = -1;
    o.out_fd_ = o.in_fd_ = -1;
}

ConsoleChild::~ConsoleChild() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_child(pid_);
    }
    // On a terminal both members hold the same descriptor, which must be closed once.
    if (in_fd_ >= 0 && in_fd_ != out_fd_) close(in_fd_);
    if (out_fd_ >= 0) close(out_fd_);
}

void ConsoleChild::signal(int signo) const { kill(pid_, signo); }

// Sends at least once, even with a zero bound. The bound is checked between tries, so with 10 s
// and 2 s a last try begun just before 10 s can end near 12 s.
bool ConsoleChild::signal_until(int signo, const std::string &text, std::chrono::milliseconds within,
                                std::chrono::milliseconds per_try) {
    const auto end = std::chrono::steady_clock::now() + scaled(within);
    do {
        signal(signo);
        if (expect(text, per_try)) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool ConsoleChild::signal_until_regex(int signo, const std::string &pattern, std::chrono::milliseconds within,
                                      std::chrono::milliseconds per_try) {
    const auto end = std::chrono::steady_clock::now() + scaled(within);
    do {
        signal(signo);
        if (expect_regex(pattern, per_try)) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Sends nothing when the end of output was already seen. What arrives meanwhile is stored without
// moving cursor_.
bool ConsoleChild::signal_until_end(int signo, std::chrono::milliseconds within, std::chrono::milliseconds per_try) {
    const auto end = std::chrono::steady_clock::now() + scaled(within);
    while (!eof_ && std::chrono::steady_clock::now() < end) {
        signal(signo);
        const auto deadline = std::chrono::steady_clock::now() + scaled(per_try);
        while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(deadline);
    }
    return eof_;
}

// Repeats after partial writes and interruptions; on any other failure the rest of the text is
// dropped silently.
void ConsoleChild::send(const std::string &text) const {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// True means "look again", not "data arrived": an interrupted poll or read also returns true.
// Callers therefore check their own deadline.
bool ConsoleChild::read_some(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    // Rounds down to whole milliseconds, so with 0.4 ms left this returns false slightly before
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{out_fd_, POLLIN, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) return true;
    if (rc <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) { // EOF on a pipe, EIO on a terminal master once the child is gone
        eof_ = true;
        return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

bool ConsoleChild::expect(const std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        const size_t at = output_.find(text, cursor_);
        if (at != std::string::npos) {
            // With "READY\n" found at 0, cursor_ becomes 6, and a second search for it needs a
            // second occurrence.
            cursor_ = at + text.size();
            return true;
        }
        // A false from read_some alone does not end the wait; only end of output or the passed
        // deadline does, after the buffer has been searched.
        if (!read_some(deadline) && (eof_ || std::chrono::steady_clock::now() >= deadline)) return false;
    }
}

// Matches as soon as the bytes so far allow, so a pattern ending in "[0-9]+" can stop inside a
// number; end it with fixed text.
bool ConsoleChild::expect_regex(const std::string &pattern, std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        std::smatch m;
        const std::string rest = output_.substr(cursor_);
        if (std::regex_search(rest, m, re)) {
            // Positions count from the start of rest: cursor_ 6 with a match at 2 of length 3
            // gives 11.
            cursor_ += static_cast<size_t>(m.position(0) + m.length(0));
            return true;
        }
        if (!read_some(deadline) && (eof_ || std::chrono::steady_clock::now() >= deadline)) return false;
    }
}

// Leaves cursor_ alone, so a later expect can still match what was read here.
void ConsoleChild::drain_for(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!read_some(deadline) && eof_) return;
    }
}

ChildResult ConsoleChild::finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (!eof_ && std::chrono::steady_clock::now() < deadline) read_some(deadline);
    if (!eof_) kill(pid_, SIGKILL);
    ChildResult r = wait_child(pid_);
    // The pid is reaped and may be reused by the kernel, so the destructor must not signal it.
    pid_ = -1;
    // The child may have written its last bytes after the kill decision.
    while (!eof_ && read_some(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
    }
    r.output = output_;
    return r;
}

std::set<int> thread_ids() {
    // ThreadSanitizer starts a thread of its own beside the first thread a
    // process creates. Create and end one first, so that a snapshot taken
    // before install already holds it and the watcher is the one new thread.
    static pid_t primed = 0;
    // Keyed by pid because a forked child inherits the static but not the parent's other threads,
    // and so must prime again.
    if (primed != getpid()) {
        primed = getpid();
        std::thread([] {}).join();
    }
    std::set<int> ids;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ids.insert(std::atoi(it->path().filename().c_str()));
    return ids;
}

// For example, {10} and {10, 11} give 11, while {10} and {10, 11, 12} give -1, as do equal sets.
int new_thread(const std::set<int> &before, const std::set<int> &after) {
    int found = -1;
    for (int tid : after) {
        if (before.count(tid) != 0) continue;
        if (found != -1) return -1;
        found = tid;
    }
    return found;
}

bool thread_alive(int tid) {
    std::error_code ec;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid), ec);
}

// Tests the thread before the clock, so one that has already ended yields true even with a zero
// limit.
bool wait_thread_end(int tid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    while (thread_alive(tid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
// The count includes the descriptor that listing the directory opens, so compare two results
// instead of reading one as an exact total.
int open_fd_count() { return count_entries("/proc/self/fd"); }

} // namespace quorvane::test
