#pragma once
// The one backoff of every polling wait in the data block and its locks:
//   attempts 0-15    one pause hint each (a plain compiler-barrier loop off
//                    x86): the other side is usually a few hundred
//                    nanoseconds away, and a yield here costs 1-11 us;
//   attempts 16-19   yield;
//   attempts 20-119  spin about 1 us each on the clock with the CPU's pause
//                    hint, about 100 us in all: a sleep of 1 us lasts tens of
//                    microseconds on a loaded kernel, far longer than a
//                    record takes to arrive;
//   attempts 120+    sleeps that grow with the attempt count without an
//                    upper bound, starting at 100 us and 10 us longer per
//                    attempt (1 ms at attempt 210, 10 ms at 1110).
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace quorvane::utils {

struct ThreePhaseBackoff {
    static constexpr uint64_t kPauseAttempts = 16;
    static constexpr uint64_t kYieldAttempts = 4;
    static constexpr uint64_t kSpinAttempts = 100;
    static constexpr uint64_t kSpinStepNs = 1000;

    // `attempt` counts from 0 and grows by one after every call.
    void operator()(uint64_t attempt) const noexcept {
        if (attempt < kPauseAttempts) {
            pause();
            return;
        }
        if (attempt < kPauseAttempts + kYieldAttempts) {
            ::sched_yield();
            return;
        }
        if (attempt < kPauseAttempts + kYieldAttempts + kSpinAttempts) {
            spin_for(kSpinStepNs);
            return;
        }
        // The sleeping phase counts on from where a 10 us step gives 100 us.
        const uint64_t us = (attempt - (kPauseAttempts + kYieldAttempts + kSpinAttempts) + 10) * 10;
        timespec req{};
        req.tv_sec = static_cast<time_t>(us / 1000000);
        req.tv_nsec = static_cast<long>((us % 1000000) * 1000);
        timespec rem{};
        // A signal cuts the sleep short; sleep on for what is left.
        while (::nanosleep(&req, &rem) == -1 && errno == EINTR) {
            req = rem;
        }
    }

private:
    static uint64_t now_ns() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    }

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        asm volatile("" ::: "memory");
#endif
    }

    static void spin_for(uint64_t ns) noexcept {
        const uint64_t start = now_ns();
        do {
            for (int i = 0; i < 16; ++i) {
                pause();
            }
        } while (now_ns() - start < ns);
    }
};

} // namespace quorvane::utils
