// Who is alive, as the segment's records let a peer judge it.
//
// The rule: judge a process by something the kernel ties to it and ends
// with it. A pid alone names another process in another PID namespace or
// after reuse, and kill(pid, 0) keeps a zombie alive.
//
//   Readers with a heartbeat entry hold an open-file-description lock
//   (F_OFD_SETLK) on their entry's first byte, through the segment
//   descriptor that shm_open opened close-on-exec, for as long as they own
//   the entry. The kernel drops it when the last descriptor of that
//   description closes: at exit and at exec, whichever thread ended first
//   and in whatever namespace; no process that reuses the pid can hold it.
//   The writer asks with F_OFD_GETLK. pid and start time stay in the entry
//   only to name the reader in logs. A fork() child would share the
//   description through its copies of the descriptor and the mapping: they
//   are moved onto a description of the child's own at the fork, so the
//   lock ends with the reader; and the child may not read through its
//   parent's consumer (its reads would count under the parent's entry).
//   An entry whose owner takes no lock (the bare protocol: an entry, a
//   count on the slot, nothing else) is judged by kill(pid, 0), and while
//   one such reader is attached no count on a drained slot is taken from
//   anyone (nothing tells which slot it holds).
//   Owners with no entry (the spin lock's owner, the slot write lock's,
//   the producer as readers see it) are judged by pid, with the start time
//   where the record has room, and a zombie leader counts as dead only once
//   its whole thread group is gone.
//
// Cases, each a row of the owner liveness table test:
//   1 reader whose main thread ended (pthread_exit), a worker holding a
//     record: alive, the record never rewritten, the entry kept.
//   2 live reader in its own PID namespace with its own /proc: alive.
//   3 reader in its own PID namespace killed holding: dead, released < 1 s.
//   4 reader that execs while holding: its reads end at the exec, released
//     < 1 s, its entry freed.
//   5 fork() child reading through the parent's consumer: refused; the
//     parent killed while the child lives: released < 1 s.
//   6 reader of the bare protocol holding a record: its record is never
//     rewritten while it lives.
//   7 reader killed between counting itself on a slot and recording that
//     hold: released < 1 s whatever others hold, unless a reader of row 6
//     is attached.
//   8 spin lock holder dead but not reaped: taken over < 1 s; a live
//     holder never.
#include "hub/datablock/owner_liveness.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "hub/datablock/slot_rw_protocol.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace detail {
std::atomic<uint32_t> g_fork_generation{0};
}

