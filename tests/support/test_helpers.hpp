#pragma once
// Fixtures shared by every test binary: forked children, unique names for
// shared-memory objects, temporary folders.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvane::test {

// How a child ended: exit code, or the signal that killed it.
struct ChildResult {
    bool exited = false;
    int exit_code = -1;
    bool signaled = false;
    int signal = 0;
    std::string output; // what the child wrote to stdout and stderr
    // ChildGuard::kill_and_reap: every process the child had started ended
    // within the bound.
    bool descendants_ended = true;
};

// Runs `body` in a forked child; the child exits with body's return value
// (or dies by whatever kills it). Captures stdout+stderr when asked. A child
// still running near ctest's time-out of the row (row_wait_end) is killed,
// and the result says so.
ChildResult run_in_child(const std::function<int()> &body, bool capture_output = true);

// Forks a child that runs `body` and returns its pid at once (no capture).
pid_t spawn_child(const std::function<int()> &body);

// Waits for a child spawned with spawn_child; one still running near ctest's
// time-out of the row (row_wait_end) is killed, with a line that says so.
ChildResult wait_child(pid_t pid);

// The same, but a child that outlives `limit` is killed (SIGKILL) and the
// result says so: for tests that guard against a hang.
ChildResult wait_child_for(pid_t pid, std::chrono::milliseconds limit);

// Kills (SIGKILL) and reaps a forked child when the scope ends, unless it
// was waited for through the guard: a test that fails half-way leaves
// nothing running. Only the process that made the guard acts on it.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid);
    ~ChildGuard();
    ChildGuard(const ChildGuard &) = delete;
    ChildGuard &operator=(const ChildGuard &) = delete;
    pid_t pid() const { return pid_; }
    // Kills and reaps now, with every process the child started (a PID
    // namespace's init and what it forked, say); returns once each of those
    // has ended too (its descriptors closed, its locks dropped), bounded by
    // a scaled time.
    ChildResult kill_and_reap();

private:
    pid_t pid_;
    pid_t owner_;
};

// "/qvr_test_<prefix>_<pid>_<counter>": unique per test run and call. The
// first call of a process also removes what dead test processes left (see
// remove_shm_of_dead_tests).
std::string unique_shm_name(const std::string &prefix);

// Removes the shared-memory objects "qvr_test_<prefix>_<pid>_<n>" and
// "qvr_run_<prefix>_<pid>_<n>" whose <pid> no longer runs: a test killed by
// ctest's time limit never reached its own cleanup. The names of running
// processes (tests beside this one) stay. Returns how many were removed.
std::size_t remove_shm_of_dead_tests();

// remove_shm_of_dead_tests once per process: every helper that makes test
// shared-memory names calls it before its first name.
void remove_shm_of_dead_tests_once();

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    // Under `parent` instead, e.g. "/dev/shm" for a test whose many fsyncs
    // would crawl on a busy disk.
    explicit TempDir(const std::filesystem::path &parent);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path &path);

// Replaces a file's contents with `bytes` (plain write, not atomic), making
// its missing parent folders first.
void write_file(const std::filesystem::path &path, const std::string &bytes);

// Permission bits of a file (links followed); 0 when it cannot be read.
unsigned file_mode(const std::filesystem::path &path);

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM", "RssAnon"); 0 when
// unreadable.
std::size_t proc_status_kb(pid_t pid, const std::string &field);

// Files in `dir` named like atomic-write temporaries ("<name>.tmp.XXXXXX").
int temporaries_in(const std::filesystem::path &dir);

// Runs each call on a thread of its own, all released at once, and waits
// for them up to the scaled `bound`. A call still running then will not come
// back: `what` is reported and the process ends with exit code 1 (for forked
// scenario children, whose parent fails the test).
void run_together_or_exit(const std::vector<std::function<void()>> &calls, std::chrono::milliseconds bound,
                          const std::string &what);

// A listening TCP socket on an ephemeral loopback port that never accepts:
// the port is taken while the object lives, and a connection to it waits in
// the kernel's backlog without a word (ZeroMQ's greeting never comes).
class TakenPort {
public:
    TakenPort();
    ~TakenPort();
    TakenPort(const TakenPort &) = delete;
    TakenPort &operator=(const TakenPort &) = delete;
    int port() const { return port_; }
    int fd() const { return fd_; } // to accept on
    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace quorvane::test
