/*
 * Forks test children and bounds the wait for them by the running test's time, next to helpers for
 * shared-memory names, files, /proc data, threads and ports. spawn_child() notes each child in a
 * set, the waiting functions take it out once reaped, and a gtest listener kills what is left when
 * a test ends. Each record of children is tied to the process that made it, because a fork copies
 * the record too. Shared-memory names carry their creator's pid, which lets a later process remove
 * the segments of dead ones.
 */
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <mutex>
#include <set>
#include <cerrno>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace quorvane::test {

namespace {

// The start of the running test, as steady_clock ticks (0 before the first).
std::atomic<std::chrono::steady_clock::rep> g_test_start{0};

// Restarts the time allowance of row_wait_end() with each test. gtest owns the listener once it is
// appended.
class TestStartClock : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        g_test_start = std::chrono::steady_clock::now().time_since_epoch().count();
    }
};

// Installed before main: every test's start is seen.
const bool kTestStartClockInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestStartClock);
    return true;
}();

} // namespace

std::chrono::steady_clock::time_point row_wait_end() {
    using Clock = std::chrono::steady_clock;
    // Used before any test has started; being static, it keeps later calls from moving the end
    // further away.
    static const Clock::rep first_use = Clock::now().time_since_epoch().count();
    // With a row time-out of 120 s, for instance, the end lies 105 s after the test's start.
    const Clock::rep start = g_test_start.load() != 0 ? g_test_start.load() : first_use;
    // After the waits a RowBudget bounds (30 s before the time-out) and a
    // parent's room for its child (RowBudget::left_for_child).
    return Clock::time_point(Clock::duration(start)) + std::chrono::seconds(QUORVANE_ROW_TIMEOUT_S) -
           std::chrono::seconds(15);
}

namespace {
ChildResult decode_status(int status) {
    ChildResult r;
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signaled = true;
        r.signal = WTERMSIG(status);
    }
    return r;
}

// An exception becomes exit code 99 here, since it must not unwind into the frames the child
// copied from the test process.
int run_body(const std::function<int()> &body) {
    int rc = 1;
    try {
        rc = body();
    } catch (...) {
        rc = 99;
    }
    // The callers end with _exit, which does not write out stdio buffers.
    std::fflush(nullptr);
    return rc;
}
} // namespace

// Output is read to its end before the child is waited for: a child that fills the pipe blocks
// until someone reads, and would never exit.
ChildResult run_in_child(const std::function<int()> &body, bool capture_output) {
    int fds[2] = {-1, -1};
    if (capture_output && pipe(fds) != 0) return {};
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (capture_output) {
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[1]);
        }
        // _exit skips the exit handlers and static destructors inherited from the test process.
        _exit(run_body(body));
    }
    std::string out;
    if (capture_output) {
        // While the parent held a write end itself, read would never report the end of the output.
        close(fds[1]);
        const auto end = row_wait_end();
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // The child is killed below; what it wrote so far is kept.
                std::fprintf(stderr, "run_in_child: child %d still writing at the end of the row's time\n",
                             static_cast<int>(pid));
                break;
            }
            pollfd p{fds[0], POLLIN, 0};
            // Sleeps at most a second at a time, which also keeps the value within int.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of output needs every copy of the write end closed, including those
                // inherited by processes the child started.
                break;
            }
        }
        close(fds[0]);
    }
    // After a time-out above the same end has passed here too, so wait_child() kills the child if
    // it still runs.
    ChildResult r = wait_child(pid);
    r.output = std::move(out);
    return r;
}

namespace {

// Children that spawn_child made and nobody has waited for yet. When a test
// ends, the test process kills and reaps the ones still running, so a test
// that failed half-way leaves no child behind (a child waiting on a pipe
// would otherwise outlive the run).
std::mutex spawned_mutex;
std::set<pid_t> spawned;
// The process whose children the set lists; -1 until the first is noted.
pid_t spawned_owner = -1;

class LeftoverChildReaper : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override {
        std::set<pid_t> left;
        {
            std::lock_guard lock(spawned_mutex);
            // A forked child inherits this listener and the set, but must not touch its parent's
            // children.
            if (getpid() != spawned_owner) return;
            // Taken out under the lock, so the waiting below happens without it.
            left.swap(spawned);
        }
        for (const pid_t pid : left) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != 0) continue; // reaped already, or not ours
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// Installs the reaper on first use, so a process that spawns nothing has no such listener.
void remember_child(pid_t pid) {
    static const bool installed = [] {
        ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverChildReaper);
        return true;
    }();
    (void)installed;
    std::lock_guard lock(spawned_mutex);
    if (spawned_owner != getpid()) {
        spawned.clear(); // a forked child's copy: not its children
        spawned_owner = getpid();
    }
    spawned.insert(pid);
}

