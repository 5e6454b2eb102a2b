// POSIX shared-memory objects: create, attach, close, unlink. Failures return
// the empty handle with errno as the failing step left it; nothing is logged.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/platform.hpp"

namespace quorvane::platform {

namespace {

// Opens `name` read/write, creating it when absent. `created` tells whether
// this call made the object, so a later failure never removes someone else's.
int open_or_create(const char *name, bool exclusive, bool &created) {
    // A racing unlink between the two opens sends us round again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::shm_open(name, O_CREAT | O_EXCL | O_RDWR, kShmMode);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST || exclusive) return -1;
        const int existing = ::shm_open(name, O_RDWR, kShmMode);
        if (existing >= 0) {
            created = false;
            return existing;
        }
        if (errno != ENOENT) return -1;
    }
    return -1;
}

// Undo after a failed size or map step, keeping the failing step's errno.
void abandon(int fd, const char *name, bool created) {
    const int saved = errno;
    ::close(fd);
    if (created) ::shm_unlink(name);
    errno = saved;
}

} // namespace

ShmHandle shm_create(const char *name, uint64_t size, unsigned flags) {
    ShmHandle h;
    if (name == nullptr || size == 0) return h;
    if ((flags & kShmUnlinkFirst) != 0) {
        const int saved = errno;
        ::shm_unlink(name); // absent is fine
        errno = saved;
    }
    bool created = false;
    const int fd = open_or_create(name, (flags & kShmExclusive) != 0, created);
    if (fd < 0) return h;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        abandon(fd, name, created);
        return h;
    }
    void *addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        abandon(fd, name, created);
        return h;
    }
    h.addr = addr;
    h.size = size;
    h.fd = fd;
    return h;
}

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
    const auto size = static_cast<uint64_t>(st.st_size);
    // mmap rejects a zero length with EINVAL: a zero-length object fails here.
    void *addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        abandon(fd, name, false);
        return h;
    }
    h.addr = addr;
    h.size = size;
    h.fd = fd;
    return h;
}

void shm_close(ShmHandle *handle) {
    if (handle == nullptr) return;
    if (handle->addr != nullptr && handle->size != 0) {
        ::munmap(handle->addr, handle->size);
        handle->addr = nullptr;
    }
    if (handle->fd != 0) {
        ::close(static_cast<int>(handle->fd));
        handle->fd = 0;
    }
    handle->size = 0;
}

void shm_unlink(const char *name) {
    if (name == nullptr) return;
    ::shm_unlink(name);
}

} // namespace quorvane::platform
