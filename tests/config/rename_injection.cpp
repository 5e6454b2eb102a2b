#include "rename_injection.hpp"

#include <cerrno>

extern "C" int __real_rename(const char *from, const char *to);

namespace quorvane::test {

std::atomic<int> &injected_rename_ebusy() {
    static std::atomic<int> remaining{0};
    return remaining;
}

} // namespace quorvane::test

extern "C" int __wrap_rename(const char *from, const char *to) {
    auto &remaining = quorvane::test::injected_rename_ebusy();
    int n = remaining.load();
    while (n > 0) {
        if (remaining.compare_exchange_weak(n, n - 1)) {
            errno = EBUSY;
            return -1;
        }
    }
    return __real_rename(from, to);
}