namespace {

void count_fork_child() { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int g_fork_generation_atfork = ::pthread_atfork(nullptr, nullptr, count_fork_child);

// One byte per entry: the entry's own first byte in the segment.
off_t entry_lock_offset(uint32_t k) noexcept {
    return static_cast<off_t>(offsetof(SharedMemoryHeader, consumer_heartbeats) + k * sizeof(ConsumerHeartbeat));
}

struct flock entry_lock(uint32_t k, short type) noexcept {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = entry_lock_offset(k);
    fl.l_len = 1;
    fl.l_pid = 0; // required 0 for OFD locks
    return fl;
}

// Lock-free: the fork child handler may run while another thread of the
// parent was changing the list, and it may take no lock. The address and
// size are stored before the descriptor, which publishes them.
struct WatchedMapping {
    std::atomic<int> fd{-1};
    std::atomic<void *> addr{nullptr};
    std::atomic<uint64_t> size{0};
};
WatchedMapping g_fork_watched[kForkWatchedDescriptors];

// "/proc/self/fd/<fd>" without the formatting functions, which are not
// safe in a fork child of a threaded process.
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

void move_watched_onto_own_descriptions() {
    // System calls only: the parent may have had other threads.
    for (auto &w : g_fork_watched) {
        const int fd = w.fd.load(std::memory_order_acquire);
        void *const addr = w.addr.load(std::memory_order_relaxed);
        const uint64_t size = w.size.load(std::memory_order_relaxed);
        if (fd < 0 || addr == nullptr || size == 0) {
            continue;
        }
        char path[40];
        self_fd_path(fd, path);
        const int fresh = ::open(path, O_RDWR | O_CLOEXEC);
        if (fresh < 0) {
            continue;
        }
        if (::mmap(addr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fresh, 0) != MAP_FAILED) {
            ::dup3(fresh, fd, O_CLOEXEC);
        }
        ::close(fresh);
    }
}

void install_fork_handler() noexcept {
    static const bool installed = ::pthread_atfork(nullptr, nullptr, move_watched_onto_own_descriptions) == 0;
    (void)installed;
}

} // namespace

bool watch_descriptor_across_fork(int fd, void *addr, uint64_t size) noexcept {
    if (fd < 0 || addr == nullptr || size == 0) {
        return false;
    }
    install_fork_handler();
    for (auto &w : g_fork_watched) {
        int free_slot = -1;
        if (w.fd.load(std::memory_order_relaxed) != -1) {
            continue;
        }
        // Claimed by the descriptor, published with its mapping: the slot
        // holds -2 while it is being filled.
        if (w.fd.compare_exchange_strong(free_slot, -2, std::memory_order_relaxed)) {
            w.addr.store(addr, std::memory_order_relaxed);
            w.size.store(size, std::memory_order_relaxed);
            w.fd.store(fd, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void forget_descriptor_across_fork(int fd) noexcept {
    if (fd < 0) {
        return;
    }
    for (auto &w : g_fork_watched) {
        int watched = fd;
        if (w.fd.compare_exchange_strong(watched, -1, std::memory_order_acq_rel)) {
            return;
        }
    }
}

EntryLock lock_reader_entry(int fd, uint32_t k) noexcept {
    if (fd < 0 || k >= kMaxConsumerHeartbeats) {
        return EntryLock::Unavailable;
    }
    struct flock fl = entry_lock(k, F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        return EntryLock::Taken;
    }
    return errno == EAGAIN || errno == EACCES ? EntryLock::HeldElsewhere : EntryLock::Unavailable;
}

void unlock_reader_entry(int fd, uint32_t k) noexcept {
    if (fd < 0 || k >= kMaxConsumerHeartbeats) {
        return;
    }
    struct flock fl = entry_lock(k, F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

bool reader_entry_alive(int fd, const SharedMemoryHeader *h, uint32_t k, uint64_t pid) noexcept {
    if (pid == 0 || k >= kMaxConsumerHeartbeats) {
        return false;
    }
    if (load_shared(h->consumer_heartbeats[k].owner_lock, std::memory_order_seq_cst) != kEntryLockedByOwner) {
        // The bare protocol: the pid is all there is.
        return platform::is_process_alive(pid);
    }
    // Asked through our own description, which never locks another
    // entry's byte: any lock reported is the owner's.
    struct flock fl = entry_lock(k, F_WRLCK);
    if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        return true; // no way to ask: never judge a reader dead on a guess
    }
    return fl.l_type != F_UNLCK;
}

bool spin_lock_owner_alive(uint64_t pid) noexcept {
    // Our own process (another of its threads holds it) without a look at
    // /proc: a contended lock asks at every attempt. Otherwise the record
    // has no room for a start time: pid, zombie aware.
    return pid == platform::get_pid() || platform::is_process_instance_alive(pid, 0);
}

bool is_writer_alive(const SharedMemoryHeader *header, uint64_t pid) noexcept {
    if (pid == 0) {
        return false;
    }
    if (header != nullptr && pid == load_shared(header->producer_pid)) {
        // Unsigned difference: a stamp from the future reads as very old.
        const uint64_t age = platform::monotonic_time_ns() - load_shared(header->producer_heartbeat_ns);
        if (age <= kWriterHeartbeatFreshNs) {
            return true;
        }
    }
    // The lock word holds a pid only: zombie aware (our own process needs
    // no look).
    return pid == platform::get_pid() || platform::is_process_instance_alive(pid, 0);
}

} // namespace quorvane::hub
