// POSIX shared-memory objects: create, attach, close, unlink. Failures return
// the empty handle with errno as the failing step left it; nothing is logged.
//
// /dev/shm is one sticky folder for every account: a name another user took
// first cannot be unlinked by us, and a plain O_CREAT open would then open
// that user's object. A segment holds a channel secret, so creation only
// ever opens an object that this effective uid owns and nobody else may
// open; anything else is refused with EEXIST and left exactly as it was.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "utils/platform.hpp"

namespace quorvane::platform {

namespace {

// Restores errno on scope exit: clean-up must not hide the failing step's code.
struct ErrnoKeeper {
    int saved = errno;
    ~ErrnoKeeper() { errno = saved; }
};

// True when the object behind `fd` belongs to us alone. On false errno is
// EEXIST (another owner or open access) or the fstat error.
bool is_private_to_us(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        errno = EEXIST;
        return false;
    }
    return true;
}

// Opens an existing `name` for reuse; -1 with ENOENT when it is not there.
// O_NOFOLLOW: a symbolic link planted in the shared folder is never followed.
int open_existing_private(const char *name) {
    const int fd = ::shm_open(name, O_RDWR | O_NOFOLLOW, 0);
    if (fd < 0) {
        // Not ours to open (another user's, or a link): refused like a foreign owner.
        if (errno == EACCES || errno == EPERM || errno == ELOOP) errno = EEXIST;
        return -1;
    }
    if (!is_private_to_us(fd)) {
        ErrnoKeeper keep;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens `name` read/write, creating it when absent. `created` tells whether
// this call made the object, so a later failure never removes someone else's.
int open_or_create(const char *name, bool exclusive, bool &created) {
    // A racing unlink between the two opens sends us round again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, kShmMode);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST || exclusive) return -1;
        const int existing = open_existing_private(name);
        if (existing >= 0) {
            created = false;
            return existing;
        }
        if (errno != ENOENT) return -1;
    }
    return -1;
}

// Unlink-first: an existing name is removed only when it is ours alone.
// False (errno EEXIST) leaves a foreign object untouched.
bool unlink_if_private(const char *name) {
    const int fd = open_existing_private(name);
    if (fd < 0) return errno == ENOENT;
    ::close(fd);
    ::shm_unlink(name); // a racing unlink by the owner is fine
    return true;
}

// Undo after a failed size or map step, keeping the failing step's errno.
void abandon(int fd, const char *name, bool created) {
    ErrnoKeeper keep;
    ::close(fd);
    if (created) ::shm_unlink(name);
}

// Backs every page of the first `size` bytes now. ftruncate alone leaves the
// object sparse: tmpfs finds a page only when it is first written, and a
// write to a page it cannot back raises SIGBUS in the writer, long after the
// segment was handed out. Reserved here, a /dev/shm that has run short fails
// this call instead (errno ENOSPC, or EFBIG past a size limit). A filesystem
// that cannot reserve (EOPNOTSUPP, EINVAL) keeps the sparse object.
bool reserve_pages(int fd, uint64_t size) {
    int rc = 0;
    do {
        rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); // returns the error, errno untouched
    } while (rc == EINTR);
    if (rc == 0 || rc == EOPNOTSUPP || rc == EINVAL) return true;
    errno = rc;
    return false;
}

} // namespace

ShmHandle shm_create(const char *name, uint64_t size, unsigned flags) {
    ShmHandle h;
    if (name == nullptr || size == 0) return h;
    bool exclusive = (flags & kShmExclusive) != 0;
    if ((flags & kShmUnlinkFirst) != 0) {
        const int saved = errno;
        if (!unlink_if_private(name)) return h;
        errno = saved;
        exclusive = true; // whatever appears under the name now is not ours
    }
    bool created = false;
    const int fd = open_or_create(name, exclusive, created);
    if (fd < 0) return h;
    // Never shrink: another process mapping the object beyond the new length
    // would take SIGBUS on its next access.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        abandon(fd, name, created);
        return h;
    }
    if (static_cast<uint64_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        abandon(fd, name, created);
        return h;
    }
    void *addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        abandon(fd, name, created);
        return h;
    }
    // After the mapping: a length no address space can take fails before
    // any page is committed.
    if (!reserve_pages(fd, size)) {
        {
            ErrnoKeeper keep;
            ::munmap(addr, size);
        }
        abandon(fd, name, created);
        return h;
    }
    h.addr = addr;
    h.size = size;
    h.fd = fd;
    h.dev = static_cast<uint64_t>(st.st_dev);
    h.ino = static_cast<uint64_t>(st.st_ino);
    return h;
}

