// The writer judges a reader alive or dead by what the kernel ties to it,
// one row per case of the owner liveness rule (owner_judgements.cpp): a live
// reader's held record is never rewritten, a dead reader's hold is released
// (or a dead spin lock holder's lock taken over) within 1 s, and a forked
// child may not read through its parent's consumer.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <set>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_test_support.hpp"
#include "hub/data_block.hpp"
#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_recovery.hpp"
#include "hub/data_block_header.hpp"
#include "hub/datablock/owner_liveness.hpp"
#include "hub/shared_spin_lock.hpp"
#include "support/recovery_roles.hpp"
#include "support/test_helpers.hpp"
#include "utils/platform.hpp"

// Lock queries on a descriptor answered with EINVAL while set: the writer
// that cannot ask a reader's lock (a seccomp filter, an interposed library).
std::atomic<bool> g_refuse_lock_queries{false};

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (cmd == F_OFD_GETLK && g_refuse_lock_queries.load()) {
        errno = EINVAL;
        return -1;
    }
    using Next = int (*)(int, int, ...);
    static const auto next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "fcntl"));
    return next(fd, cmd, arg);
}

namespace {

namespace hub = quorvane::hub;
namespace test = quorvane::test;
namespace platform = quorvane::platform;
namespace utils = quorvane::utils;
namespace rec = quorvane::test::recovery;
using Clock = std::chrono::steady_clock;

constexpr char kRefused = 'S'; // the machine refused a PID namespace

// The role's own start: the data block's modules, logging into /dev/null.
int run_role(const std::function<int()> &body) {
    utils::LifecycleGuard guard(rec::hub_modules());
    utils::Logger::instance().set_logfile("/dev/null");
    return body();
}

// A reader role that takes the newest record and reports its slot.
std::unique_ptr<hub::SlotConsumeHandle> hold_newest(hub::DataBlockConsumer &c, const rec::Pipe &inside) {
    auto held = c.acquire_consume_slot(test::scaled_ms(2000));
    if (held) {
        inside.send(static_cast<char>('0' + held->slot_index()));
    }
    return held;
}

// A reader that holds the newest record and waits to be killed.
int hold_and_wait(const std::string &name, const rec::Pipe &inside) {
    auto c = rec::attach_reader(name);
    auto held = c ? hold_newest(*c, inside) : nullptr;
    if (!held) {
        return 2;
    }
    for (;;) {
        pause();
    }
}

// A reader role that attaches, says so ('a', or 'n' when refused) and
// waits to be killed.
pid_t spawn_attached_reader(const std::string &name, const rec::Pipe &inside) {
    return rec::spawn_role([&name, &inside]() -> int {
        auto c = rec::attach_reader(name);
        inside.send(c ? 'a' : 'n');
        for (;;) {
            pause();
        }
    });
}

// In the init of a fresh PID namespace: forks `body` into a child whose
// pid there is `pid` (the namespace's next pid set through ns_last_pid);
// -1 when refused. A child that got another pid sends kRefused and ends.
pid_t fork_as_pid(pid_t pid, const rec::Pipe &inside, const std::function<int()> &body) {
    const std::string last = std::to_string(pid - 1);
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const bool set = fd >= 0 && ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    if (fd >= 0) {
        ::close(fd);
    }
    const pid_t child = set ? fork() : -1;
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(getpid() == pid ? run_role(body) : (inside.send(kRefused), 0));
    }
    return child;
}

// The same, waiting for the child's end: its exit code.
int run_as_pid(pid_t pid, const rec::Pipe &inside, const std::function<int()> &body) {
    const pid_t child = fork_as_pid(pid, inside, body);
    if (child < 0) {
        inside.send(kRefused);
        return 0;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A pid that names no process here (the test's PID namespace), for a
// process of another namespace to carry.
pid_t pid_unknown_here() {
    for (pid_t pid = 31001; pid < 32000; ++pid) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return pid;
        }
    }
    return 0;
}

// Runs `body` as pid 1 of a new PID namespace (with `own_proc`, in a new
// mount namespace with its own /proc too; with `as_pid`, in a process of
// that pid forked by the namespace's init), under a child of the test that
// dies with it: killing the child kills the namespace. Sends kRefused
// through `inside` when the machine refuses a step.
pid_t spawn_in_pid_namespace(bool own_proc, const rec::Pipe &inside, const std::function<int()> &body,
                             pid_t as_pid = 1) {
    return test::spawn_child([=, &inside]() -> int {
        if (::unshare(CLONE_NEWPID | (own_proc ? CLONE_NEWNS : 0)) != 0) {
            inside.send(kRefused);
            return 0;
        }
        const pid_t init = fork();
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (own_proc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
                inside.send(kRefused);
                _exit(0);
            }
            if (as_pid > 1) {
                _exit(run_as_pid(as_pid, inside, body));
            }
            _exit(run_role(body));
        }
        int status = 0;
        while (init > 0 && waitpid(init, &status, 0) < 0) {
        }
        return init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    });
}

// This process in a mount namespace of its own with /proc mounted again
// with hidepid=2 (another user's and non-dumpable processes hidden). Before
// any thread starts: a threaded process cannot leave its mount namespace.
bool mount_hidden_proc() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") == 0;
}

// Becomes user nobody, and not dumpable (as programs that hold secrets make
// themselves): hidden in a hidepid=2 /proc even from nobody's other processes.
constexpr uid_t kNobody = 65534;
bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
           ::setresuid(kNobody, kNobody, kNobody) == 0 && ::prctl(PR_SET_DUMPABLE, 0) == 0;
}

// A role that sees /proc with hidepid=2: kRefused through `inside` where the
// machine refuses the mount (the body is then not run).
pid_t spawn_behind_hidden_proc(const rec::Pipe &inside, const std::function<int()> &body) {
    return test::spawn_child([&inside, body]() -> int {
        if (!mount_hidden_proc()) {
            inside.send(kRefused);
            return 0;
        }
        return run_role(body);
    });
}

// How long a writer waits on a reader it cannot see in /proc: past the
// 2 s after which such a reader was taken for dead.
std::chrono::milliseconds hidden_owner_wait() {
    return std::max(std::chrono::milliseconds(3000), test::scaled(std::chrono::milliseconds(2000)));
}

// The bare protocol: an entry, one count on the newest record's slot, and
// nothing else recorded.
int bare_reader(const std::string &name, const rec::Pipe &inside, bool hold) {
    auto view = hub::open_datablock_for_diagnostic(name);
    if (!view) {
        return 2;
    }
    hub::SharedMemoryHeader *h = view->header();
    const uint64_t pid = static_cast<uint64_t>(getpid());
    bool entry = false;
    for (uint32_t k = 0; k < hub::kMaxConsumerHeartbeats && !entry; ++k) {
        uint64_t free_pid = 0;
        entry = hub::shared_field(h->consumer_heartbeats[k].consumer_pid).compare_exchange_strong(free_pid, pid);
    }
    if (!entry) {
        return 3;
    }
    hub::shared_field(h->active_consumer_count).fetch_add(1);
    char shown = 'x';
    if (hold) {
        const uint64_t commit = hub::load_shared(h->commit_index);
        const auto slot = static_cast<uint32_t>(commit % view->slot_count());
        hub::SlotRWState *rw = view->slot_rw_state(slot);
        hub::shared_field(rw->reader_count).fetch_add(1);
        if (hub::load_shared(rw->slot_state) != static_cast<uint8_t>(hub::SlotState::COMMITTED)) {
            return 4;
        }
        shown = static_cast<char>('0' + slot);
    }
    inside.send(shown);
    for (;;) {
        pause();
    }
}

