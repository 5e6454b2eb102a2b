// Who is alive, as the segment's records let a peer judge it.
//
// The one rule: a held lock is evidence of life. An owner's pid and start
// time overrule it only when they positively name another process or none
// in a /proc the judge knows is its own PID namespace's (/proc/self names
// its own pid) and can see: kill(pid, 0) answers ESRCH, or the pid's start
// time is readable and different. An owner the judge cannot see there
// (hidepid=2 hides another user's and non-dumpable processes), may not ask
// about, or that runs in another namespace is kept, and why is said once.
//
// Judge a process by something the kernel ties to it and ends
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
//   The holder of a shared spin lock over a segment does the same on its
//   record's first byte while it holds, and names itself in the record's
//   owner_lock; a writer on a byte of its own (past the segment's end, at
//   kWriterLockBase + its pid) for its life, named in producer_lock_pid
//   with its PID namespace. A judge asks those locks through its own
//   descriptor. A writer's lock held after its pid is gone in the judge's
//   own namespace is a forked child's: dead. Owners that name no lock of
//   theirs are judged by pid alone (no record has room for a start time
//   beside it), and a zombie leader counts as dead only once its whole
//   thread group is gone. A lock that cannot be asked (no
//   descriptor, the query refused) is said once; the judgement falls back
//   to the pid where the judge shares the owner's namespace (always for a
//   spin lock, whose record has no room for it) and otherwise keeps the
//   owner as alive.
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
//   9 spin lock holder alive in another PID namespace, its pid not in ours:
//     never taken over.
//  10 spin lock holder that was pid 1 of its namespace, killed and reaped:
//     taken over < 1 s.
//  11 producer in another PID namespace draining a slot on a live reader,
//     its heartbeat stale: the recovery calls refuse its write lock; once
//     it is killed they release it.
//  12 /proc mounted hidepid=2: a live reader of another user, or a
//     non-dumpable one, is kept; so is a non-dumpable writer's write lock.
//  13 writer and reader in a PID namespace whose /proc is another
//     namespace's: judged by the lock alone, the reader kept.
//  14 a spin lock's holder or checker whose descriptor number names another
//     file now: that number is not used, a live holder never taken over.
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
#include <mutex>
#include <string_view>
#include <utility>

#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace detail {
std::atomic<uint32_t> g_fork_generation{0};
}