std::string shm_create_error_text(const char *name, int error) {
    const std::string shown = name != nullptr ? name : "(null)";
    if (error == EEXIST) return "shm_create: '" + shown + "' exists and is not private to this user";
    return "shm_create: '" + shown + "': " + std::strerror(error);
}

namespace {

// Maps the object behind `fd`, whose length is `size`; the empty handle (and
// the descriptor closed) on failure.
ShmHandle map_attached(int fd, uint64_t size) {
    ShmHandle h;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ErrnoKeeper keep;
        ::close(fd);
        return h;
    }
    // mmap rejects a zero length with EINVAL: a zero-length object fails here.
    void *addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        ErrnoKeeper keep;
        ::close(fd);
        return h;
    }
    h.addr = addr;
    h.size = size;
    h.fd = fd;
    h.dev = static_cast<uint64_t>(st.st_dev);
    h.ino = static_cast<uint64_t>(st.st_ino);
    return h;
}

bool same_object(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

ShmHandle shm_attach(const char *name) {
    ShmHandle h;
    if (name == nullptr) return h;
    const int fd = ::shm_open(name, O_RDWR, kShmMode);
    if (fd < 0) return h;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        abandon(fd, name, false);
        return h;
    }
    return map_attached(fd, static_cast<uint64_t>(st.st_size));
}

ShmHandle shm_attach_sized(const char *name, const std::function<bool(uint64_t)> &wait_more) {
    if (name == nullptr) return {};
    int fd = ::shm_open(name, O_RDWR, kShmMode);
    if (fd < 0) return {};
    for (uint64_t attempt = 0;; ++attempt) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            abandon(fd, name, false);
            return {};
        }
        if (st.st_size != 0) return map_attached(fd, static_cast<uint64_t>(st.st_size));
        // A creator that started again replaced the empty object under the
        // name: follow the name. A name that is gone for the moment (between
        // its unlink and the new object) keeps the one held.
        int named = ::shm_open(name, O_RDWR, kShmMode);
        if (named >= 0) {
            struct stat now {};
            if (::fstat(named, &now) == 0 && !same_object(st, now)) {
                std::swap(fd, named);
                ::close(named);
                continue;
            }
            ::close(named);
        }
        bool more = false;
        try {
            more = wait_more(attempt);
        } catch (...) {
        }
        if (!more) {
            ::close(fd);
            errno = EINVAL; // what the attach of a zero-length object reports
            return {};
        }
    }
}

namespace {

bool names_object(int fd, const ShmHandle &handle) { return descriptor_names(fd, FileIdentity{handle.dev, handle.ino}); }

} // namespace

void shm_close(ShmHandle *handle) {
    if (handle == nullptr) return;
    if (handle->addr != nullptr && handle->size != 0) {
        ::munmap(handle->addr, handle->size);
        handle->addr = nullptr;
    }
    if (handle->fd >= 0) {
        // A number that names another file now is not ours to close.
        if (names_object(static_cast<int>(handle->fd), *handle)) ::close(static_cast<int>(handle->fd));
        handle->fd = kNoShmDescriptor;
    }
    handle->size = 0;
}

bool shm_descriptor_is_own(const ShmHandle &handle) {
    return handle.fd >= 0 && names_object(static_cast<int>(handle.fd), handle);
}

int shm_reopen_own(const char *name, const ShmHandle &handle) {
    if (name == nullptr || handle.ino == 0) return -1;
    const int fd = ::shm_open(name, O_RDWR | O_NOFOLLOW, 0); // close-on-exec, as shm_open always is
    if (fd >= 0 && !names_object(fd, handle)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void shm_unlink(const char *name) {
    if (name == nullptr) return;
    ::shm_unlink(name);
}

bool shm_name_is_own(const char *name, const ShmHandle &handle) {
    if (name == nullptr || handle.ino == 0) return false;
    const int fd = ::shm_open(name, O_RDONLY, 0);
    if (fd < 0) return false;
    const bool same = names_object(fd, handle);
    ::close(fd);
    return same;
}

uint64_t pid_namespace_id() {
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

bool shm_name_valid(std::string_view name) {
    constexpr std::size_t kMaxShmNameBytes = 253;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty() || name.size() > kMaxShmNameBytes) return false;
    if (name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace quorvane::platform
