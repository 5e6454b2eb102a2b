#pragma once
// A /dev/shm of a few pages, for tests of a shared-memory folder that runs
// short: a forked child takes a mount namespace of its own (private, so the
// rest of the machine sees nothing) with a fresh tmpfs on /dev/shm, which
// goes away with the child.
#include <cstdint>
#include <string>

namespace quorvane::test {

// Gives this process the private /dev/shm of `bytes`. Call in a forked child
// before it starts any thread. False (errno set) where the machine refuses
// a step: mount namespaces need root (CAP_SYS_ADMIN).
bool mount_small_dev_shm(uint64_t bytes);

// Empty when a forked child here can mount a small /dev/shm (tried in a
// child), else why not: the reason for a test's GTEST_SKIP.
std::string small_dev_shm_refusal();

} // namespace quorvane::test