// A reader killed between counting itself on `slot` and recording that
// hold: it takes an entry as the library does, then makes the first half of
// a read by hand (its record word pending, the slot's count up) and dies.
int die_between_count_and_record(const std::string &name, uint32_t slot, const rec::Pipe &inside) {
    auto c = rec::attach_reader(name);
    auto view = hub::open_datablock_for_diagnostic(name);
    if (!c || !view) {
        return 2;
    }
    hub::SharedMemoryHeader *h = view->header();
    for (uint32_t k = 0; k < hub::kMaxConsumerHeartbeats; ++k) {
        if (hub::load_shared(h->consumer_heartbeats[k].consumer_pid) != platform::get_pid()) {
            continue;
        }
        hub::shared_field(h->consumer_slot_holds[k][0]).store((uint64_t{slot} + 1) | hub::kSlotHoldPending);
        hub::shared_field(view->slot_rw_state(slot)->reader_count).fetch_add(1);
        inside.send('k');
        ::raise(SIGKILL);
    }
    return 3;
}

// Writes `n` records; the first write that fails ends the run. A write that
// waits is stopped once `stop_after` passed since the start. Returns how
// many were written and the slowest successful write.
struct Lap {
    int written = 0;
    Clock::duration slowest{};
};

// `once_attached` runs before the first write; false ends the run (-1).
Lap write_lap(const std::string &name, int n, Clock::duration stop_after,
              const std::function<bool()> &once_attached = nullptr) {
    Lap lap;
    auto w = rec::attach_writer(name);
    if (!w || (once_attached && !once_attached())) {
        lap.written = -1;
        return lap;
    }
    const auto give_up_at = Clock::now() + stop_after;
    w->set_wait_stop([give_up_at] { return Clock::now() >= give_up_at; });
    for (; lap.written < n; ++lap.written) {
        const auto t0 = Clock::now();
        if (!rec::write_record(*w)) {
            break;
        }
        lap.slowest = std::max(lap.slowest, Clock::now() - t0);
    }
    return lap;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The entry that names `pid`, or -1.
int entry_of(const hub::SharedMemoryHeader *h, uint64_t pid) {
    for (uint32_t k = 0; k < hub::kMaxConsumerHeartbeats; ++k) {
        if (hub::load_shared(h->consumer_heartbeats[k].consumer_pid) == pid) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// This process's descriptors that name segment `name`.
std::set<int> segment_fds(const std::string &name) {
    std::set<int> fds;
    const std::string target = "/dev/shm/" + (name.front() == '/' ? name.substr(1) : name);
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(e.path(), link_ec).string().rfind(target, 0) == 0) {
            fds.insert(std::stoi(e.path().filename().string()));
        }
    }
    return fds;
}

// The one segment descriptor of `name` opened since `before` was taken, or -1.
int new_segment_fd(const std::string &name, const std::set<int> &before) {
    for (int fd : segment_fds(name)) {
        if (before.count(fd) == 0) {
            return fd;
        }
    }
    return -1;
}

// A regular file of `size` zero bytes put on descriptor number `fd` (its
// former file closed): the number names another file from now on.
bool put_file_on(int fd, const std::string &path, off_t size) {
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || ::ftruncate(file, size) != 0 || ::dup2(file, fd) < 0) {
        return false;
    }
    ::close(file);
    return true;
}

