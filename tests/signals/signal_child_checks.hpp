#pragma once
// Self-checks inside a forked child: a failed check prints where and ends the
// child's body with a distinct exit code the parent reports.
#include <signal.h>

#include <cstdio>

#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "child check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 10;                                                                             \
        }                                                                                          \
    } while (0)

namespace quorvane::test {

// The disposition currently installed for `signo`.
inline void (*current_handler(int signo))(int) {
    struct sigaction sa{};
    sigaction(signo, nullptr, &sa);
    return sa.sa_handler;
}

} // namespace quorvane::test
