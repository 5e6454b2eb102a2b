// Moving a reader's segment descriptions onto the child's own at every
// fork(), so a reader's entry lock ends with the reader's own process (the
// entry locks: owner_locks.cpp).
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "hub/datablock/owner_liveness.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace detail {
std::atomic<uint32_t> g_fork_generation{0};
}

namespace {

void count_fork_child() { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int g_fork_generation_atfork = ::pthread_atfork(nullptr, nullptr, count_fork_child);

// Lock-free: the fork child handler may run while another thread of the
// parent was changing the list, and it may take no lock. The mapping and
// file identity are stored before the descriptor, which publishes them.
struct WatchedMapping {
    std::atomic<int> fd{-1};
    std::atomic<void *> addr{nullptr};
    std::atomic<uint64_t> size{0};
    std::atomic<int> prot{0};
    std::atomic<uint64_t> dev{0};
    std::atomic<uint64_t> ino{0};
};
WatchedMapping g_fork_watched[kForkWatchedDescriptors];
// Descriptions the fork child handler could not move (a failed open at the
// descriptor limit, a number that names another file now): counted in the
// handler, said by the child's next call that looks (say_fork_failures).
std::atomic<uint32_t> g_fork_unmoved{0};

} // namespace

void self_fd_path(int fd, char (&path)[40]) noexcept {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0 && n < static_cast<int>(sizeof digits));
    size_t at = 0;
    for (; kPrefix[at] != '\0'; ++at) {
        path[at] = kPrefix[at];
    }
    while (n > 0) {
        path[at++] = digits[--n];
    }
    path[at] = '\0';
}

namespace {

void move_watched_onto_own_descriptions() {
    // System calls only: the parent may have had other threads. What a
    // number names now is checked first: a number closed and taken by
    // another file is never opened, mapped or replaced; its mapping keeps
    // the parent's description (and the reads through it are refused).
    for (auto &w : g_fork_watched) {
        const int fd = w.fd.load(std::memory_order_acquire);
        void *const addr = w.addr.load(std::memory_order_relaxed);
        const uint64_t size = w.size.load(std::memory_order_relaxed);
        const int prot = w.prot.load(std::memory_order_relaxed);
        const uint64_t dev = w.dev.load(std::memory_order_relaxed);
        const uint64_t ino = w.ino.load(std::memory_order_relaxed);
        if (fd < 0) {
            continue;
        }
        if (!platform::descriptor_names(fd, platform::FileIdentity{dev, ino})) {
            g_fork_unmoved.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        char path[40];
        self_fd_path(fd, path);
        const int fresh = ::open(path, O_RDWR | O_CLOEXEC);
        if (fresh < 0 || !platform::descriptor_names(fresh, platform::FileIdentity{dev, ino})) {
            g_fork_unmoved.fetch_add(1, std::memory_order_relaxed);
            if (fresh >= 0) {
                ::close(fresh);
            }
            continue;
        }
        // The parent's protection: a read-only page stays read-only.
        if (::mmap(addr, size, prot, MAP_SHARED | MAP_FIXED, fresh, 0) != MAP_FAILED) {
            ::dup3(fresh, fd, O_CLOEXEC);
        } else {
            g_fork_unmoved.fetch_add(1, std::memory_order_relaxed);
        }
        ::close(fresh);
    }
}

void install_fork_handler() noexcept {
    static const bool installed = ::pthread_atfork(nullptr, nullptr, move_watched_onto_own_descriptions) == 0;
    (void)installed;
}

} // namespace

int watch_descriptor_across_fork(int fd, void *addr, uint64_t size, int prot) noexcept {
    platform::FileIdentity id;
    if (addr == nullptr || size == 0 || !platform::file_identity(fd, id)) {
        return -1;
    }
    install_fork_handler();
    for (int slot = 0; slot < kForkWatchedDescriptors; ++slot) {
        WatchedMapping &w = g_fork_watched[slot];
        int free_slot = -1;
        if (w.fd.load(std::memory_order_relaxed) != -1) {
            continue;
        }
        // Claimed by the descriptor, published with its mapping: the slot
        // holds -2 while it is being filled.
        if (w.fd.compare_exchange_strong(free_slot, -2, std::memory_order_relaxed)) {
            w.addr.store(addr, std::memory_order_relaxed);
            w.size.store(size, std::memory_order_relaxed);
            w.prot.store(prot, std::memory_order_relaxed);
            w.dev.store(id.dev, std::memory_order_relaxed);
            w.ino.store(id.ino, std::memory_order_relaxed);
            w.fd.store(fd, std::memory_order_release);
            return slot;
        }
    }
    return -1;
}

void forget_descriptor_across_fork(int slot) noexcept {
    if (slot >= 0 && slot < kForkWatchedDescriptors) {
        g_fork_watched[slot].fd.store(-1, std::memory_order_release);
    }
}

void say_fork_failures() noexcept {
    const uint32_t unmoved = g_fork_unmoved.exchange(0, std::memory_order_relaxed);
    if (unmoved != 0) {
        utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(
            "DataBlock: at this process's fork, {} reader segment description(s) could not be moved onto its own "
            "(a descriptor limit, or a number that names another file now): a reader of the parent that dies "
            "while this process lives is judged by its pid.",
            unmoved);
    }
}

} // namespace quorvane::hub
