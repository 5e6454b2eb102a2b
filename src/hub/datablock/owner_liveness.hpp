#pragma once
// Whether the owner of something recorded in a segment still lives: one
// function per kind of owner. Defined in four files: owner_locks.cpp (the
// byte locks owners take and judges ask), fork_description_moves.cpp,
// owner_evidence_log.cpp and owner_judgements.cpp, whose head holds the
// rule and its cases.
#include <atomic>
#include <cstdint>
#include <string>

#include "hub/data_block_header.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

// Takes the lock of entry `k` on the segment descriptor `fd` for this
// consumer's open file description.
enum class EntryLock {
    Taken,
    HeldElsewhere, // another description holds it: its owner lives
    Unavailable,   // no descriptor, or it refuses locks
};
EntryLock lock_reader_entry(int fd, uint32_t k) noexcept;
// The segment byte entry `k`'s lock is taken on.
uint64_t reader_entry_lock_offset(uint32_t k) noexcept;
// For a free entry `k` whose lock another description holds: waits up to
// kEntryLockLingerMs while the entry stays free for the lock to go (the
// kernel drops a dead process's lock only once nothing else pins its
// files). Taken: the lock came free. Unavailable: still held at the bound
// (a copy of a dead owner's description that lives on, in a child made
// without the fork handlers): the entry is then taken without a lock and its
// owner judged by its pid, which is said once. HeldElsewhere: another
// claimer took the entry meanwhile.
inline constexpr int kEntryLockLingerMs = 500;
EntryLock await_free_entry_lock(int fd, const SharedMemoryHeader *h, uint32_t k) noexcept;
// Gives it back (the entry was freed by its owner).
void unlock_reader_entry(int fd, uint32_t k) noexcept;

// The description a consumer takes its entry locks on: the segment opened
// again for them alone, so no copy of the segment descriptor its caller
// made (dup) holds them, and they are given back through a descriptor the
// consumer owns. A page of it stays mapped, so a caller that closes or
// reuses the number does not drop a live reader's locks. Moved onto a
// description of the child's own in fork() children. Where it cannot be
// opened or mapped (no /proc), the segment descriptor itself serves. Set
// up by one thread; fd() may be called from any.
class EntryLockDescriptor {
public:
    EntryLockDescriptor() = default;
    ~EntryLockDescriptor(); // closes it while it still names the segment
    EntryLockDescriptor(const EntryLockDescriptor &) = delete;
    EntryLockDescriptor &operator=(const EntryLockDescriptor &) = delete;
    // `segment_fd`: the consumer's segment descriptor, checked by its caller
    // (-1: none, and no locks are taken).
    void open(int segment_fd) noexcept;
    // The descriptor while it still names the segment, else -1.
    int fd() const noexcept;

private:
    int fd_ = -1;
    bool owned_ = false; // opened here (else the segment descriptor's number)
    void *page_ = nullptr; // mapped from it: holds the description while we live
    int watch_slot_ = -1;  // its fork watch
    platform::FileIdentity id_{};
};

// A reader's segment descriptor and mapping, which both hold its open file
// description, and so its locks: a fork() child that does not exec would
// keep them after the reader died. In every fork() child each one listed
// here is moved onto a description of its own (the segment opened again
// through /proc/self/fd, mapped at the same address with the same
// protection, the descriptor number kept), so only the reader's own process
// holds its locks. A consumer lists two (its segment, and the page of its
// entry-lock description): kForkWatchedConsumers consumers of one process
// at once. Returns the slot taken, which its owner forgets (the number may
// have been closed and taken by another's listed descriptor meanwhile), or
// -1 when the list is full (that reader's locks then outlive it in such a
// child, as they do where /proc is not mounted).
inline constexpr int kForkWatchedConsumers = 64;
inline constexpr int kForkWatchedDescriptors = 2 * kForkWatchedConsumers;
int watch_descriptor_across_fork(int fd, void *addr, uint64_t size, int prot) noexcept;
void forget_descriptor_across_fork(int slot) noexcept;
// "/proc/self/fd/<fd>", without the formatting functions (not safe in a
// fork child of a threaded process).
void self_fd_path(int fd, char (&path)[40]) noexcept;
// Says (WARN, once per fork) how many descriptions the fork child handler
// could not move; the handler itself may only count them.
void say_fork_failures() noexcept;

// fork() children this process image descends through: 1 more in every
// fork() child (a pthread_atfork handler), so a consumer tells its
// attaching process from a child with one load on its read path.
namespace detail {
extern std::atomic<uint32_t> g_fork_generation;
}
inline uint32_t fork_generation() noexcept { return detail::g_fork_generation.load(std::memory_order_relaxed); }

// What a judge saw of heartbeat entry `k`'s owner, and its verdict.
enum class LockSeen : uint8_t {
    Held,       // another description holds the entry's lock
    Free,       // nobody holds it: the owner's process ended or exec'd
    NotAskable, // no descriptor that still names the segment, or the query refused
    NotTaken,   // the owner took no lock (the bare protocol, or a word another owner left)
};
enum class PidSeen : uint8_t {
    NotAsked,   // the lock answered
    Alive,      // pid and start time name a live process in the judge's namespace
    Gone,       // they name none
    NotVisible, // the owner's PID namespace is not the judge's, or not known
};
struct EntryEvidence {
    LockSeen lock = LockSeen::NotAskable;
    PidSeen pid = PidSeen::NotAsked;
    bool alive = false;
};
const char *lock_seen_text(LockSeen seen) noexcept;
const char *pid_seen_text(PidSeen seen) noexcept;

