#pragma once
// The one backoff of every polling wait in the data block and its locks:
//   attempts 0-15     one pause hint each (a plain compiler-barrier loop off
//                     x86): the other side is usually a few hundred
//                     nanoseconds away;
//   attempts 16-23    spin 250 ns each on the clock with the pause hint,
//                     about 2 us in all: a writer that copies or hashes a
//                     record after the reader began waiting lands here, and
//                     a yield costs 1-11 us, far more than the record's delay;
//   attempts 24-27    yield, so a thread sharing the core can run;
//   attempts 28-427   spin 250 ns each on the clock, about 100 us in all: a
//                     sleep of 1 us lasts tens of microseconds on a loaded
//                     kernel, far longer than a record takes to arrive, and
//                     a record that lands within a step is seen within 250 ns;
//   attempts 428+     sleeps that grow with the attempt count without an
//                     upper bound, starting at 100 us and 10 us longer per
//                     attempt (1 ms at attempt 518, 10 ms at 1418).
// Stateless: one object may serve waits on several threads at once.
#include <sched.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace quorvane::utils {

struct ThreePhaseBackoff {
    static constexpr uint64_t kPauseAttempts = 16;
    static constexpr uint64_t kEarlySpinAttempts = 8;
    static constexpr uint64_t kYieldAttempts = 4;
    static constexpr uint64_t kSpinAttempts = 400;
    static constexpr uint64_t kSpinStepNs = 250;

    // `attempt` counts from 0 and grows by one after every call.
    void operator()(uint64_t attempt) const noexcept {
        if (attempt < kPauseAttempts) {
            pause();
            return;
        }
        attempt -= kPauseAttempts;
        if (attempt < kEarlySpinAttempts) {
            spin_for(kSpinStepNs);
            return;
        }
        attempt -= kEarlySpinAttempts;
        if (attempt < kYieldAttempts) {
            ::sched_yield();
            return;
        }
        attempt -= kYieldAttempts;
        if (attempt < kSpinAttempts) {
            spin_for(kSpinStepNs);
            return;
        }
        // The sleeping phase counts on from where a 10 us step gives 100 us.
        // sleep_for sleeps on after a signal for what is left.
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>((attempt - kSpinAttempts + 10) * 10)));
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

    // A few pauses between clock reads: a read costs about as much as a
    // pause burst and the step stays within ~100 ns of its length.
    static void spin_for(uint64_t ns) noexcept {
        const uint64_t start = now_ns();
        do {
            for (int i = 0; i < 4; ++i) {
                pause();
            }
        } while (now_ns() - start < ns);
    }
};

} // namespace quorvane::utils