namespace {

void count_fork_child() { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int g_fork_generation_atfork = ::pthread_atfork(nullptr, nullptr, count_fork_child);

struct flock byte_lock(uint64_t offset, short type) noexcept {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    fl.l_pid = 0; // required 0 for OFD locks
    return fl;
}

// A judgement that cannot be made is said once per process and case.
std::atomic<bool> g_spin_lock_unaskable_said{false};
std::atomic<bool> g_writer_lock_refused_said{false};
std::atomic<bool> g_writer_unaskable_said{false};
std::atomic<bool> g_writer_unjudgeable_said{false};

std::atomic<bool> g_owner_not_visible_said{false};

template <typename... Args>
void warn_once(std::atomic<bool> &said, fmt::format_string<Args...> text, Args &&...args) noexcept {
    if (said.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    try {
        utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(text, std::forward<Args>(args)...);
    } catch (...) {
        // A log line that cannot be written changes no judgement.
    }
}

// A live pid whose /proc entry cannot confirm it: kept, said once why.
void say_owner_not_visible(uint64_t pid) noexcept {
    warn_once(g_owner_not_visible_said,
              "DataBlock: owner PID {} lives (kill answers) but this process's /proc cannot show it ({}): it "
              "is kept as alive, and owners like it too.",
              pid,
              platform::proc_is_own_namespace() ? "hidden, as hidepid=2 hides another user's or a non-dumpable process"
                                                : "the /proc mounted here is another PID namespace's");
}

// This process's PID namespace (0 when /proc cannot tell), read again in
// every process: a child may run in another one, with a pid that its parent
// could have had, so the cache is keyed on the fork count too.
uint64_t own_pid_namespace() noexcept {
    // Every thread of one process stores the same triple; the namespace is
    // stored before the pid that publishes it.
    static std::atomic<uint64_t> cached_pid{0};
    static std::atomic<uint32_t> cached_forks{0};
    static std::atomic<uint64_t> cached_ns{0};
    const uint64_t pid = platform::get_pid();
    const uint32_t forks = detail::g_fork_generation.load(std::memory_order_relaxed);
    if (cached_pid.load(std::memory_order_acquire) == pid && cached_forks.load(std::memory_order_relaxed) == forks) {
        return cached_ns.load(std::memory_order_relaxed);
    }
    const uint64_t ns = platform::pid_namespace_id();
    cached_pid.store(0, std::memory_order_relaxed);
    cached_ns.store(ns, std::memory_order_relaxed);
    cached_forks.store(forks, std::memory_order_relaxed);
    cached_pid.store(pid, std::memory_order_release);
    return ns;
}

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
    return platform::descriptor_names(fd, platform::FileIdentity{dev, ino});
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
        warn_once(g_said_not_askable, "DataBlock: a reader's entry lock could not be asked (no descriptor that still names the "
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
            warn_once(g_said_not_judgeable, "DataBlock: a reader in another PID namespace cannot be judged while its entry lock "
                                           "cannot be asked: its entry is kept.");
        }
        return ev;
    }
    const platform::ProcessSeen seen =
        platform::process_instance_seen(pid, load_shared(e.consumer_start_time, std::memory_order_seq_cst));
    ev.alive = seen != platform::ProcessSeen::Gone;
    ev.pid = seen == platform::ProcessSeen::Alive ? PidSeen::Alive
             : ev.alive                            ? PidSeen::NotVisible
                                                   : PidSeen::Gone;
    if (seen == platform::ProcessSeen::NotVisible) {
        say_owner_not_visible(pid);
    }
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

namespace {

void log_evidence_line(std::string_view segment, const char *why, uint32_t k, uint64_t pid,
                       const EntryEvidence &ev) noexcept {
    utils::Logger::instance().log_fmt<utils::Logger::Level::DEBUG>(
        "DataBlock '{}' ({}): entry {} pid {}: lock {}, pid {}: {}.", segment, why, k, pid, lock_seen_text(ev.lock),
        pid_seen_text(ev.pid), ev.alive ? "alive" : "dead");
}

// The last kept-entry line per mapping and entry, the oldest replaced.
struct KeptLine {
    const SharedMemoryHeader *h = nullptr;
    uint32_t k = 0;
    uint64_t pid = 0;
    LockSeen lock = LockSeen::NotAskable;
    PidSeen seen = PidSeen::NotAsked;
    uint64_t at_ns = 0;
};
constexpr size_t kKeptLines = 64;
std::mutex g_kept_lines_mutex;
KeptLine g_kept_lines[kKeptLines];

// Whether the kept entry's line is due now (then noted as written).
bool kept_line_due(const SharedMemoryHeader *h, uint32_t k, uint64_t pid, const EntryEvidence &ev) noexcept {
    const uint64_t now = platform::monotonic_time_ns();
    // Never waited for: a fork child may inherit it held.
    std::unique_lock<std::mutex> lock(g_kept_lines_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return true;
    }
    KeptLine *line = &g_kept_lines[0];
    for (auto &l : g_kept_lines) {
        if (l.h == h && l.k == k) {
            line = &l;
            break;
        }
        if (l.at_ns < line->at_ns) {
            line = &l;
        }
    }
    if (line->h == h && line->k == k && line->pid == pid && line->lock == ev.lock && line->seen == ev.pid &&
        now - line->at_ns < kKeptEvidenceEveryNs) {
        return false;
    }
    *line = KeptLine{h, k, pid, ev.lock, ev.pid, now};
    return true;
}

} // namespace

void log_entry_evidence(const std::string &segment, const SharedMemoryHeader *h, int fd, const char *why) noexcept {
    if (h == nullptr || !utils::Logger::instance().should_log(utils::Logger::Level::DEBUG)) {
        return;
    }
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst);
        if (pid == 0) {
            continue;
        }
        log_evidence_line(segment, why, k, pid, judge_reader_entry(fd, h, k, pid));
    }
}