// The owner of heartbeat entry `k`, whose pid the caller loaded. `fd`: a
// descriptor of the segment the caller checked (-1: none). A lock held
// counts as the owner's unless the owner shares the judge's PID namespace
// and its pid and start time name no live process (a child made without
// the fork handlers holds a copy of its description). Where the lock cannot
// be asked, pid and start time judge in the owner's namespace; elsewhere
// the entry is kept (never judged by its age) and that is said once.
EntryEvidence judge_reader_entry(int fd, const SharedMemoryHeader *h, uint32_t k, uint64_t pid) noexcept;
// Whether entry `k`'s owner holds an entry lock (its lock word names it).
bool entry_owner_locks(const SharedMemoryHeader *h, uint32_t k) noexcept;
// The lock word and namespace an owner `pid` stores once it took the entry
// (lock_taken: its lock is held), and what the free clears.
void record_entry_lock(SharedMemoryHeader *h, uint32_t k, uint64_t pid, bool lock_taken) noexcept;
void clear_entry_lock(SharedMemoryHeader *h, uint32_t k) noexcept;

// One DEBUG line per taken entry of `segment`: its pid, the lock held, free
// or not askable, the pid alive, gone or not visible, and the verdict;
// `why` names the judgement (an attach refused, entries kept).
void log_entry_evidence(const std::string &segment, const SharedMemoryHeader *h, int fd, const char *why) noexcept;
// The same line for entry `k`, which a judgement keeps as alive on `ev`:
// written when the entry's owner or evidence changed since its last line,
// else at most once per kKeptEvidenceEveryNs (a writer waiting on a slot
// judges many times a second). Nothing more than a level check while DEBUG
// is off.
inline constexpr uint64_t kKeptEvidenceEveryNs = 60'000'000'000ULL;
void log_kept_entry(const char *segment, const SharedMemoryHeader *h, uint32_t k, uint64_t pid,
                    const EntryEvidence &ev) noexcept;

// A descriptor of the segment `name` maps (as `handle` opened it) through
// which owners' locks are asked: the handle's own while it still names the
// segment, else one opened again by name and kept in `reopened` (closed by
// the caller's owner at its end), else -1; a mismatch is said once.
int segment_judge_descriptor(const std::string &name, const platform::ShmHandle &handle,
                             std::atomic<int> &reopened) noexcept;
// Closes `reopened` while it still names the handle's segment.
void close_reopened_descriptor(std::atomic<int> &reopened, const platform::ShmHandle &handle) noexcept;

// Alive by its pid alone (zombie aware; our own process without a look):
// for owners whose record says nothing more.
bool owner_pid_alive(uint64_t pid) noexcept;

// An owner's open-file-description lock on one byte of the segment, which
// the kernel drops when the owner's last descriptor of it closes (exit,
// exec), in whatever PID namespace the owner runs. `fd`: the caller's
// descriptor of the segment.
enum class OwnerLock { Held, Free, Unaskable };
// Shared: several owners of one process hold it at once (a query for an
// exclusive lock sees any of them).
enum class OwnerLockMode { Exclusive, Shared };
// false: not taken (no descriptor, refused, held elsewhere)
bool take_owner_lock(int fd, uint64_t offset, OwnerLockMode mode = OwnerLockMode::Exclusive) noexcept;
void give_owner_lock(int fd, uint64_t offset) noexcept;
OwnerLock ask_owner_lock(int fd, uint64_t offset) noexcept;

// The owner of a shared spin lock whose record `state` (at `state_offset`
// in the segment) names `pid`, asked through `fd` (-1: none). A holder that
// recorded its own lock in the record (owner_lock equal to its pid) is
// judged by that lock; any other by its pid.
bool spin_lock_owner_alive(int fd, const SharedSpinLockState *state, uint64_t state_offset, uint64_t pid) noexcept;

// A producer whose heartbeat stamp is at most this old counts as alive
// without asking the kernel.
inline constexpr uint64_t kWriterHeartbeatFreshNs = 5'000'000'000ULL;

// A writer's lock for its life: the byte kWriterLockBase + its pid, past
// any segment's end, taken through its descriptor `fd` and named in the
// header (producer_lock_pid, producer_pid_ns).
inline constexpr uint64_t kWriterLockBase = uint64_t{1} << 40;
void take_writer_lock(int fd, SharedMemoryHeader *header) noexcept;

// The owner of a slot's write lock, and the producer as readers and the
// recovery functions see it: the header's producer while its heartbeat is
// fresh, otherwise by the writer's own lock (asked through `fd`, -1: none)
// when it holds one or named one, otherwise by its pid.
bool is_writer_alive(int fd, const SharedMemoryHeader *header, uint64_t pid) noexcept;

} // namespace quorvane::hub
