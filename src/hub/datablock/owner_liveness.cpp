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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>

#include "hub/datablock/slot_rw_protocol.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace {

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
    std::atomic<uint64_t> dev{0};
    std::atomic<uint64_t> ino{0};
};
WatchedMapping g_fork_watched[kForkWatchedDescriptors];
// Descriptions the fork child handler could not move (a failed open at the
// descriptor limit, a number that names another file now): counted in the
// handler, said by the child's next call that looks (say_fork_failures).
std::atomic<uint32_t> g_fork_unmoved{0};

bool same_file(int fd, uint64_t dev, uint64_t ino) noexcept {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev &&
           static_cast<uint64_t>(st.st_ino) == ino;
}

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
    // System calls only: the parent may have had other threads. What a
    // number names now is checked first: a number closed and taken by
    // another file is never opened, mapped or replaced; its mapping keeps
    // the parent's description (and the reads through it are refused).
    for (auto &w : g_fork_watched) {
        const int fd = w.fd.load(std::memory_order_acquire);
        void *const addr = w.addr.load(std::memory_order_relaxed);
        const uint64_t size = w.size.load(std::memory_order_relaxed);
        const uint64_t dev = w.dev.load(std::memory_order_relaxed);
        const uint64_t ino = w.ino.load(std::memory_order_relaxed);
        if (fd < 0 || addr == nullptr || size == 0) {
            continue;
        }
        if (!same_file(fd, dev, ino)) {
            g_fork_unmoved.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        char path[40];
        self_fd_path(fd, path);
        const int fresh = ::open(path, O_RDWR | O_CLOEXEC);
        if (fresh < 0 || !same_file(fresh, dev, ino)) {
            g_fork_unmoved.fetch_add(1, std::memory_order_relaxed);
            if (fresh >= 0) {
                ::close(fresh);
            }
            continue;
        }
        if (::mmap(addr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fresh, 0) != MAP_FAILED) {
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

bool watch_descriptor_across_fork(int fd, void *addr, uint64_t size) noexcept {
    struct stat st {};
    if (fd < 0 || addr == nullptr || size == 0 || ::fstat(fd, &st) != 0) {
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
            w.dev.store(st.st_dev, std::memory_order_relaxed);
            w.ino.store(st.st_ino, std::memory_order_relaxed);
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

EntryLock await_free_entry_lock(int fd, const SharedMemoryHeader *h, uint32_t k) noexcept {
    static std::atomic<bool> said{false};
    const uint64_t deadline = platform::monotonic_time_ns() + uint64_t{kEntryLockLingerMs} * 1'000'000;
    for (;;) {
        if (load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst) != 0) {
            return EntryLock::HeldElsewhere; // taken by another claimer
        }
        const EntryLock lock = lock_reader_entry(fd, k);
        if (lock != EntryLock::HeldElsewhere) {
            return lock;
        }
        if (platform::monotonic_time_ns() >= deadline) {
            if (!said.exchange(true, std::memory_order_relaxed)) {
                utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(
                    "DataBlock: heartbeat entry {} is free but its lock is still held after {} ms (a copy of a dead "
                    "reader's segment description lives on): taken without a lock, this reader judged by its pid.",
                    k, kEntryLockLingerMs);
            }
            return EntryLock::Unavailable;
        }
        struct timespec pause_ts {0, 1'000'000};
        ::nanosleep(&pause_ts, nullptr);
    }
}

void unlock_reader_entry(int fd, uint32_t k) noexcept {
    if (fd < 0 || k >= kMaxConsumerHeartbeats) {
        return;
    }
    struct flock fl = entry_lock(k, F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &fl);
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

namespace {

uint32_t lock_word_for(uint64_t pid) noexcept { return static_cast<uint32_t>(pid); }

// The judge's own PID namespace, read once per process (a fork child of a
// process that unshared its namespace reads its own).
uint64_t own_pid_namespace() noexcept {
    static std::atomic<uint64_t> cached_for_pid{0};
    static std::atomic<uint64_t> cached_ns{0};
    const uint64_t pid = platform::get_pid();
    if (cached_for_pid.load(std::memory_order_acquire) != pid) {
        cached_ns.store(platform::pid_namespace_id(), std::memory_order_relaxed);
        cached_for_pid.store(pid, std::memory_order_release);
    }
    return cached_ns.load(std::memory_order_relaxed);
}

void say_once(std::atomic<bool> &said, const char *text) noexcept {
    if (!said.exchange(true, std::memory_order_relaxed)) {
        utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>("DataBlock: {}", text);
    }
}

std::atomic<bool> g_said_not_askable{false};
std::atomic<bool> g_said_not_judgeable{false};

} // namespace

bool entry_owner_locks(const SharedMemoryHeader *h, uint32_t k) noexcept {
    if (k >= kMaxConsumerHeartbeats) {
        return false;
    }
    const ConsumerHeartbeat &e = h->consumer_heartbeats[k];
    const uint32_t word = load_shared(e.owner_lock, std::memory_order_seq_cst);
    return word != 0 && word == lock_word_for(load_shared(e.consumer_pid, std::memory_order_seq_cst));
}

void record_entry_lock(SharedMemoryHeader *h, uint32_t k, uint64_t pid, bool lock_taken) noexcept {
    if (k >= kMaxConsumerHeartbeats) {
        return;
    }
    ConsumerHeartbeat &e = h->consumer_heartbeats[k];
    shared_field(e.owner_pid_namespace).store(own_pid_namespace(), std::memory_order_seq_cst);
    shared_field(e.owner_lock).store(lock_taken ? lock_word_for(pid) : 0, std::memory_order_seq_cst);
}

void clear_entry_lock(SharedMemoryHeader *h, uint32_t k) noexcept {
    if (k >= kMaxConsumerHeartbeats) {
        return;
    }
    ConsumerHeartbeat &e = h->consumer_heartbeats[k];
    shared_field(e.owner_lock).store(0, std::memory_order_seq_cst);
    shared_field(e.owner_pid_namespace).store(0, std::memory_order_seq_cst);
}

EntryEvidence judge_reader_entry(int fd, const SharedMemoryHeader *h, uint32_t k, uint64_t pid) noexcept {
    EntryEvidence ev;
    if (pid == 0 || k >= kMaxConsumerHeartbeats) {
        ev.lock = LockSeen::NotTaken;
        return ev;
    }
    const ConsumerHeartbeat &e = h->consumer_heartbeats[k];
    if (!entry_owner_locks(h, k)) {
        // The bare protocol: the pid is all there is.
        ev.lock = LockSeen::NotTaken;
        ev.alive = platform::is_process_alive(pid);
        ev.pid = ev.alive ? PidSeen::Alive : PidSeen::Gone;
        return ev;
    }
    // Asked through our own description, which never locks another
    // entry's byte: any lock reported is held by another description.
    struct flock fl = entry_lock(k, F_WRLCK);
    if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        ev.lock = LockSeen::NotAskable;
        say_once(g_said_not_askable, "a reader's entry lock could not be asked (no descriptor that still names the "
                                     "segment, or the lock query refused): readers are judged by pid and start "
                                     "time where they share this process's PID namespace.");
    } else if (fl.l_type == F_UNLCK) {
        ev.lock = LockSeen::Free;
        return ev; // the owner's process ended or exec'd
    } else {
        ev.lock = LockSeen::Held;
    }
    // The pid means something only in the owner's own namespace.
    const uint64_t ns = load_shared(e.owner_pid_namespace, std::memory_order_seq_cst);
    if (ns == 0 || ns != own_pid_namespace()) {
        ev.pid = PidSeen::NotVisible;
        ev.alive = true;
        if (ev.lock == LockSeen::NotAskable) {
            say_once(g_said_not_judgeable, "a reader in another PID namespace cannot be judged while its entry lock "
                                           "cannot be asked: its entry is kept.");
        }
        return ev;
    }
    ev.alive = platform::is_process_instance_alive(pid, load_shared(e.consumer_start_time, std::memory_order_seq_cst));
    ev.pid = ev.alive ? PidSeen::Alive : PidSeen::Gone;
    return ev;
}

const char *lock_seen_text(LockSeen seen) noexcept {
    switch (seen) {
    case LockSeen::Held:
        return "held";
    case LockSeen::Free:
        return "free";
    case LockSeen::NotAskable:
        return "not askable";
    case LockSeen::NotTaken:
        return "not taken";
    }
    return "?";
}

const char *pid_seen_text(PidSeen seen) noexcept {
    switch (seen) {
    case PidSeen::NotAsked:
        return "not asked";
    case PidSeen::Alive:
        return "alive";
    case PidSeen::Gone:
        return "gone";
    case PidSeen::NotVisible:
        return "not visible";
    }
    return "?";
}

void log_entry_evidence(const std::string &segment, const SharedMemoryHeader *h, int fd, const char *why) noexcept {
    auto &log = utils::Logger::instance();
    if (h == nullptr || !log.should_log(utils::Logger::Level::DEBUG)) {
        return;
    }
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst);
        if (pid == 0) {
            continue;
        }
        const EntryEvidence ev = judge_reader_entry(fd, h, k, pid);
        log.log_fmt<utils::Logger::Level::DEBUG>("DataBlock '{}' ({}): entry {} pid {}: lock {}, pid {}: {}.", segment,
                                                 why, k, pid, lock_seen_text(ev.lock), pid_seen_text(ev.pid),
                                                 ev.alive ? "alive" : "dead");
    }
}

int segment_judge_descriptor(const std::string &name, const platform::ShmHandle &handle,
                             std::atomic<int> &reopened) noexcept {
    if (platform::shm_descriptor_is_own(handle)) {
        return static_cast<int>(handle.fd);
    }
    int fd = reopened.load(std::memory_order_acquire);
    if (fd >= 0 && same_file(fd, handle.dev, handle.ino)) {
        return fd;
    }
    if (fd >= 0) {
        return -1; // ours, taken over by another file since: left alone
    }
    fd = platform::shm_reopen_own(name.c_str(), handle);
    if (fd < 0) {
        return -1;
    }
    int none = -1;
    if (!reopened.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) {
        ::close(fd);
        return none >= 0 && same_file(none, handle.dev, handle.ino) ? none : -1;
    }
    utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(
        "DataBlock '{}': this process's segment descriptor {} no longer names the segment; opened it again by "
        "name to ask readers' locks.",
        name, handle.fd);
    return fd;
}

void close_reopened_descriptor(std::atomic<int> &reopened, const platform::ShmHandle &handle) noexcept {
    const int fd = reopened.exchange(-1, std::memory_order_acq_rel);
    if (same_file(fd, handle.dev, handle.ino)) {
        ::close(fd);
    }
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