// Whether the file at `path` still holds `size` zero bytes.
bool file_untouched(const std::string &path, off_t size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size != size) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Whether `fd` is open and names the file at `path`.
bool fd_names(int fd, const std::string &path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A pipe that forked children wait on until the test lets them go: when its
// write end closes, at the end of the test's scope on every path.
class ChildRelease {
public:
    ChildRelease() {
        if (::pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~ChildRelease() {
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ChildRelease(const ChildRelease &) = delete;
    ChildRelease &operator=(const ChildRelease &) = delete;
    // In a child: returns once the test let go.
    void wait() const {
        ::close(fds_[1]);
        char byte = 0;
        while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    // In the test, once the children are forked: they alone read.
    void children_forked() {
        ::close(fds_[0]);
        fds_[0] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// Whether a reader role said it holds record 0, then that its child was forked.
bool held_then_forked(const rec::Pipe &inside) {
    char held = 0;
    char forked = 0;
    return inside.receive(10000, &held) && held == '0' && inside.receive(10000, &forked) && forked == 'c';
}

// This process's mappings of segment `name`, each as "<range> <permissions>".
std::vector<std::string> segment_mappings(const std::string &name) {
    const std::string target = "/dev/shm/" + (name.front() == '/' ? name.substr(1) : name);
    std::vector<std::string> found;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= target.size() && line.compare(line.size() - target.size(), target.size(), target) == 0) {
            found.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
        }
    }
    return found;
}

// The next descriptor this process opens gets `number`: every free number
// below it is taken (with /dev/null, kept open for the process's life).
bool next_open_gets(int number) {
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fd > number) {
            return false;
        }
        if (fd == number) {
            ::close(fd);
            return true;
        }
    }
}

enum class Row {
    MainThreadEnded,       // 1
    OwnProcNamespace,      // 2
    KilledInNamespace,     // 3
    ExecWhileHolding,      // 4
    ForkChildReads,        // 5
    BareProtocolHolder,    // 6
    KilledBeforeRecording, // 7
    BareReaderAttached,    // 7, a bare reader attached: it wins
    DeadSpinLockHolder,    // 8
    SpinLockLeaderEnded,   // 8, a live holder whose main thread ended
    SpinLockOtherNamespace, // 9: live, then killed
    SpinLockNamespaceInit,  // 10
    WriterOtherNamespace,   // 11: live, then killed
    // What the library opened is checked before it is trusted.
    WriterDescriptorTaken,   // the writer's number names another file: a live reader kept
    WriterDescriptorClosed,  // the writer's number closed: a dead reader released
    LockQueryRefused,        // the writer's lock query refused: a dead reader released by pid
    ReaderNumberTakenFork,   // a 64 KiB file on the reader's number, then fork(): nothing touched
    ReaderNumberEmptyFork,   // the same with an empty file: no SIGBUS
    ReaderNumbersTaken,      // a file on every number the reader's segment had, while it holds: kept
    NoHandlerChildOutlives,  // a raw clone() child keeps the description: its dead parent released
    ForkAtDescriptorLimit,   // the fork handler cannot open: the dead reader released all the same
    SegmentNumberReused,     // a reader's segment number closed and taken by another reader's, then the first
                             // reader gone: every description moved at the next fork
    LockNumberReused,        // the same with the number of its entry-lock description
    ForkKeepsProtection,     // every mapping of the segment has the parent's protection in a fork child
    LastWatchedConsumerForks, // the last consumer of the most one process may have: its fork child keeps no lock
    StaleLockWord,           // an entry freed leaving its lock word, taken by a bare reader: kept
    CreatorDescriptorTaken,  // the creator's number names another file: the name removed, the file kept
    NinthAfterEightDied,     // eight readers dead, their locks still held by copies: a ninth gets a seat
    KeptEvidenceOnce,        // a live reader kept by the writer's wait: its evidence said once, not at every look
    // A live owner whose /proc entry the judge cannot see is not dead.
    HiddenOtherUser,         // hidepid=2; the writer is nobody, the reader root
    HiddenNotDumpable,       // hidepid=2; both nobody, the reader not dumpable
    HiddenWriterRecovery,    // hidepid=2; a non-dumpable writer's lock, the recovery calls as nobody
    NoOwnProcNamespace,      // writer and reader in a PID namespace that reads another one's /proc
    // A spin lock judged through a number that names another file now.
    SpinLockCheckerNumberTaken,      // the checker's number taken before it made its lock object
    SpinLockCheckerNumberTakenLater, // ... after
    SpinLockHolderNumberTaken,       // the holder's number taken before it locks
    NewcomerAfterForeignFree, // a live reader's entry freed by another implementation: a newcomer takes another
    DupedDescriptorReattach,  // a reader that dup'ed its segment number and closed it attaches again, all other
                              // entries taken: seated at once under its lock
};

struct Case {
    const char *label;
    Row row;
};

class OwnerLiveness : public ::testing::TestWithParam<Case> {
protected:
    // Held record in slot 0 (id 0 written first); the writer then laps the
    // ring: ids 1-3 go to slots 1-3 and id 4 waits on slot 0 until stopped.
    // The held bytes must still be record 0's.
    void expect_held_record_kept(Clock::duration stop_after) {
        rec::run_logged([&](const rec::CheckLog &) {
            const Lap lap = write_lap(block_.name(), 4, stop_after);
            EXPECT_EQ(lap.written, 3) << "the write into the held slot went through";
        });
        expect_record_zero_kept();
    }

    // The writer laps the ring (4 records from id 1) and every write,
    // the one into the released slot included, takes under 1 s.
    void expect_released_within_1s() {
        rec::run_logged([&](const rec::CheckLog &) {
            const Lap lap = write_lap(block_.name(), 4, test::scaled(std::chrono::seconds(5)));
            EXPECT_EQ(lap.written, 4);
            EXPECT_LT(lap.slowest, test::scaled(std::chrono::milliseconds(1000))) << ms(lap.slowest) << " ms";
        });
        EXPECT_EQ(hub::load_shared(block_.slot(0)->reader_count), 0u);
    }

    // Record 0 still whole in slot 0, the slot still counted as held.
    void expect_record_zero_kept() {
        const auto buf = std::span<const std::byte>(block_.block().slot_buffer(0), block_.block().stride());
        EXPECT_EQ(rec::record_id(buf), 0u) << "the live reader's held record was rewritten";
        EXPECT_TRUE(rec::record_intact(buf));
        EXPECT_GE(hub::load_shared(block_.slot(0)->reader_count), 1u) << "the live reader's count was taken";
    }

    void write_first(int n) {
        rec::run_logged([&](const rec::CheckLog &) {
            auto w = rec::attach_writer(block_.name());
            ASSERT_TRUE(w);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(rec::write_record(*w));
            }
        });
    }

    rec::OwnedBlock block_{rec::block_config(4)};
};

TEST_P(OwnerLiveness, JudgedByWhatTheKernelTiesToTheProcess) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const Row row = GetParam().row;
    const std::string name = block_.name();
    write_first(1); // id 0 in slot 0
    rec::Pipe inside;
    char got = 0;

    switch (row) {
    case Row::MainThreadEnded: {
        test::ChildGuard reader(test::spawn_child([&]() -> int {
            // Started without a guard: the main thread ends without unwinding.
            new utils::LifecycleGuard(rec::hub_modules());
            utils::Logger::instance().set_logfile("/dev/null");
            auto c = rec::attach_reader(name).release();
            auto held = c != nullptr ? hold_newest(*c, inside) : nullptr;
            if (!held) {
                return 2;
            }
            std::thread([h = std::move(held)] {
                for (;;) {
                    pause();
                }
            }).detach();
            ::syscall(SYS_exit, 0); // this thread only, as pthread_exit ends it
            return 0;
        }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        platform::ProcessStat stat;
        ASSERT_TRUE(rec::eventually([&] {
            return platform::read_process_stat(static_cast<uint64_t>(reader.pid()), stat) && stat.state == 'Z';
        })) << "the leader never showed Z";
        expect_held_record_kept(test::scaled(std::chrono::milliseconds(1500)));
        EXPECT_GE(entry_of(block_.header(), static_cast<uint64_t>(reader.pid())), 0) << "its entry was freed";
        break;
    }
    case Row::OwnProcNamespace:
    case Row::KilledInNamespace: {
        const bool own_proc = row == Row::OwnProcNamespace;
        test::ChildGuard reader(spawn_in_pid_namespace(own_proc, inside, [&] { return hold_and_wait(name, inside); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses a new PID namespace" << (own_proc ? " with its own /proc" : "");
        }
        ASSERT_EQ(got, '0');
        ASSERT_EQ(entry_of(block_.header(), 1), 0) << "the namespaced reader's entry names pid 1";
        if (own_proc) {
            expect_held_record_kept(test::scaled(std::chrono::milliseconds(1500)));
        } else {
            reader.kill_and_reap(); // its namespace's init goes with it
            expect_released_within_1s();
        }
        break;
    }
    case Row::ExecWhileHolding: {
        test::ChildGuard reader(rec::spawn_role([&]() -> int {
            auto c = rec::attach_reader(name);
            auto held = c ? hold_newest(*c, inside) : nullptr;
            if (!held) {
                return 2;
            }
            ::execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
            return 3;
        }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        ASSERT_TRUE(rec::eventually([&] {
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(reader.pid()) + "/exe", ec);
            return !ec && exe.filename() == "sleep";
        })) << "the reader never ran the new program";
        expect_released_within_1s();
        EXPECT_EQ(entry_of(block_.header(), static_cast<uint64_t>(reader.pid())), -1) << "its stale entry was kept";
        break;
    }
    case Row::ForkChildReads: {
        // The forked child lives until the test closes its end of this pipe.
        int release[2] = {-1, -1};
        ASSERT_EQ(::pipe(release), 0);
        test::ChildGuard reader(rec::spawn_role([&]() -> int {
            auto c = rec::attach_reader(name);
            auto held = c ? hold_newest(*c, inside) : nullptr;
            if (!held) {
                return 2;
            }
            const pid_t child = fork();
            if (child == 0) {
                ::close(release[1]);
                auto newest = c->acquire_consume_slot(0);
                auto by_id = c->acquire_consume_slot(0, 0);
                const int entry = c->register_heartbeat();
                inside.send(newest == nullptr && by_id == nullptr && entry < 0 ? 'r' : 'a');
                char byte = 0;
                while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
            auto own = c->acquire_consume_slot(0, 0); // the attaching process still reads
            inside.send(own != nullptr ? 'o' : 'n');
            for (;;) {
                pause();
            }
        }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        std::string answers;
        for (int i = 0; i < 2 && inside.receive(10000, &got); ++i) {
            answers += got;
        }
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, "or") << "r: the forked child was refused; o: its parent still reads";
        // The parent dies holding its records; its forked child lives on
        // and must not keep the parent's entry alive.
        reader.kill_and_reap();
        expect_released_within_1s();
        ::close(release[1]);
        ::close(release[0]);
        break;
    }
    case Row::BareProtocolHolder: {
        test::ChildGuard reader(rec::spawn_role([&] { return bare_reader(name, inside, true); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        // Past the readers' liveness time-out: a count no record names is
        // still a live bare reader's.
        const auto past_timeout = std::chrono::milliseconds(hub::DataBlockProducer::kReaderDeadAfterMs + 700);
        expect_held_record_kept(std::max<Clock::duration>(past_timeout, test::scaled(std::chrono::seconds(2))));
        break;
    }
    case Row::KilledBeforeRecording:
    case Row::BareReaderAttached: {
        write_first(3); // ids 1-3 in slots 1-3
        test::ChildGuard live(rec::spawn_role([&] { return hold_and_wait(name, inside); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '3') << "the live reader holds the newest record";
        rec::Pipe bare_inside;
        pid_t bare_pid = -1;
        if (row == Row::BareReaderAttached) {
            bare_pid = rec::spawn_role([&] { return bare_reader(name, bare_inside, false); });
            ASSERT_TRUE(bare_inside.receive(10000, &got));
        }
        test::ChildGuard bare(bare_pid);
        rec::Pipe dying_inside;
        const pid_t dying = rec::spawn_role([&] { return die_between_count_and_record(name, 0, dying_inside); });
        ASSERT_TRUE(dying_inside.receive(10000, &got));
        EXPECT_TRUE(test::wait_child(dying).signaled);
        ASSERT_EQ(hub::load_shared(block_.slot(0)->reader_count), 1u);
        rec::run_logged([&](const rec::CheckLog &) {
            // Ids 4-6 go to slots 0-2; slot 3 stays held by the live reader.
            const bool bare_attached = row == Row::BareReaderAttached;
            const Lap lap = write_lap(name, 3, test::scaled(std::chrono::milliseconds(bare_attached ? 1500 : 5000)));
            if (bare_attached) {
                EXPECT_EQ(lap.written, 0) << "the count was taken while a bare reader, who may hold it, is attached";
            } else {
                EXPECT_EQ(lap.written, 3);
                EXPECT_LT(lap.slowest, test::scaled(std::chrono::milliseconds(1000))) << ms(lap.slowest) << " ms";
            }
        });
        EXPECT_EQ(hub::load_shared(block_.slot(3)->reader_count), 1u) << "the live reader's hold was taken";
        break;
    }
    case Row::DeadSpinLockHolder:
    case Row::SpinLockLeaderEnded: {
        hub::SharedSpinLockState *state = &block_.header()->spinlock_states[0];
        const bool dead = row == Row::DeadSpinLockHolder;
        const pid_t holder = test::spawn_child([&]() -> int {
            new utils::LifecycleGuard(rec::hub_modules());
            utils::Logger::instance().set_logfile("/dev/null");
            auto *lock = new hub::SharedSpinLock(state, "liveness");
            lock->lock();
            if (!dead) {
                std::thread([] {
                    for (;;) {
                        pause();
                    }
                }).detach();
                inside.send('l');
                ::syscall(SYS_exit, 0);
            }
            inside.send('l');
            for (;;) {
                pause();
            }
        });
        test::ChildGuard guard(holder);
        ASSERT_TRUE(inside.receive(10000, &got));
        if (dead) {
            ::kill(holder, SIGKILL); // not reaped until the guard goes
        }
        platform::ProcessStat stat;
        ASSERT_TRUE(rec::eventually([&] {
            return platform::read_process_stat(static_cast<uint64_t>(holder), stat) && stat.state == 'Z';
        }));
        rec::run_logged([&](const rec::CheckLog &) {
            hub::SharedSpinLock lock(state, "liveness");
            const auto t0 = Clock::now();
            if (dead) {
                ASSERT_TRUE(lock.try_lock_for(test::scaled_ms(5000))) << "the dead holder's lock was never taken over";
                EXPECT_LT(Clock::now() - t0, test::scaled(std::chrono::milliseconds(1000)));
                lock.unlock();
            } else {
                EXPECT_FALSE(lock.try_lock_for(test::scaled_ms(1000))) << "a live holder's lock was taken over";
            }
        });
        break;
    }
    case Row::SpinLockOtherNamespace:
    case Row::SpinLockNamespaceInit: {
        // The holder locks spin lock 0 through its consumer, over its own
        // descriptor of the segment; ours asks through another.
        const bool init = row == Row::SpinLockNamespaceInit;
        const pid_t as_pid = init ? 1 : pid_unknown_here();
        ASSERT_GT(as_pid, 0) << "no free pid to give the holder";
        test::ChildGuard holder(spawn_in_pid_namespace(
            false, inside,
            [&]() -> int {
                auto c = rec::attach_reader(name, "HOLDER-UID", "holder");
                if (!c) {
                    return 2;
                }
                auto lock = c->get_spinlock(0);
                lock.lock();
                inside.send('l');
                for (;;) {
                    pause();
                }
            },
            as_pid));
        ASSERT_TRUE(inside.receive(10000, &got));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses a new PID namespace or its pid choice";
        }
        ASSERT_EQ(got, 'l');
        const hub::SharedSpinLockState &state = block_.header()->spinlock_states[0];
        ASSERT_EQ(hub::load_shared(state.owner_pid), static_cast<uint64_t>(as_pid));
        EXPECT_EQ(hub::load_shared(state.owner_lock), static_cast<uint32_t>(as_pid)) << "the holder named no lock";
        // A checker of its own per side: the scenario runs in a process of its own.
        rec::run_logged([&](const rec::CheckLog &) {
            auto checker = rec::attach_reader(name, "CHECKER-UID", "checker");
            ASSERT_TRUE(checker);
            auto lock = checker->get_spinlock(0);
            EXPECT_FALSE(lock.try_lock_for(test::scaled_ms(init ? 200 : 1500))) << "a live holder's lock was taken over";
        });
        holder.kill_and_reap(); // the namespace's init, and every process in it
        rec::run_logged([&](const rec::CheckLog &) {
            auto checker = rec::attach_reader(name, "CHECKER-UID", "checker");
            ASSERT_TRUE(checker);
            auto lock = checker->get_spinlock(0);
            const auto t0 = Clock::now();
            ASSERT_TRUE(lock.try_lock_for(test::scaled_ms(5000))) << "the dead holder's lock was never taken over";
            EXPECT_LT(Clock::now() - t0, test::scaled(std::chrono::milliseconds(1000)));
            lock.unlock();
        });
        break;
    }
    case Row::WriterOtherNamespace: {
        // A host reader holds record 0 in slot 0; a writer of another PID
        // namespace, with a pid unknown here, laps the ring and waits on
        // slot 0, its write lock held. Its heartbeat made stale, the recovery
        // calls must still refuse it while it lives.
        test::ChildGuard reader(rec::spawn_role([&] { return hold_and_wait(name, inside); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        const pid_t as_pid = pid_unknown_here();
        ASSERT_GT(as_pid, 0) << "no free pid to give the writer";
        rec::Pipe writer_inside;
        test::ChildGuard writer(spawn_in_pid_namespace(
            false, writer_inside,
            [&]() -> int {
                writer_inside.send('w');
                return write_lap(name, 4, std::chrono::hours(1)).written;
            },
            as_pid));
        ASSERT_TRUE(writer_inside.receive(10000, &got));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses a new PID namespace or its pid choice";
        }
        hub::SlotRWState *slot0 = block_.slot(0);
        ASSERT_TRUE(rec::eventually([&] { return hub::load_shared(slot0->write_lock) == static_cast<uint64_t>(as_pid); },
                                    test::scaled_ms(10000)))
            << "the writer never waited on slot 0";
        hub::SharedMemoryHeader *h = block_.header();
        for (const bool alive : {true, false}) {
            if (!alive) {
                // The writer dies after the namespace's init, after our
                // child: judged once it has ended and its lock is dropped.
                ASSERT_TRUE(writer.kill_and_reap().descendants_ended);
            }
            rec::run_logged([&](const rec::CheckLog &) {
                hub::shared_field(h->producer_heartbeat_ns).store(0); // stale
                SlotDiagnostic d{};
                ASSERT_EQ(datablock_diagnose_slot(name.c_str(), 0, &d), 0);
                EXPECT_EQ(d.write_lock_pid, static_cast<uint64_t>(as_pid));
                EXPECT_EQ(d.is_stuck, alive ? 0 : 1) << (alive ? "a live writer judged stuck" : "a dead one not");
                EXPECT_EQ(datablock_release_zombie_writer(name.c_str(), 0), alive ? RECOVERY_UNSAFE : RECOVERY_SUCCESS);
            });
        }
        EXPECT_EQ(hub::load_shared(slot0->write_lock), 0u);
        const auto buf = std::span<const std::byte>(block_.block().slot_buffer(0), block_.block().stride());
        EXPECT_EQ(rec::record_id(buf), 0u) << "the held record was rewritten";
        break;
    }
    case Row::WriterDescriptorTaken:
    case Row::WriterDescriptorClosed:
    case Row::LockQueryRefused: {
        test::ChildGuard reader(rec::spawn_role([&] { return hold_and_wait(name, inside); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        const bool live = row == Row::WriterDescriptorTaken;
        if (!live) {
            reader.kill_and_reap();
        }
        const std::string other = std::filesystem::temp_directory_path() / (name.substr(1) + "_other");
        rec::run_logged([&](const rec::CheckLog &) {
            const std::set<int> before = segment_fds(name);
            auto w = rec::attach_writer(name);
            ASSERT_TRUE(w);
            const int fd = new_segment_fd(name, before);
            ASSERT_GE(fd, 0);
            if (row == Row::WriterDescriptorTaken) {
                ASSERT_TRUE(put_file_on(fd, other, 65536));
            } else if (row == Row::WriterDescriptorClosed) {
                ::close(fd);
            } else {
                g_refuse_lock_queries = true;
            }
            const auto give_up_at = Clock::now() + test::scaled(std::chrono::milliseconds(live ? 1500 : 5000));
            w->set_wait_stop([give_up_at] { return Clock::now() >= give_up_at; });
            Lap lap;
            for (; lap.written < 4; ++lap.written) {
                const auto t0 = Clock::now();
                if (!rec::write_record(*w)) {
                    break;
                }
                lap.slowest = std::max(lap.slowest, Clock::now() - t0);
            }
            EXPECT_EQ(lap.written, live ? 3 : 4);
            if (!live) {
                EXPECT_LT(lap.slowest, test::scaled(std::chrono::milliseconds(1000))) << ms(lap.slowest) << " ms";
            }
            w.reset();
            g_refuse_lock_queries = false;
            if (row == Row::WriterDescriptorTaken) {
                EXPECT_TRUE(fd_names(fd, other)) << "the writer closed a descriptor that names another file";
                EXPECT_TRUE(file_untouched(other, 65536));
            }
        });
        std::filesystem::remove(other);
        const auto buf = std::span<const std::byte>(block_.block().slot_buffer(0), block_.block().stride());
        if (live) {
            EXPECT_EQ(rec::record_id(buf), 0u) << "the live reader's held record was rewritten";
            EXPECT_GE(hub::load_shared(block_.slot(0)->reader_count), 1u);
        } else {
            EXPECT_EQ(hub::load_shared(block_.slot(0)->reader_count), 0u);
        }
        break;
    }
    case Row::ReaderNumberTakenFork:
    case Row::ReaderNumberEmptyFork: {
        const off_t size = row == Row::ReaderNumberTakenFork ? 65536 : 0;
        const std::string other = std::filesystem::temp_directory_path() / (name.substr(1) + "_other");
        test::ChildGuard reader(rec::spawn_role([&]() -> int {
            const std::set<int> before = segment_fds(name);
            auto c = rec::attach_reader(name);
            const int fd = c ? new_segment_fd(name, before) : -1;
            if (fd < 0 || !put_file_on(fd, other, size)) {
                return 2;
            }
            const pid_t child = fork();
            if (child == 0) {
                auto newest = c->acquire_consume_slot(0);
                _exit(newest == nullptr ? 0 : 1);
            }
            const test::ChildResult r = test::wait_child(child);
            auto own = c->acquire_consume_slot(0, 0); // the parent still reads its segment
            inside.send(r.signaled ? 's' : r.exit_code == 0 && own != nullptr ? 'r' : 'a');
            return 0;
        }));
        ASSERT_TRUE(inside.receive(10000, &got));
        EXPECT_EQ(got, 'r') << "r: the child refused, no signal, the parent reads; s: a signal; a: read or parent harmed";
        EXPECT_TRUE(file_untouched(other, size)) << "the file on the reader's old number was written";
        std::filesystem::remove(other);
        break;
    }
    case Row::ReaderNumbersTaken: {
        // The reader's own code puts other files on the numbers the library
        // opened: its mappings still hold what its locks are on.
        const std::string other = std::filesystem::temp_directory_path() / (name.substr(1) + "_other");
        test::ChildGuard reader(rec::spawn_role([&]() -> int {
            const std::set<int> before = segment_fds(name);
            auto c = rec::attach_reader(name);
            auto held = c ? c->acquire_consume_slot(test::scaled_ms(2000)) : nullptr;
            if (!held) {
                return 2;
            }
            int taken = 0;
            for (int fd : segment_fds(name)) {
                if (before.count(fd) == 0 && put_file_on(fd, other, 4096)) {
                    ++taken;
                }
            }
            inside.send(taken > 0 && segment_fds(name).size() == before.size() ? '0' : 'n');
            for (;;) {
                pause();
            }
        }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0') << "n: the reader's numbers were not all taken";
        expect_held_record_kept(test::scaled(std::chrono::milliseconds(1500)));
        std::filesystem::remove(other);
        break;
    }
    case Row::NoHandlerChildOutlives:
    case Row::ForkAtDescriptorLimit: {
        ChildRelease release;
        const bool raw = row == Row::NoHandlerChildOutlives;
        // The child's log: its next library call says what the handler could not move.
        const std::string child_log = std::filesystem::temp_directory_path() / (name.substr(1) + "_child.log");
        test::ChildGuard reader(rec::spawn_role([&]() -> int {
            auto c = rec::attach_reader(name);
            auto held = c ? hold_newest(*c, inside) : nullptr;
            if (!held) {
                return 2;
            }
            std::vector<int> filler;
            if (!raw) {
                // Every number below the limit taken: the handler's open fails.
                const rlimit low{64, 64};
                if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
                    return 3;
                }
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                    filler.push_back(fd);
                }
            }
            // A raw clone runs no fork handlers.
            const pid_t child = raw ? static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)) : fork();
            if (child == 0) {
                if (!raw) {
                    // Room for the log file, made after the handler ran.
                    for (size_t i = 0; i < 4 && !filler.empty(); ++i) {
                        ::close(filler.back());
                        filler.pop_back();
                    }
                    utils::Logger::instance().set_logfile(child_log);
                    (void)c->acquire_consume_slot(0); // refused
                    utils::Logger::instance().flush();
                }
                release.wait();
                _exit(0);
            }
            inside.send(child > 0 ? 'c' : 'n');
            for (;;) {
                pause();
            }
        }));
        // The child outlives every path of this test by at most its end.
        release.children_forked();
        ASSERT_TRUE(held_then_forked(inside));
        if (!raw) {
            const std::string said = "reader segment description(s) could not be moved onto its own";
            EXPECT_TRUE(rec::eventually([&] { return test::read_file(child_log).find(said) != std::string::npos; },
                                        test::scaled_ms(10000)))
                << "the child's refused read did not say the handler's failure:\n"
                << test::read_file(child_log);
            std::filesystem::remove(child_log);
        }
        // The reader dies holding; its child keeps a copy of its description.
        reader.kill_and_reap();
        expect_released_within_1s();
        break;
    }
    case Row::SegmentNumberReused:
    case Row::LockNumberReused: {
        rec::OwnedBlock second(rec::block_config(4));
        // The child's log: its refused read says what the fork handler could not move.
        const std::string child_log = std::filesystem::temp_directory_path() / (name.substr(1) + "_child.log");
        // Waited for below, with a bound that kills it.
        const pid_t reader = rec::spawn_role([&]() -> int {
            auto earlier = rec::attach_reader(name); // its fork watches come free below the first reader's
            const std::set<int> before = segment_fds(name);
            auto first = rec::attach_reader(name);
            std::set<int> first_fds = segment_fds(name);
            for (int fd : before) {
                first_fds.erase(fd);
            }
            if (!earlier || !first || first_fds.size() != 2) {
                return 2;
            }
            earlier.reset();
            // Opened first: the segment's descriptor; then the entry-lock one.
            const int number = row == Row::SegmentNumberReused ? *first_fds.begin() : *first_fds.rbegin();
            ::close(number);
            if (!next_open_gets(number)) {
                return 3;
            }
            auto other = rec::attach_reader(second.name());
            if (!other || segment_fds(second.name()).count(number) == 0) {
                return 4;
            }
            first.reset();
            const pid_t child = fork();
            if (child == 0) {
                utils::Logger::instance().set_logfile(child_log);
                (void)other->acquire_consume_slot(0); // refused
                utils::Logger::instance().flush();
                _exit(0);
            }
            const test::ChildResult r = test::wait_child(child);
            return r.exited && r.exit_code == 0 ? 0 : 5;
        });
        const test::ChildResult r = test::wait_child_for(reader, test::scaled(std::chrono::seconds(20)));
        const std::string said = test::read_file(child_log);
        std::filesystem::remove(child_log);
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.exit_code, 0) << "2: not attached; 3: the number not free; 4: the second reader did not get it; "
                                     "5: the fork child failed";
        EXPECT_NE(said.find("a forked process must attach its own consumer"), std::string::npos) << said;
        EXPECT_EQ(said.find("could not be moved onto its own"), std::string::npos)
            << "a description was left unmoved:\n" << said;
        break;
    }
    case Row::ForkKeepsProtection: {
        // Waited for below, with a bound that kills it.
        const pid_t reader = rec::spawn_role([&]() -> int {
            auto c = rec::attach_reader(name);
            const std::vector<std::string> parent = segment_mappings(name);
            if (!c || parent.size() < 2) {
                return 2;
            }
            const pid_t child = fork();
            if (child == 0) {
                const std::vector<std::string> own = segment_mappings(name);
                for (const std::string &m : own) {
                    std::fprintf(stderr, "fork child maps %s\n", m.c_str());
                }
                _exit(own == parent ? 0 : 1);
            }
            for (const std::string &m : parent) {
                std::fprintf(stderr, "parent maps %s\n", m.c_str());
            }
            const test::ChildResult r = test::wait_child(child);
            return r.exited && r.exit_code == 0 ? 0 : 3;
        });
        const test::ChildResult r = test::wait_child_for(reader, test::scaled(std::chrono::seconds(20)));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0) << "2: not attached, or fewer than two mappings; 3: the fork child maps the "
                                     "segment with other protections (the lines above)";
        break;
    }
    case Row::LastWatchedConsumerForks: {
        // One reader process holds hub::kForkWatchedConsumers consumers,
        // the last on this block, holding record 0.
        const uint32_t earlier = hub::kForkWatchedConsumers - 1;
        std::vector<std::unique_ptr<rec::OwnedBlock>> blocks;
        while (blocks.size() * hub::kMaxConsumerHeartbeats < earlier) {
            blocks.push_back(std::make_unique<rec::OwnedBlock>(rec::block_config(4)));
        }
        ChildRelease release;
        test::ChildGuard reader(rec::spawn_role([&]() -> int {
            std::vector<std::unique_ptr<hub::DataBlockConsumer>> consumers;
            for (uint32_t i = 0; i < earlier; ++i) {
                consumers.push_back(rec::attach_reader(blocks[i / hub::kMaxConsumerHeartbeats]->name()));
                if (!consumers.back()) {
                    inside.send('n');
                    return 2;
                }
            }
            auto c = rec::attach_reader(name);
            auto held = c ? hold_newest(*c, inside) : nullptr;
            if (!held) {
                return 3;
            }
            const pid_t child = fork();
            if (child == 0) {
                inside.send('c'); // its fork handlers have run
                release.wait();
                _exit(0);
            }
            if (child < 0) {
                inside.send('n');
            }
            for (;;) {
                pause();
            }
        }));
        // The fork child lives until this scope ends.
        release.children_forked();
        ASSERT_TRUE(held_then_forked(inside));
        const int k = entry_of(block_.header(), static_cast<uint64_t>(reader.pid()));
        ASSERT_GE(k, 0);
        ASSERT_EQ(hub::ask_owner_lock(block_.block().descriptor(), hub::reader_entry_lock_offset(k)),
                  hub::OwnerLock::Held);
        // Killed, not reaped: its child stays (a reap here would end it too).
        // Its descriptions close once its last thread has ended.
        ASSERT_EQ(::kill(reader.pid(), SIGKILL), 0);
        hub::OwnerLock lock = hub::OwnerLock::Held;
        EXPECT_TRUE(rec::eventually([&] {
            lock = hub::ask_owner_lock(block_.block().descriptor(), hub::reader_entry_lock_offset(k));
            return lock == hub::OwnerLock::Free;
        }, test::scaled_ms(2000)))
            << "the dead reader's entry lock is held by its fork child (lock " << static_cast<int>(lock)
            << ": 0 held, 2 not askable)";
        break;
    }
    case Row::StaleLockWord: {
        // A library reader takes entry 0 and is freed the way a health check
        // of the bare protocol frees it (pid to 0, count down, the rest left).
        rec::Pipe lib_inside;
        test::ChildGuard library_reader(spawn_attached_reader(name, lib_inside));
        ASSERT_TRUE(lib_inside.receive(10000, &got));
        ASSERT_EQ(got, 'a');
        const auto lib_pid = static_cast<uint64_t>(library_reader.pid());
        ASSERT_EQ(entry_of(block_.header(), lib_pid), 0);
        uint64_t expected = lib_pid;
        ASSERT_TRUE(hub::shared_field(block_.header()->consumer_heartbeats[0].consumer_pid)
                        .compare_exchange_strong(expected, 0));
        hub::shared_field(block_.header()->active_consumer_count).fetch_sub(1);
        library_reader.kill_and_reap();
        ASSERT_NE(hub::load_shared(block_.header()->consumer_heartbeats[0].owner_lock), 0u) << "no lock word left";
        // A reader of the bare protocol takes the entry and holds a record.
        test::ChildGuard bare(rec::spawn_role([&] { return bare_reader(name, inside, true); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        ASSERT_EQ(entry_of(block_.header(), static_cast<uint64_t>(bare.pid())), 0);
        const auto past_timeout = std::chrono::milliseconds(hub::DataBlockProducer::kReaderDeadAfterMs + 700);
        expect_held_record_kept(std::max<Clock::duration>(past_timeout, test::scaled(std::chrono::seconds(2))));
        EXPECT_EQ(entry_of(block_.header(), static_cast<uint64_t>(bare.pid())), 0) << "the bare reader's entry was freed";
        break;
    }
    case Row::CreatorDescriptorTaken: {
        const std::string created = name + "_c";
        const std::string other = std::filesystem::temp_directory_path() / (name.substr(1) + "_other");
        rec::run_logged([&](const rec::CheckLog &) {
            const std::set<int> before = segment_fds(created);
            auto block = std::make_unique<hub::DataBlock>(created, rec::block_config(4));
            const int fd = new_segment_fd(created, before);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(put_file_on(fd, other, 4096));
            block.reset();
            EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + created.substr(1))) << "the name was left behind";
            EXPECT_TRUE(fd_names(fd, other)) << "a descriptor that names another file was closed";
            EXPECT_TRUE(file_untouched(other, 4096));
        });
        ::shm_unlink(created.c_str());
        std::filesystem::remove(other);
        break;
    }
    case Row::KeptEvidenceOnce: {
        test::ChildGuard reader(rec::spawn_role([&] { return hold_and_wait(name, inside); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        const auto pid = static_cast<uint64_t>(reader.pid());
        const int k = entry_of(block_.header(), pid);
        ASSERT_GE(k, 0);
        const std::string line = "(entry kept): entry " + std::to_string(k) + " pid " + std::to_string(pid) +
                                 ": lock held, pid alive: alive.";
        rec::run_logged([&](const rec::CheckLog &log) {
            auto w = rec::attach_writer(name);
            ASSERT_TRUE(w);
            // Ids 1-3 into slots 1-3; id 4 waits on the held slot 0 for a few looks.
            for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(rec::write_record(*w));
            }
            w->set_wait_stop([&w] { return w->reader_wait_passes() >= 5; });
            EXPECT_FALSE(rec::write_record(*w, test::scaled_ms(10000))) << "the held slot was written";
            EXPECT_GE(w->reader_wait_passes(), 5u);
            EXPECT_TRUE(log.wait_for(line, std::chrono::milliseconds(test::scaled_ms(5000))))
                << "no evidence for the kept reader:\n" << log.text();
            utils::Logger::instance().flush();
            EXPECT_EQ(log.count(line), 1u) << log.text();
        });
        EXPECT_EQ(rec::record_id(std::span<const std::byte>(block_.block().slot_buffer(0), block_.block().stride())), 0u);
        break;
    }
    case Row::NinthAfterEightDied: {
        // Each reader's description outlives it in a child made without the
        // fork handlers, as it does for a moment when another process pins
        // a dead reader's memory: its lock stays held after the reap.
        int release[2] = {-1, -1};
        ASSERT_EQ(::pipe(release), 0);
        struct Release {
            int fd;
            ~Release() { ::close(fd); }
        } release_children{release[1]};
        std::vector<std::unique_ptr<test::ChildGuard>> readers;
        for (uint32_t i = 0; i < hub::kMaxConsumerHeartbeats; ++i) {
            readers.push_back(std::make_unique<test::ChildGuard>(rec::spawn_role([&]() -> int {
                auto c = rec::attach_reader(name);
                if (!c) {
                    return 2;
                }
                const auto child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
                if (child == 0) {
                    ::close(release[1]);
                    char byte = 0;
                    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
                    }
                    _exit(0);
                }
                inside.send(child > 0 ? 'a' : 'n');
                for (;;) {
                    pause();
                }
            })));
            ASSERT_TRUE(inside.receive(10000, &got));
            ASSERT_EQ(got, 'a');
        }
        ::close(release[0]);
        for (auto &r : readers) {
            r->kill_and_reap();
        }
        rec::run_logged([&](const rec::CheckLog &log) {
            const auto t0 = Clock::now();
            auto ninth = rec::attach_reader(name);
            EXPECT_TRUE(ninth) << "a ninth reader was refused after eight readers died\n" << log.text();
            EXPECT_LT(Clock::now() - t0, test::scaled(std::chrono::milliseconds(2000)));
        });
        break;
    }
    case Row::HiddenOtherUser:
    case Row::HiddenNotDumpable: {
        ASSERT_EQ(::chmod(("/dev/shm/" + name.substr(1)).c_str(), 0666), 0);
        const bool root_reader = row == Row::HiddenOtherUser;
        test::ChildGuard reader(rec::spawn_role([&]() -> int {
            auto c = rec::attach_reader(name);
            if (!c || (!root_reader && !become_nobody())) {
                inside.send(kRefused);
                return 2;
            }
            auto held = hold_newest(*c, inside);
            for (;;) {
                pause();
            }
        }));
        ASSERT_TRUE(inside.receive(10000, &got));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses the reader its change to user nobody";
        }
        ASSERT_EQ(got, '0');
        // The writer, nobody behind a /proc that hides the reader, laps the
        // ring; id 4 waits on the held slot 0 until stopped.
        rec::Pipe writer_inside;
        const pid_t writer = spawn_behind_hidden_proc(writer_inside, [&]() -> int {
            return write_lap(name, 4, hidden_owner_wait(), [&] {
                       const bool nobody = become_nobody();
                       writer_inside.send(nobody ? 'w' : kRefused);
                       return nobody;
                   }).written;
        });
        ASSERT_TRUE(writer_inside.receive(10000, &got));
        const test::ChildResult lap = test::wait_child_for(writer, hidden_owner_wait() + test::scaled(std::chrono::milliseconds(20000)));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses a mount namespace with /proc mounted hidepid=2, or user nobody";
        }
        EXPECT_TRUE(lap.exited);
        EXPECT_EQ(lap.exit_code, 3) << "the write into the held slot went through (or the writer failed)";
        expect_record_zero_kept();
        break;
    }
    case Row::HiddenWriterRecovery: {
        ASSERT_EQ(::chmod(("/dev/shm/" + name.substr(1)).c_str(), 0666), 0);
        test::ChildGuard reader(rec::spawn_role([&] { return hold_and_wait(name, inside); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, '0');
        rec::Pipe writer_inside;
        test::ChildGuard writer(rec::spawn_role([&]() -> int {
            return write_lap(name, 4, std::chrono::hours(1), [&] {
                       const bool nobody = become_nobody();
                       writer_inside.send(nobody ? 'w' : kRefused);
                       return nobody;
                   }).written;
        }));
        ASSERT_TRUE(writer_inside.receive(10000, &got));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses the writer its change to user nobody";
        }
        const auto writer_pid = static_cast<uint64_t>(writer.pid());
        hub::SlotRWState *slot0 = block_.slot(0);
        ASSERT_TRUE(rec::eventually([&] { return hub::load_shared(slot0->write_lock) == writer_pid; },
                                    test::scaled_ms(10000)))
            << "the writer never waited on slot 0";
        hub::shared_field(block_.header()->producer_heartbeat_ns).store(0); // stale
        // The recovery calls, as nobody behind a /proc that hides the writer.
        rec::Pipe check_inside;
        const pid_t checker = spawn_behind_hidden_proc(check_inside, [&]() -> int {
            if (!become_nobody()) {
                check_inside.send(kRefused);
                return 0;
            }
            check_inside.send('c');
            SlotDiagnostic d{};
            if (datablock_diagnose_slot(name.c_str(), 0, &d) != 0) {
                return 10;
            }
            const int released = datablock_release_zombie_writer(name.c_str(), 0);
            return d.write_lock_pid != writer_pid        ? 11
                   : d.is_stuck != 0                     ? 12
                   : released != RECOVERY_UNSAFE         ? 13
                                                         : 0;
        });
        ASSERT_TRUE(check_inside.receive(10000, &got));
        const test::ChildResult check = test::wait_child_for(checker, test::scaled(std::chrono::seconds(20)));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses a mount namespace with /proc mounted hidepid=2, or user nobody";
        }
        EXPECT_TRUE(check.exited);
        EXPECT_EQ(check.exit_code, 0) << "10: no diagnosis; 11: another lock holder named; 12: the live writer "
                                         "judged stuck; 13: its lock not refused";
        EXPECT_EQ(hub::load_shared(slot0->write_lock), writer_pid) << "the live writer's lock was released";
        break;
    }
    case Row::NoOwnProcNamespace: {
        // pid 1 of a new PID namespace that reads the test's /proc forks a
        // reader holding record 0, with a pid that names nothing in that
        // /proc, then laps the ring once the test saw the hold.
        const pid_t reader_pid = pid_unknown_here();
        ASSERT_GT(reader_pid, 0) << "no free pid to give the reader";
        rec::Pipe go;
        const pid_t ns = test::spawn_child([&]() -> int {
            if (::unshare(CLONE_NEWPID) != 0) {
                inside.send(kRefused);
                return 0;
            }
            const pid_t init = fork();
            if (init != 0) {
                return init > 0 ? test::wait_child(init).exit_code : 1;
            }
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (fork_as_pid(reader_pid, inside, [&] { return hold_and_wait(name, inside); }) < 0) {
                inside.send(kRefused);
                _exit(0);
            }
            char start = 0;
            _exit(go.receive(10000, &start) ? run_role([&] { return write_lap(name, 4, hidden_owner_wait()).written; })
                                            : 1);
        });
        ASSERT_TRUE(inside.receive(10000, &got));
        if (got == kRefused) {
            test::wait_child(ns);
            GTEST_SKIP() << "this machine refuses a new PID namespace or its pid choice";
        }
        go.send('g');
        const test::ChildResult lap = test::wait_child_for(ns, hidden_owner_wait() + test::scaled(std::chrono::milliseconds(20000)));
        ASSERT_EQ(got, '0');
        EXPECT_TRUE(lap.exited);
        EXPECT_EQ(lap.exit_code, 3) << "the write into the held slot went through (or the writer failed)";
        expect_record_zero_kept();
        EXPECT_EQ(entry_of(block_.header(), static_cast<uint64_t>(reader_pid)), 0) << "the live reader's entry was freed";
        break;
    }
    case Row::SpinLockCheckerNumberTaken:
    case Row::SpinLockCheckerNumberTakenLater:
    case Row::SpinLockHolderNumberTaken: {
        const std::string other = std::filesystem::temp_directory_path() / (name.substr(1) + "_other");
        rec::Pipe go;
        test::ChildGuard holder(rec::spawn_role([&]() -> int {
            const std::set<int> before = segment_fds(name);
            auto c = rec::attach_reader(name, "HOLDER-UID", "holder");
            if (!c) {
                return 2;
            }
            auto lock = c->get_spinlock(0);
            if (row == Row::SpinLockHolderNumberTaken && !put_file_on(new_segment_fd(name, before), other, 4096)) {
                return 3;
            }
            lock.lock();
            inside.send('l');
            char release = 0;
            if (go.receive(60000, &release)) {
                lock.unlock(); // a lock taken over meanwhile ends the holder here
                inside.send('u');
            }
            return 0;
        }));
        ASSERT_TRUE(inside.receive(10000, &got));
        ASSERT_EQ(got, 'l');
        rec::run_logged([&](const rec::CheckLog &log) {
            const std::set<int> before = segment_fds(name);
            auto checker = rec::attach_reader(name, "CHECKER-UID", "checker");
            ASSERT_TRUE(checker);
            const int fd = new_segment_fd(name, before);
            ASSERT_GE(fd, 0);
            if (row == Row::SpinLockCheckerNumberTaken) {
                ASSERT_TRUE(put_file_on(fd, other, 4096));
            }
            auto lock = checker->get_spinlock(0);
            if (row == Row::SpinLockCheckerNumberTakenLater) {
                ASSERT_TRUE(put_file_on(fd, other, 4096));
            }
            EXPECT_FALSE(lock.try_lock_for(test::scaled_ms(1500))) << "a live holder's lock was taken over\n"
                                                                     << log.text();
        });
        go.send('u');
        ASSERT_TRUE(inside.receive(10000, &got)) << "the holder never gave its lock back";
        EXPECT_EQ(got, 'u');
        std::filesystem::remove(other);
        break;
    }
    case Row::NewcomerAfterForeignFree: {
        // A live reader of its own PID namespace holds record 0 in entry 0;
        // a health check of the bare protocol frees that entry (pid to 0,
        // count down), its lock still held by the live reader.
        test::ChildGuard reader(spawn_in_pid_namespace(true, inside, [&] { return hold_and_wait(name, inside); }));
        ASSERT_TRUE(inside.receive(10000, &got));
        if (got == kRefused) {
            GTEST_SKIP() << "this machine refuses a new PID namespace with its own /proc";
        }
        ASSERT_EQ(got, '0');
        ASSERT_EQ(entry_of(block_.header(), 1), 0) << "the namespaced reader's entry names pid 1";
        uint64_t expected = 1;
        ASSERT_TRUE(hub::shared_field(block_.header()->consumer_heartbeats[0].consumer_pid)
                        .compare_exchange_strong(expected, 0));
        hub::shared_field(block_.header()->active_consumer_count).fetch_sub(1);
        rec::run_logged([&](const rec::CheckLog &log) {
            auto newcomer = rec::attach_reader(name);
            ASSERT_TRUE(newcomer) << log.text();
            EXPECT_GT(entry_of(block_.header(), platform::get_pid()), 0)
                << "the newcomer took the entry whose lock a live reader holds";
        });
        expect_record_zero_kept();
        break;
    }
    case Row::DupedDescriptorReattach: {
        // Every other entry held by a live reader process: the re-attach
        // gets the entry it freed or none, so a lock left behind on it
        // cannot be passed by.
        std::vector<std::unique_ptr<test::ChildGuard>> others;
        for (uint32_t i = 0; i + 1 < hub::kMaxConsumerHeartbeats; ++i) {
            others.push_back(std::make_unique<test::ChildGuard>(spawn_attached_reader(name, inside)));
            ASSERT_TRUE(inside.receive(10000, &got));
            ASSERT_EQ(got, 'a');
        }
        rec::run_logged([&](const rec::CheckLog &log) {
            const std::set<int> before = segment_fds(name);
            auto first = rec::attach_reader(name);
            ASSERT_TRUE(first);
            const int k = entry_of(block_.header(), platform::get_pid());
            ASSERT_GE(k, 0);
            const int fd = new_segment_fd(name, before);
            ASSERT_GE(fd, 0);
            const int copy = ::dup(fd); // the segment's description lives on in the reader's own copy
            ASSERT_GE(copy, 0);
            ::close(fd);
            first.reset();
            const auto t0 = Clock::now();
            auto again = rec::attach_reader(name);
            const auto took = Clock::now() - t0;
            ::close(copy);
            ASSERT_TRUE(again) << log.text();
            EXPECT_EQ(entry_of(block_.header(), platform::get_pid()), k);
            // Seated under its own lock: not by the fallback that waits out a
            // lock still held on a free entry and then takes it without one.
            EXPECT_TRUE(hub::entry_owner_locks(block_.header(), static_cast<uint32_t>(k)))
                << "re-attached without its entry lock after " << ms(took) << " ms:\n" << log.text();
            EXPECT_FALSE(log.has("its lock is still held")) << "its own freed lock was waited out:\n" << log.text();
        });
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OwnerLiveness,
    ::testing::Values(Case{"MainThreadEnded", Row::MainThreadEnded}, Case{"OwnProcNamespace", Row::OwnProcNamespace},
                      Case{"KilledInNamespace", Row::KilledInNamespace},
                      Case{"ExecWhileHolding", Row::ExecWhileHolding}, Case{"ForkChildReads", Row::ForkChildReads},
                      Case{"BareProtocolHolder", Row::BareProtocolHolder},
                      Case{"KilledBeforeRecording", Row::KilledBeforeRecording},
                      Case{"BareReaderAttached", Row::BareReaderAttached},
                      Case{"DeadSpinLockHolder", Row::DeadSpinLockHolder},
                      Case{"SpinLockLeaderEnded", Row::SpinLockLeaderEnded},
                      Case{"SpinLockOtherNamespace", Row::SpinLockOtherNamespace},
                      Case{"SpinLockNamespaceInit", Row::SpinLockNamespaceInit},
                      Case{"WriterOtherNamespace", Row::WriterOtherNamespace},
                      Case{"WriterDescriptorTaken", Row::WriterDescriptorTaken},
                      Case{"WriterDescriptorClosed", Row::WriterDescriptorClosed},
                      Case{"LockQueryRefused", Row::LockQueryRefused},
                      Case{"ReaderNumberTakenFork", Row::ReaderNumberTakenFork},
                      Case{"ReaderNumberEmptyFork", Row::ReaderNumberEmptyFork},
                      Case{"ReaderNumbersTaken", Row::ReaderNumbersTaken},
                      Case{"NoHandlerChildOutlives", Row::NoHandlerChildOutlives},
                      Case{"ForkAtDescriptorLimit", Row::ForkAtDescriptorLimit},
                      Case{"SegmentNumberReused", Row::SegmentNumberReused},
                      Case{"LockNumberReused", Row::LockNumberReused},
                      Case{"ForkKeepsProtection", Row::ForkKeepsProtection},
                      Case{"LastWatchedConsumerForks", Row::LastWatchedConsumerForks},
                      Case{"StaleLockWord", Row::StaleLockWord},
                      Case{"CreatorDescriptorTaken", Row::CreatorDescriptorTaken},
                      Case{"NinthAfterEightDied", Row::NinthAfterEightDied},
                      Case{"KeptEvidenceOnce", Row::KeptEvidenceOnce},
                      Case{"HiddenOtherUser", Row::HiddenOtherUser},
                      Case{"HiddenNotDumpable", Row::HiddenNotDumpable},
                      Case{"HiddenWriterRecovery", Row::HiddenWriterRecovery},
                      Case{"NoOwnProcNamespace", Row::NoOwnProcNamespace},
                      Case{"SpinLockCheckerNumberTaken", Row::SpinLockCheckerNumberTaken},
                      Case{"SpinLockCheckerNumberTakenLater", Row::SpinLockCheckerNumberTakenLater},
                      Case{"SpinLockHolderNumberTaken", Row::SpinLockHolderNumberTaken},
                      Case{"NewcomerAfterForeignFree", Row::NewcomerAfterForeignFree},
                      Case{"DupedDescriptorReattach", Row::DupedDescriptorReattach}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