void log_kept_entry(const char *segment, const SharedMemoryHeader *h, uint32_t k, uint64_t pid,
                    const EntryEvidence &ev) noexcept {
    if (!utils::Logger::instance().should_log(utils::Logger::Level::DEBUG) || !kept_line_due(h, k, pid, ev)) {
        return;
    }
    log_evidence_line(segment != nullptr ? segment : "", "entry kept", k, pid, ev);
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

bool owner_pid_alive(uint64_t pid) noexcept {
    if (pid == 0 || pid == platform::get_pid()) {
        return pid != 0;
    }
    const platform::ProcessSeen seen = platform::process_instance_seen(pid, 0);
    if (seen == platform::ProcessSeen::NotVisible) {
        say_owner_not_visible(pid);
    }
    return seen != platform::ProcessSeen::Gone;
}

bool take_owner_lock(int fd, uint64_t offset) noexcept {
    if (fd < 0) {
        return false;
    }
    struct flock fl = byte_lock(offset, F_WRLCK);
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

void give_owner_lock(int fd, uint64_t offset) noexcept {
    if (fd >= 0) {
        struct flock fl = byte_lock(offset, F_UNLCK);
        (void)::fcntl(fd, F_OFD_SETLK, &fl);
    }
}

OwnerLock ask_owner_lock(int fd, uint64_t offset) noexcept {
    // Asked through our own description: a lock it holds itself is not
    // reported, and only its owner's process takes these bytes.
    struct flock fl = byte_lock(offset, F_WRLCK);
    if (fd < 0 || ::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
        return OwnerLock::Unaskable;
    }
    return fl.l_type != F_UNLCK ? OwnerLock::Held : OwnerLock::Free;
}

bool spin_lock_owner_alive(int fd, const SharedSpinLockState *state, uint64_t state_offset, uint64_t pid) noexcept {
    // Our own process (another of its threads holds it) without a look: a
    // contended lock asks at every attempt.
    if (pid == platform::get_pid()) {
        return true;
    }
    const uint64_t generation = load_shared(state->generation);
    const uint32_t word = load_shared(state->owner_lock);
    const OwnerLock lock = ask_owner_lock(fd, state_offset);
    if (lock == OwnerLock::Held) {
        return true; // whoever holds the byte holds the record, or is about to name itself in it
    }
    if (word == static_cast<uint32_t>(pid) && lock == OwnerLock::Free) {
        // Dead unless the holder moved on meanwhile: it clears the word
        // before it gives its lock back, and every final release bumps the
        // generation.
        return !(load_shared(state->owner_pid) == pid && load_shared(state->owner_lock) == word &&
                 load_shared(state->generation) == generation);
    }
    if (word == static_cast<uint32_t>(pid)) {
        warn_once(g_spin_lock_unaskable_said,
                  "Spin lock owner PID {}: its lock cannot be asked here (no segment descriptor, or the query was "
                  "refused); judged by its pid alone.",
                  pid);
    }
    if (owner_pid_alive(pid)) {
        return true;
    }
    if (lock == OwnerLock::Free && word != static_cast<uint32_t>(pid)) {
        // A holder of ours takes its lock just after it swapped its pid in:
        // one that runs in another PID namespace looks dead by pid in that
        // moment. Looked at again once it had time to name its lock.
        ::usleep(10'000);
        return load_shared(state->owner_pid) != pid || load_shared(state->generation) != generation ||
               load_shared(state->owner_lock) == static_cast<uint32_t>(pid) ||
               ask_owner_lock(fd, state_offset) == OwnerLock::Held;
    }
    return false;
}

void take_writer_lock(int fd, SharedMemoryHeader *header) noexcept {
    const uint64_t pid = platform::get_pid();
    // Shared: two writers of one process (a creator and an attached
    // writer) both hold it; a query for a write lock sees either.
    struct flock fl = byte_lock(kWriterLockBase + pid, F_RDLCK);
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        warn_once(g_writer_lock_refused_said,
                  "Writer PID {}: its lock on the segment could not be taken; readers and the recovery calls "
                  "judge it by its heartbeat and its pid alone.",
                  pid);
        return;
    }
    shared_field(header->producer_pid_ns).store(own_pid_namespace(), std::memory_order_relaxed);
    shared_field(header->producer_lock_pid).store(static_cast<uint32_t>(pid), std::memory_order_release);
}

bool is_writer_alive(int fd, const SharedMemoryHeader *header, uint64_t pid) noexcept {
    if (pid == 0 || pid == platform::get_pid()) {
        return pid != 0;
    }
    if (header != nullptr && pid == load_shared(header->producer_pid)) {
        // Unsigned difference: a stamp from the future reads as very old.
        const uint64_t age = platform::monotonic_time_ns() - load_shared(header->producer_heartbeat_ns);
        if (age <= kWriterHeartbeatFreshNs) {
            return true;
        }
    }
    const bool named = header != nullptr && load_shared(header->producer_lock_pid) == static_cast<uint32_t>(pid);
    const uint64_t ns = named ? load_shared(header->producer_pid_ns) : 0;
    const bool our_namespace = ns != 0 && ns == own_pid_namespace();
    switch (ask_owner_lock(fd, kWriterLockBase + pid)) {
    case OwnerLock::Held:
        // A child forked without the handlers shares the writer's
        // description, and so its lock, after the writer ended: where we
        // share the writer's PID namespace its pid tells.
        return !our_namespace || owner_pid_alive(pid);
    case OwnerLock::Free:
        return named ? false : owner_pid_alive(pid); // unnamed: a writer that took no lock
    case OwnerLock::Unaskable:
        break;
    }
    if (!named || our_namespace) {
        if (named) {
            warn_once(g_writer_unaskable_said,
                      "Writer PID {}: its lock cannot be asked here (no segment descriptor, or the query was "
                      "refused); judged by its pid in our shared PID namespace.",
                      pid);
        }
        return owner_pid_alive(pid);
    }
    warn_once(g_writer_unjudgeable_said,
              "Writer PID {}: its lock cannot be asked here and it runs in another PID namespace: it cannot be "
              "judged, and is kept as alive.",
              pid);
    return true;
}

} // namespace quorvane::hub