// In a forked child whose set is still the parent's copy, this does nothing.
void forget_child(pid_t pid) {
    std::lock_guard lock(spawned_mutex);
    if (spawned_owner == getpid()) spawned.erase(pid);
}

} // namespace

pid_t spawn_child(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(run_body(body));
    // A failed fork returns -1 to the caller and is not noted.
    if (pid > 0) remember_child(pid);
    return pid;
}

ChildResult wait_child(pid_t pid) {
    const auto end = row_wait_end();
    int status = 0;
    // Polls with growing pauses of 100, 200, 400 and so on to 3200, then 5000 microseconds: quick
    // for short children, cheap for long ones.
    for (auto pause = std::chrono::microseconds(100);; pause = std::min(pause * 2, std::chrono::microseconds(5000))) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) {
            if (errno == EINTR) continue;
            // Not a child of this process, or reaped already: there is no status to decode.
            return {};
        }
        if (std::chrono::steady_clock::now() >= end) {
            std::fprintf(stderr, "wait_child: child %d still running at the end of the row's time; killed\n",
                         static_cast<int>(pid));
            kill(pid, SIGKILL);
            // Blocks until the kill has taken effect, so no zombie stays behind.
            while (waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) return {};
            }
            break;
        }
        std::this_thread::sleep_for(pause);
    }
    forget_child(pid);
    return decode_status(status);
}

// Like wait_child(), but with the caller's own limit, taken as given: callers scale it themselves.
ChildResult wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            forget_child(pid);
            return decode_status(status);
        }
        if (done < 0 && errno != EINTR) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child; its result then normally shows a signal and not an exit.
            return wait_child(pid);
        }
        usleep(5000);
    }
}

// The creating process is remembered because a fork copies the guard; the copy's destructor must
// not kill its sibling.
ChildGuard::ChildGuard(pid_t pid) : pid_(pid), owner_(getpid()) {}

ChildGuard::~ChildGuard() {
    if (pid_ > 0 && getpid() == owner_) kill_and_reap();
}

namespace {

// What /proc/<pid>/stat says of a process: its state, parent and start time.
struct ProcessEntry {
    char state = '?';
    pid_t parent = 0;
    // In clock ticks since boot. Together with the pid it tells a process from a later one that
    // got the same pid.
    unsigned long long start = 0;
};

std::optional<ProcessEntry> process_entry(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    const std::size_t name_end = line.rfind(')'); // the name may hold spaces and parentheses
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    ProcessEntry e;
    std::string skipped;
    fields >> e.state >> e.parent;
    // Counting from 1, state is field 3 and the parent field 4; skipping the 17 fields 5 to 21
    // leaves the start time, field 22.
    for (int i = 0; i < 17; ++i) fields >> skipped; // pgrp .. itrealvalue
    fields >> e.start;
    if (!fields) return std::nullopt;
    return e;
}

// The processes below `root` now, each with its start time (a pid that comes
// back later names another process).
std::map<pid_t, unsigned long long> descendants_of(pid_t root) {
    // Maps each parent to its children, from one pass over /proc.
    std::multimap<pid_t, std::pair<pid_t, unsigned long long>> children;
    std::error_code ec;
    for (const auto &dir : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = dir.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // A process that ended since the listing has no entry and is left out.
        if (const auto e = process_entry(pid)) children.emplace(e->parent, std::make_pair(pid, e->start));
    }
    std::map<pid_t, unsigned long long> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        const auto [from, to] = children.equal_range(parent);
        // Only a pid not found before is followed further, so the walk ends even if the entries,
        // read at different moments, form a loop.
        for (auto it = from; it != to; ++it)
            if (found.emplace(it->second.first, it->second.second).second) parents.push_back(it->second.first);
    }
    return found;
}

// Still running: there, the same process, and not a zombie (whose
// descriptors the kernel has closed).
bool still_running(pid_t pid, unsigned long long start) {
    // The start time is compared so that a reused pid is not taken for the old process.
    const auto e = process_entry(pid);
    return e && e->start == start && e->state != 'Z' && e->state != 'X';
}

} // namespace

ChildResult ChildGuard::kill_and_reap() {
    if (pid_ <= 0 || getpid() != owner_) return {};
    // Found before the child dies: its orphans get another parent then.
    const std::map<pid_t, unsigned long long> below = descendants_of(pid_);
    // The child goes first, so it cannot start further processes while its descendants are killed.
    kill(pid_, SIGKILL);
    for (const auto &[pid, start] : below)
        if (still_running(pid, start)) kill(pid, SIGKILL);
    ChildResult r = wait_child(pid_);
    // Makes a second call, and the destructor, do nothing.
    pid_ = -1;
    // Descendants are not this process's children, so waitpid cannot report them; /proc is polled
    // instead. They all share this one deadline.
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    for (const auto &[pid, start] : below) {
        while (still_running(pid, start) && std::chrono::steady_clock::now() < end) usleep(2000);
        if (still_running(pid, start)) {
            r.descendants_ended = false;
            std::fprintf(stderr, "kill_and_reap: process %d, started by child, still runs after SIGKILL\n",
                         static_cast<int>(pid));
        }
    }
    return r;
}

