/*
 * Mounts a size-limited tmpfs on /dev/shm inside a private mount namespace, and tries it in a
 * child to learn whether the machine allows it.
 */
#include "support/small_dev_shm.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test {

bool mount_small_dev_shm(uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    // Mounts are made private first; with shared propagation inherited, the tmpfs could show up
    // outside this namespace.
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

std::string small_dev_shm_refusal() {
    if (::geteuid() != 0) return "needs root to mount a small /dev/shm in a mount namespace of its own";
    // The child's errno comes back as its exit code, which strerror turns into text below.
    const pid_t child = spawn_child([] { return mount_small_dev_shm(64 * 1024) ? 0 : errno; });
    const ChildResult r = wait_child_for(child, scaled(std::chrono::seconds(30)));
    if (r.exited && r.exit_code == 0) return {};
    if (!r.exited) return "the child that tried to mount a small /dev/shm did not end";
    return std::string("this machine refuses a small /dev/shm in a mount namespace: ") + std::strerror(r.exit_code);
}

} // namespace quorvane::test
