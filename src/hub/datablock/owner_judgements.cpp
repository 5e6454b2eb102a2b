// Whether the owner of something recorded in a segment still lives: a
// reader's heartbeat entry, a spin lock's holder, a slot's writer.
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
//   (F_OFD_SETLK) on their entry's first byte, through a description of
//   the segment their consumer opened for its locks alone (close-on-exec,
//   EntryLockDescriptor, which also maps a page of it), for as long as they
//   own the entry, and give it back through it. The kernel drops it when
//   the last descriptor or mapping of that description goes (closing the
//   number alone does not): at exit and at exec, whichever thread ended first
//   and in whatever namespace; no process that reuses the pid can hold it,
//   and no copy of the segment descriptor the reader's own code made does.
//   The writer asks with F_OFD_GETLK. pid and start time stay in the entry
//   only to name the reader in logs. A fork() child would share the
//   description through its copy of that descriptor: it is moved onto a
//   description of the child's own at the fork (as are the segment
//   descriptor and its mapping), so the lock ends with the reader; and the
//   child may not read through its parent's consumer (its reads would count
//   under the parent's entry).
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
// Cases, one per row of the owner liveness test table, in its order:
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
//     hold: released < 1 s whatever others hold,
//   8 unless a reader of case 6 is attached: then kept.
//   9 spin lock holder dead but not reaped: taken over < 1 s.
//  10 spin lock holder alive, its main thread ended: never taken over.
//  11 spin lock holder alive in another PID namespace, its pid not in ours:
//     never taken over; once it is killed, taken over.
//  12 spin lock holder that was pid 1 of its namespace, killed and reaped:
//     taken over < 1 s.
//  13 producer in another PID namespace draining a slot on a live reader,
//     its heartbeat stale: the recovery calls refuse its write lock; once
//     it is killed they release it.
//  14 the writer's descriptor number names another file: a live reader
//     kept (never asked through that file).
//  15 the writer's descriptor number closed: a dead reader released.
//  16 the writer's lock query refused: a dead reader released by its pid.
//  17 a reader's descriptor number taken by another file, then fork(): the
//     fork handler touches nothing of that file.
//  18 the same with an empty file: no SIGBUS.
//  19 every number a holding reader's segment had taken by another file
//     (its own code's doing): its mappings still hold the descriptions its
//     locks are on, so the reader is kept.
//  20 a child made without the fork handlers keeps a dead reader's
//     description, and its lock: the reader judged by its pid, released.
//  21 the fork handler cannot open (descriptor limit): the dead reader
//     released all the same.
//  22 an entry freed leaving its lock word, then taken by a bare reader:
//     that reader kept.
//  23 the creator's descriptor number names another file: the segment's
//     name removed, the other file left alone.
//  24 eight readers dead, their locks held by copies of their
//     descriptions: a ninth reader is seated.
//  25 a live reader kept by a waiting writer: its evidence said once, not
//     at every look.
//  26 /proc mounted hidepid=2, a live reader of another user: kept.
//  27 the same, a non-dumpable reader of the writer's user: kept.
//  28 the same, a non-dumpable writer's write lock: the recovery calls
//     refuse to release it.
//  29 writer and reader in a PID namespace whose /proc is another
//     namespace's: judged by the lock alone, the reader kept.
//  30 a spin lock checker whose descriptor number names another file,
//     taken before it made its lock object: that number is not used, a
//     live holder never taken over;
//  31 the same, taken after.
//  32 a holder whose number was taken before it locks: its own unlock
//     succeeds, and it is never taken over while it lives.
//  33 a live reader's entry freed by another implementation: a newcomer
//     takes another free entry, the reader's record kept.
//  34 a reader that dup'ed its segment descriptor and closed the library's
//     number drops its consumer and attaches again, every other entry
//     taken: seated at once (its lock was on a description of the
//     library's own, given back through it), no WARN.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "hub/datablock/owner_liveness.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace {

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

uint32_t lock_word_for(uint64_t pid) noexcept { return static_cast<uint32_t>(pid); }

std::atomic<bool> g_said_not_askable{false};
std::atomic<bool> g_said_not_judgeable{false};

// Whether `fd` still names the segment `handle` opened.
bool names_segment(int fd, const platform::ShmHandle &handle) noexcept {
    return platform::descriptor_names(fd, platform::FileIdentity{handle.dev, handle.ino});
}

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
    const OwnerLock lock = ask_owner_lock(fd, reader_entry_lock_offset(k));
    if (lock == OwnerLock::Unaskable) {
        ev.lock = LockSeen::NotAskable;
        warn_once(g_said_not_askable, "DataBlock: a reader's entry lock could not be asked (no descriptor that still names the "
                                     "segment, or the lock query refused): readers are judged by pid and start "
                                     "time where they share this process's PID namespace.");
    } else if (lock == OwnerLock::Free) {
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

int segment_judge_descriptor(const std::string &name, const platform::ShmHandle &handle,
                             std::atomic<int> &reopened) noexcept {
    if (platform::shm_descriptor_is_own(handle)) {
        return static_cast<int>(handle.fd);
    }
    int fd = reopened.load(std::memory_order_acquire);
    if (fd >= 0 && names_segment(fd, handle)) {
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
        return none >= 0 && names_segment(none, handle) ? none : -1;
    }
    utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(
        "DataBlock '{}': this process's segment descriptor {} no longer names the segment; opened it again by "
        "name to ask readers' locks.",
        name, handle.fd);
    return fd;
}

void close_reopened_descriptor(std::atomic<int> &reopened, const platform::ShmHandle &handle) noexcept {
    const int fd = reopened.exchange(-1, std::memory_order_acq_rel);
    if (names_segment(fd, handle)) {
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
    if (!take_owner_lock(fd, kWriterLockBase + pid, OwnerLockMode::Shared)) {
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