namespace {

// The <pid> of "<kind><prefix>_<pid>_<n>" (kind "qvr_test_" or "qvr_run_"),
// or 0 when the name has another form.
pid_t creator_pid_of(const std::string &name) {
    if (name.rfind("qvr_test_", 0) != 0 && name.rfind("qvr_run_", 0) != 0) return 0;
    const auto all_digits = [](const std::string &t) {
        // Nine digits at most keep the number within the range of pid_t.
        return !t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    const size_t last = name.rfind('_');
    if (last == std::string::npos || last == 0 || !all_digits(name.substr(last + 1))) return 0;
    const size_t before = name.rfind('_', last - 1);
    if (before == std::string::npos) return 0;
    // For "qvr_test_recovery_4321_7" the last two underscores enclose "4321"; a prefix with
    // underscores of its own does no harm.
    const std::string pid = name.substr(before + 1, last - before - 1);
    return all_digits(pid) ? static_cast<pid_t>(std::stol(pid)) : 0;
}

} // namespace

std::size_t remove_shm_of_dead_tests() {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        const pid_t pid = creator_pid_of(name);
        std::error_code type_ec;
        // Segments of this process are in use, and names of another form belong to someone else.
        if (pid <= 0 || pid == getpid() || !entry.is_regular_file(type_ec)) continue;
        // Only a pid that no longer exists: EPERM is someone else's live
        // process, and a killed test not yet reaped still counts as there.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        // shm_unlink wants the leading slash that the directory entry lacks. A segment that
        // another process removed first is not counted.
        if (shm_unlink(("/" + name).c_str()) == 0) ++removed;
    }
    return removed;
}

void remove_shm_of_dead_tests_once() {
    static std::once_flag once;
    std::call_once(once, [] { remove_shm_of_dead_tests(); });
}

// The pid keeps names of parallel processes apart, the counter those within one. A forked child
// continues with a copy of the counter but has a pid of its own. creator_pid_of() relies on this
// form.
std::string unique_shm_name(const std::string &prefix) {
    remove_shm_of_dead_tests_once();
    static std::atomic<unsigned> counter{0};
    return "/qvr_test_" + prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path &parent) {
    std::string tmpl = (parent / "qvr_test_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // buffer.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty, like an empty one.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::size_t proc_status_kb(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon makes the whole field name match. From "VmRSS:   1234 kB", stoull skips the
        // blanks and stops at the unit, giving 1234.
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

unsigned file_mode(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type.
    return st.st_mode & 07777;
}

// Looks at this folder only, not below it, and throws when it cannot be opened.
int temporaries_in(const std::filesystem::path &dir) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
    }
    return n;
}

void run_together_or_exit(const std::vector<std::function<void()>> &calls, std::chrono::milliseconds bound,
                          const std::string &what) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool go = false;
        size_t done = 0;
    };
    // Shared with threads that may outlive this call.
    const auto shared = std::make_shared<Shared>();
    std::vector<std::thread> threads;
    for (const auto &call : calls) {
        threads.emplace_back([shared, call] {
            {
                std::unique_lock lk(shared->mu);
                // Holds each thread until all have been created, so the calls start as close
                // together as possible.
                shared->cv.wait(lk, [&] { return shared->go; });
            }
            call();
            std::lock_guard lk(shared->mu);
            ++shared->done;
            shared->cv.notify_all();
        });
    }
    std::unique_lock lk(shared->mu);
    shared->go = true;
    shared->cv.notify_all();
    // The wait releases the mutex, which lets the threads pass the gate and count themselves done.
    if (!shared->cv.wait_for(lk, scaled(bound), [&] { return shared->done == calls.size(); })) {
        std::fprintf(stderr, "%s: %zu of %zu calls did not return within %lld ms\n", what.c_str(),
                     calls.size() - shared->done, calls.size(), static_cast<long long>(scaled(bound).count()));
        std::fflush(nullptr);
        // A stuck thread can be neither joined nor destroyed, so the whole process ends here
        // without running destructors.
        std::_Exit(1);
    }
    lk.unlock();
    for (auto &t : threads) t.join();
}

// Binds to port 0 on loopback, so the kernel picks a free port, and reads the number back. The
// listening socket keeps the port taken for as long as this object lives.
TakenPort::TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
}

TakenPort::~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace quorvane::test
