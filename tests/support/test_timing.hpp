#pragma once
// Bounds for tests that wait on an event. A bound is far above the normal
// time; under the sanitizers (5-15x slower) and on a loaded machine it
// stretches further. QUORVANE_TEST_TIME_SCALE (a whole number) multiplies
// every bound, for machines busier still.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <unistd.h>

namespace quorvane::test {

inline int time_scale() {
    int scale = 1;
#if defined(__SANITIZE_THREAD__)
    scale = 10;
#elif defined(__SANITIZE_ADDRESS__)
    scale = 3;
#endif
    if (const char *env = std::getenv("QUORVANE_TEST_TIME_SCALE")) {
        const int extra = std::atoi(env);
        if (extra > 1) scale *= extra;
    }
    return scale;
}

// `bound` scaled for this build and machine.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * time_scale();
}

// The same for settings that take whole milliseconds or whole seconds.
inline int scaled_ms(int bound_ms) { return bound_ms * time_scale(); }
inline std::chrono::seconds scaled_s(std::chrono::seconds bound) { return bound * time_scale(); }

// Polls `done` every `poll` until it holds or `end` passes (taken as it is:
// a row's budget has scaled it); a last look after the end, so a slow poll
// never loses a late success.
inline bool eventually(const std::function<bool()> &done, std::chrono::steady_clock::time_point end,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// The same until the scaled `bound` passes.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds bound = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    return eventually(done, std::chrono::steady_clock::now() + scaled(bound), poll);
}

#ifndef QUORVANE_ROW_TIMEOUT_S
#error "QUORVANE_ROW_TIMEOUT_S comes from tests/CMakeLists.txt, beside ctest's TIMEOUT"
#endif

// A row's waits, made at its start: each bound scaled, and none running past
// ctest's time-out of the row (less room to print what it saw), whatever the
// scale, so a row that fails says what it saw instead of being killed.
class RowBudget {
public:
    using Clock = std::chrono::steady_clock;
    RowBudget() : end_(Clock::now() + std::chrono::seconds(QUORVANE_ROW_TIMEOUT_S) - kReportRoom) {}
    // When a wait of `bound` (scaled here) ends.
    Clock::time_point until(std::chrono::milliseconds bound) const {
        return std::min(Clock::now() + scaled(bound), end_);
    }
    // The same as a length from now (0 once the row's time is spent).
    std::chrono::milliseconds left(std::chrono::milliseconds bound) const {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until(bound) - Clock::now()),
                        std::chrono::milliseconds(0));
    }

    // A parent's wait for a child process whose own waits end at until():
    // a little longer, so that the child reports its failure itself.
    std::chrono::milliseconds left_for_child(std::chrono::milliseconds bound) const {
        return left(bound) + kChildRoom;
    }

private:
    static constexpr std::chrono::seconds kReportRoom{30};
    static constexpr std::chrono::seconds kChildRoom{10};
    Clock::time_point end_;
};

// When a wait that names no bound of its own (a child process waited for,
// its output read) gives up: a little before ctest's time-out of the running
// row, so that the row says what it saw instead of being killed. Counted from
// the start of the running test (inherited by forked children).
std::chrono::steady_clock::time_point row_wait_end();

// The machine's one-minute load average per online core (0 when unknown):
// above 1, runnable threads wait their turn for a core, a hub's as well.
inline double load_per_core() {
    double load = 0;
    std::FILE *f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr) return 0;
    const bool read = std::fscanf(f, "%lf", &load) == 1;
    std::fclose(f);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return read && cores > 0 ? load / static_cast<double>(cores) : 0;
}

} // namespace quorvane::test
