// The byte locks owners take on a segment (F_OFD_SETLK) and judges ask
// (F_OFD_GETLK): a reader's on its heartbeat entry, a spin lock holder's on
// its record, a writer's on a byte of its own. What a lock held or free
// means is owner_judgements.cpp's.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>

#include "hub/datablock/owner_liveness.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

namespace {

std::size_t page_size() noexcept { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
// The entry-lock page is only held, never read or written through.
constexpr int kLockPageProtection = PROT_READ;

struct flock byte_lock(uint64_t offset, short type) noexcept {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = 1;
    fl.l_pid = 0; // required 0 for OFD locks
    return fl;
}

} // namespace

uint64_t reader_entry_lock_offset(uint32_t k) noexcept {
    // One byte per entry: the entry's own first byte in the segment.
    return offsetof(SharedMemoryHeader, consumer_heartbeats) + uint64_t{k} * sizeof(ConsumerHeartbeat);
}

EntryLock lock_reader_entry(int fd, uint32_t k) noexcept {
    if (fd < 0 || k >= kMaxConsumerHeartbeats) {
        return EntryLock::Unavailable;
    }
    struct flock fl = byte_lock(reader_entry_lock_offset(k), F_WRLCK);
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
    struct flock fl = byte_lock(reader_entry_lock_offset(k), F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &fl);
}

EntryLockDescriptor::~EntryLockDescriptor() {
    if (owned_) {
        forget_descriptor_across_fork(watch_slot_);
        ::munmap(page_, page_size());
        if (platform::descriptor_names(fd_, id_)) {
            ::close(fd_);
        }
    }
}

void EntryLockDescriptor::open(int segment_fd) noexcept {
    if (segment_fd < 0 || !platform::file_identity(segment_fd, id_)) {
        return;
    }
    fd_ = segment_fd;
    // A description of our own: opening the segment through /proc makes a
    // new one, where dup would share the caller's.
    char path[40];
    self_fd_path(segment_fd, path);
    const int own = ::open(path, O_RDWR | O_CLOEXEC);
    if (own < 0) {
        return;
    }
    void *page = MAP_FAILED;
    if (platform::descriptor_names(own, id_)) {
        page = ::mmap(nullptr, page_size(), kLockPageProtection, MAP_SHARED, own, 0);
    }
    const int slot =
        page == MAP_FAILED ? -1 : watch_descriptor_across_fork(own, page, page_size(), kLockPageProtection);
    if (slot < 0) {
        if (page != MAP_FAILED) {
            ::munmap(page, page_size());
        }
        ::close(own); // the segment descriptor serves
        return;
    }
    fd_ = own;
    page_ = page;
    watch_slot_ = slot;
    owned_ = true;
}

int EntryLockDescriptor::fd() const noexcept { return platform::descriptor_names(fd_, id_) ? fd_ : -1; }

bool take_owner_lock(int fd, uint64_t offset, OwnerLockMode mode) noexcept {
    if (fd < 0) {
        return false;
    }
    struct flock fl = byte_lock(offset, mode == OwnerLockMode::Shared ? F_RDLCK : F_WRLCK);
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

} // namespace quorvane::hub
