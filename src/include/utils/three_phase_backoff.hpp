#pragma once
// The one backoff of every polling wait in the data block and its locks:
// yield first (the other side is usually a few instructions away), then
// microsecond sleeps, then sleeps that grow with the attempt count without an
// upper bound (1 ms per attempt at 100, 10 ms at 1000).
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace quorvane::utils {

struct ThreePhaseBackoff {
    // `attempt` counts from 0 and grows by one after every call.
    void operator()(uint64_t attempt) const noexcept {
        if (attempt < 4) {
            ::sched_yield();
            return;
        }
        timespec req{};
        if (attempt < 10) {
            req.tv_nsec = 1000;
        } else {
            const uint64_t us = attempt * 10;
            req.tv_sec = static_cast<time_t>(us / 1000000);
            req.tv_nsec = static_cast<long>((us % 1000000) * 1000);
        }
        timespec rem{};
        // A signal cuts the sleep short; sleep on for what is left.
        while (::nanosleep(&req, &rem) == -1 && errno == EINTR) {
            req = rem;
        }
    }
};

} // namespace quorvane::utils
