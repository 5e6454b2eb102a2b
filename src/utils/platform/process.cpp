// Process identity, kernel thread ids, liveness, the monotonic clock and the
// build version. Silent; the only state is the cached process id.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "utils/platform.hpp"

namespace quorvane::platform {

namespace {
constexpr int kVersionMajor = 0;
constexpr int kVersionMinor = 1;
constexpr int kVersionRolling = 345;
constexpr const char *kVersionString = "0.1.345";

constexpr uint64_t kMaxPid = 2147483647; // pid_t is a signed 32-bit value
} // namespace

namespace {
// getpid is a real system call (glibc stopped caching it), and the slot
// writer asks for it on every record. The cached value is refreshed in the
// child of every fork(); 0 means "not read yet".
std::atomic<uint64_t> g_cached_pid{0};
// Likewise the start time; ~0 means "not read yet".
constexpr uint64_t kStartTimeUnread = ~uint64_t{0};
std::atomic<uint64_t> g_cached_start_time{kStartTimeUnread};

void refresh_cached_pid() {
    g_cached_pid.store(static_cast<uint64_t>(getpid()), std::memory_order_relaxed);
    g_cached_start_time.store(kStartTimeUnread, std::memory_order_relaxed);
}

[[maybe_unused]] const int g_pid_atfork = pthread_atfork(nullptr, nullptr, refresh_cached_pid);
} // namespace

uint64_t get_pid() {
    uint64_t pid = g_cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        refresh_cached_pid();
        pid = g_cached_pid.load(std::memory_order_relaxed);
    }
    return pid;
}

// Not cached: a cached id would be wrong in a child after fork().
// gettid is a system call; the logger asks for it on every line. Cached per
// thread and stamped with the process id, so the thread that forked reads its
// new id in the child.
uint64_t get_native_thread_id() {
    thread_local uint64_t tid = 0;
    thread_local uint64_t tid_pid = 0;
    const uint64_t pid = get_pid();
    if (tid_pid != pid) {
        tid = static_cast<uint64_t>(syscall(SYS_gettid));
        tid_pid = pid;
    }
    return tid;
}

bool set_thread_timer_slack_ns(uint64_t ns) {
    // The value 0 means "back to the thread's default": the least is 1 ns.
    const unsigned long slack = ns == 0 ? 1UL : static_cast<unsigned long>(ns);
    return ::prctl(PR_SET_TIMERSLACK, slack, 0UL, 0UL, 0UL) == 0;
}

int get_version_major() { return kVersionMajor; }
int get_version_minor() { return kVersionMinor; }
int get_version_rolling() { return kVersionRolling; }
const char *get_version_string() { return kVersionString; }

bool is_process_alive(uint64_t pid) {
    // kill(0) and kill(-n) address process groups; never probe those.
    if (pid == 0 || pid > kMaxPid) return false;
    if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM means the process exists but belongs to someone else: alive.
    return errno != ESRCH;
}

bool read_process_stat(uint64_t pid, ProcessStat &out) {
    if (pid == 0 || pid > kMaxPid) {
        errno = ESRCH;
        return false;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%llu/stat", static_cast<unsigned long long>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // pid (comm) state ppid ...: comm may hold spaces and ')', so the fields
    // start after the last ')'. 1 KiB holds every field up to the start time.
    char text[1024];
    ssize_t n = 0;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    const int read_errno = errno;
    ::close(fd);
    if (n <= 0) {
        errno = n < 0 ? read_errno : ESRCH; // an empty stat: the process went meanwhile
        return false;
    }
    text[n] = '\0';
    const char *p = std::strrchr(text, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') {
        errno = EIO;
        return false;
    }
    p += 2;
    const char state = *p;
    // The state is field 3; the start time field 22.
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) {
            errno = EIO;
            return false;
        }
        ++p;
    }
    char *end = nullptr;
    const unsigned long long start = std::strtoull(p, &end, 10);
    if (end == p) {
        errno = EIO;
        return false;
    }
    out.start_time = start;
    out.state = state;
    return true;
}

uint64_t process_start_time() {
    uint64_t start = g_cached_start_time.load(std::memory_order_relaxed);
    if (start == kStartTimeUnread) {
        ProcessStat stat;
        start = read_process_stat(get_pid(), stat) ? stat.start_time : 0;
        g_cached_start_time.store(start, std::memory_order_relaxed);
    }
    return start;
}

bool thread_group_has_other_threads(uint64_t pid) {
    if (pid == 0 || pid > kMaxPid) return false;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%llu/task", static_cast<unsigned long long>(pid));
    DIR *dir = ::opendir(path);
    if (dir == nullptr) return false;
    const unsigned long long leader = pid;
    bool other = false;
    while (const dirent *e = ::readdir(dir)) {
        char *end = nullptr;
        const unsigned long long tid = std::strtoull(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && tid != leader) {
            other = true;
            break;
        }
    }
    ::closedir(dir);
    return other;
}

bool proc_is_own_namespace() {
    char link[32];
    const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    char *end = nullptr;
    const unsigned long long pid = std::strtoull(link, &end, 10);
    return end != link && *end == '\0' && pid == static_cast<unsigned long long>(::getpid());
}

ProcessSeen process_instance_seen(uint64_t pid, uint64_t start_time) {
    if (!is_process_alive(pid)) return ProcessSeen::Gone;
    if (!proc_is_own_namespace()) return ProcessSeen::NotVisible;
    ProcessStat stat;
    if (!read_process_stat(pid, stat)) {
        // Hidden (hidepid=2) or ended meanwhile: only kill tells which.
        return is_process_alive(pid) ? ProcessSeen::NotVisible : ProcessSeen::Gone;
    }
    if (start_time != 0 && stat.start_time != start_time) return ProcessSeen::Gone;
    // 'X' shows only for an instant while the process is released. A 'Z'
    // leader whose other threads still run (it ended with pthread_exit) is
    // a live process: only its whole thread group gone makes it dead.
    if (stat.state == 'X' || stat.state == 'x') return ProcessSeen::Gone;
    return stat.state != 'Z' || thread_group_has_other_threads(pid) ? ProcessSeen::Alive : ProcessSeen::Gone;
}

bool is_process_instance_alive(uint64_t pid, uint64_t start_time) {
    return process_instance_seen(pid, start_time) != ProcessSeen::Gone;
}

uint64_t monotonic_time_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t elapsed_time_ns(uint64_t start) {
    const uint64_t now = monotonic_time_ns();
    return start > now ? 0 : now - start;
}

} // namespace quorvane::platform
