// Process identity, kernel thread ids, liveness, the monotonic clock and the
// build version. Stateless and silent.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

uint64_t get_pid() { return static_cast<uint64_t>(getpid()); }

// Not cached: a cached id would be wrong in a child after fork().
uint64_t get_native_thread_id() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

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
