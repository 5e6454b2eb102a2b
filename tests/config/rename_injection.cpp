#include "rename_injection.hpp"

#include <dlfcn.h>

#include <cerrno>

namespace quorvane::test {

std::atomic<int> &injected_rename_ebusy() {
    static std::atomic<int> remaining{0};
    return remaining;
}

} // namespace quorvane::test

// Takes the place of the C library's rename for the whole process (the binary
// exports it), whether the library is linked in or loaded as a shared object.
extern "C" int rename(const char *from, const char *to) noexcept {
    auto &remaining = quorvane::test::injected_rename_ebusy();
    int n = remaining.load();
    while (n > 0) {
        if (remaining.compare_exchange_weak(n, n - 1)) {
            errno = EBUSY;
            return -1;
        }
    }
    using RenameFn = int (*)(const char *, const char *);
    static const auto next = reinterpret_cast<RenameFn>(::dlsym(RTLD_NEXT, "rename"));
    return next(from, to);
}
