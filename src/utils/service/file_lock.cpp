// Cross-process file lock: a process-local registry of lock files in front of
// flock on the lock file itself.
//
// Acquisition runs in two phases:
//   1. registry: under the registry mutex, take the entry's owner count
//      (0 -> 1), waiting on the entry's condition variable while another lock
//      of this process holds it;
//   2. file: outside every mutex, create the lock file's folder, open the lock
//      file (O_NOFOLLOW) and flock it.
// A failure in phase 2 rolls phase 1 back. Release gives up the flock first,
// then the owner count, so a woken thread of this process finds the file free.
//
// flock belongs to the open file description, which a forked child shares
// with its parent: a lock released in another process than the one that took
// it only closes that process's descriptor and leaves the lock with its taker.
// The registry is per process in the same way: a child starts with an empty
// one instead of the copy of its parent's (whose owners live in the parent).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <source_location>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "utils/debug_info.hpp"
#include "utils/file_lock.hpp"
#include "utils/module_def.hpp"
#include "utils/service/file_lock_internal.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One per lock file in use by this process. Both counts are guarded by
// the registry mutex; the entry stays in the map while either is above 0.
struct ProcLockState {
    int owner_count = 0;
    int waiter_count = 0;
    std::condition_variable cv; // signalled when owner_count drops to 0
};

struct FileLockImpl {
    pid_t owner_pid = 0; // the process that acquired (flock and registry count)
    fs::path resource_path;
    fs::path lock_file_path;
    bool locked = false;
    std::error_code error{0, std::system_category()};
    std::string registry_key;
    std::shared_ptr<ProcLockState> entry;
    int fd = -1;
};

namespace {

std::atomic<bool> g_filelock_initialized{false};

// The registry of one process. Never destroyed: a lock released by a thread
// that outlives static destruction must still find it. A forked child makes
// its own on first use and leaves the inherited copy alone, whose mutex may
// have been held by a thread that does not exist in the child.
struct ProcRegistry {
    explicit ProcRegistry(pid_t p) : pid(p) {}
    const pid_t pid;
    std::mutex mtx;
    std::unordered_map<std::string, std::shared_ptr<ProcLockState>> locks;
};

std::atomic<ProcRegistry *> g_registry{nullptr};

// May throw std::bad_alloc on the first use in a process.
ProcRegistry &proc_registry() {
    const pid_t me = ::getpid();
    ProcRegistry *current = g_registry.load(std::memory_order_acquire);
    while (current == nullptr || current->pid != me) {
        auto *fresh = new ProcRegistry(me);
        if (g_registry.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh; // another thread of this process was first; look again
    }
    return *current;
}

// Whether the calling process is the one that acquired `s`; counts and
// flock of an inherited lock belong to the parent.
bool acquired_here(const FileLockImpl &s) noexcept { return s.owner_pid == ::getpid(); }

std::error_code lock_errno(int e) { return {e, std::generic_category()}; }

// Gives back the owner count of phase 1; caller holds no registry lock. In
// a forked child the count lives in the parent's registry: only the pointer
// is dropped.
void rollback_process_local_lock(FileLockImpl &s) noexcept {
    if (!s.entry) return;
    if (acquired_here(s)) {
        ProcRegistry &reg = proc_registry(); // this process's, made when it acquired
        std::lock_guard lk(reg.mtx);
        if (s.entry->owner_count-- == 1) {
            s.entry->cv.notify_all();
            if (s.entry->waiter_count == 0) reg.locks.erase(s.registry_key);
        }
    }
    s.entry.reset();
}

constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

// `from` + `timeout`, saturated: a time-out too large for the clock (such
// as milliseconds::max()) waits without limit instead of overflowing into
// the past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from,
                                                     milliseconds timeout) {
    if (timeout <= milliseconds::zero()) return from;
    const auto room = std::chrono::duration_cast<milliseconds>(kNoDeadline - from);
    if (timeout >= room) return kNoDeadline;
    return from + timeout;
}

// Phase 1. False when the key stays held by this process (error set, entry
// dropped, counts as before).
bool take_registry_entry(FileLockImpl &s, bool blocking, std::optional<milliseconds> timeout) {
    ProcRegistry &reg = proc_registry();
    std::unique_lock lk(reg.mtx);
    auto &slot = reg.locks[s.registry_key];
    if (!slot) {
        try {
            slot = std::make_shared<ProcLockState>();
        } catch (...) {
            reg.locks.erase(s.registry_key); // no empty entry stays behind
            throw;
        }
    }
    s.entry = slot;
    const std::shared_ptr<ProcLockState> entry = s.entry; // our own reference while waiting
    if (entry->owner_count != 0) {
        if (!blocking) {
            s.error = lock_errno(EWOULDBLOCK);
            s.entry.reset();
            return false;
        }
        ++entry->waiter_count;
        const auto free_now = [&] { return entry->owner_count == 0; };
        const auto deadline = timeout ? deadline_after(std::chrono::steady_clock::now(), *timeout) : kNoDeadline;
        if (deadline == kNoDeadline) {
            entry->cv.wait(lk, free_now);
        } else if (!entry->cv.wait_until(lk, deadline, free_now)) {
            s.error = lock_errno(ETIMEDOUT);
            s.entry.reset();
            --entry->waiter_count;
            return false;
        }
        --entry->waiter_count;
    }
    entry->owner_count = 1;
    return true;
}

// A lock file of ours made open to others (by an earlier version) loses
// those bits; another user's file is left as it is.
void restrict_to_owner(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
    (void)::fchmod(fd, st.st_mode & 0700);
}

// Phase 2: the lock file's descriptor, flocked, or -1 with the error set.
int lock_file(FileLockImpl &s, bool blocking, std::optional<milliseconds> timeout) {
    const fs::path parent = s.lock_file_path.parent_path();
    if (!parent.empty()) {
        try {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) {
                s.error = ec;
                return -1;
            }
        } catch (...) {
            s.error = lock_errno(EIO);
            return -1;
        }
    }
    // Owner only: flock needs no write access, so a lock file that others can
    // open lets any local user hold it and stall every process that takes it.
    const int fd = ::open(s.lock_file_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        s.error = lock_errno(errno);
        return -1;
    }
    restrict_to_owner(fd);
    if (blocking && !timeout) {
        if (::flock(fd, LOCK_EX) == 0) return fd;
        s.error = lock_errno(errno);
        ::close(fd);
        return -1;
    }
    const auto deadline = blocking ? deadline_after(std::chrono::steady_clock::now(), *timeout) : kNoDeadline;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        const int e = errno;
        if (e != EWOULDBLOCK) {
            s.error = lock_errno(e);
        } else if (!blocking) {
            s.error = lock_errno(EWOULDBLOCK);
        } else if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
            s.error = lock_errno(ETIMEDOUT);
        } else {
            std::this_thread::sleep_for(milliseconds(20));
            continue;
        }
        ::close(fd);
        return -1;
    }
}

void open_and_lock(FileLockImpl &s, bool is_directory, bool blocking, std::optional<milliseconds> timeout) {
    s.owner_pid = ::getpid();
    s.locked = false;
    s.error = std::error_code(0, std::system_category());
    s.lock_file_path = FileLock::get_expected_lock_fullname_for(s.resource_path, is_directory);
    if (s.lock_file_path.empty()) {
        s.error = lock_errno(EINVAL);
        return;
    }
    try {
        s.registry_key = fs::absolute(s.lock_file_path).lexically_normal().generic_string();
    } catch (...) {
        try {
            s.registry_key = s.lock_file_path.string();
        } catch (...) {
            s.error = lock_errno(EIO);
            return;
        }
    }
    try {
        if (!take_registry_entry(s, blocking, timeout)) return;
    } catch (const std::bad_alloc &) { // the map insertion; nothing was counted
        s.error = lock_errno(ENOMEM);
        s.entry.reset();
        return;
    }
    const int fd = lock_file(s, blocking, timeout);
    if (fd < 0) {
        rollback_process_local_lock(s);
        return;
    }
    s.fd = fd;
    s.locked = true;
}

void do_filelock_startup(const char * /*arg*/) { g_filelock_initialized.store(true, std::memory_order_release); }
void do_filelock_shutdown(const char * /*arg*/) { g_filelock_initialized.store(false, std::memory_order_release); }

} // namespace

struct FileLock::Acquire {
    // The constructors' path: allocate, check the module (panic), acquire.
    static void construct(FileLock &lock, const fs::path &path, bool is_directory, bool blocking,
                          std::optional<milliseconds> timeout) {
        lock.pImpl.reset(new (std::nothrow) FileLockImpl);
        if (!lock.pImpl) return;
        if (!lifecycle_initialized()) {
            debug::panic(std::source_location::current(),
                         "FATAL: FileLock created before its module was initialized via LifecycleManager. Aborting.");
        }
        start(lock, path, is_directory, blocking, timeout);
    }

    static std::optional<FileLock> try_lock(const fs::path &path, bool is_directory, bool blocking,
                                            std::optional<milliseconds> timeout) {
        if (!lifecycle_initialized()) return std::nullopt;
        FileLock lock;
        lock.pImpl.reset(new (std::nothrow) FileLockImpl);
        if (!lock.pImpl) return std::nullopt;
        start(lock, path, is_directory, blocking, timeout);
        if (!lock.valid()) return std::nullopt;
        return std::optional<FileLock>(std::move(lock));
    }

    static void start(FileLock &lock, const fs::path &path, bool is_directory, bool blocking,
                      std::optional<milliseconds> timeout) {
        try {
            lock.pImpl->resource_path = path;
        } catch (...) {
            lock.pImpl->error = lock_errno(ENOMEM);
            return;
        }
        open_and_lock(*lock.pImpl, is_directory, blocking, timeout);
    }
};

FileLock::FileLock() noexcept = default;

FileLock::FileLock(const fs::path &path, bool is_directory, bool blocking) {
    Acquire::construct(*this, path, is_directory, blocking, std::nullopt);
}

FileLock::FileLock(const fs::path &path, bool is_directory, milliseconds timeout) {
    Acquire::construct(*this, path, is_directory, true, timeout);
}

std::optional<FileLock> FileLock::try_lock(const fs::path &path, bool is_directory, bool blocking) {
    return Acquire::try_lock(path, is_directory, blocking, std::nullopt);
}

std::optional<FileLock> FileLock::try_lock(const fs::path &path, bool is_directory, milliseconds timeout) {
    return Acquire::try_lock(path, is_directory, true, timeout);
}

FileLock::~FileLock() = default;
FileLock::FileLock(FileLock &&other) noexcept = default;

// unique_ptr's move assignment frees the old state through the deleter,
// which releases the lock it held.
FileLock &FileLock::operator=(FileLock &&other) noexcept = default;

void FileLock::FileLockImplDeleter::operator()(FileLockImpl *impl) const noexcept {
    if (impl == nullptr) return;
    if (impl->locked && impl->fd != -1) {
        if (acquired_here(*impl)) ::flock(impl->fd, LOCK_UN); // elsewhere it would free the taker's lock
        ::close(impl->fd);
        impl->fd = -1;
    }
    rollback_process_local_lock(*impl);
    delete impl;
}

bool FileLock::valid() const noexcept { return pImpl && pImpl->locked; }

std::error_code FileLock::error_code() const noexcept {
    return pImpl ? pImpl->error : std::error_code(0, std::system_category());
}

std::optional<fs::path> FileLock::get_locked_resource_path() const {
    if (!valid()) return std::nullopt;
    try {
        return fs::absolute(pImpl->resource_path).lexically_normal();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> FileLock::get_canonical_lock_file_path() const noexcept {
    if (!valid()) return std::nullopt;
    try {
        return pImpl->lock_file_path;
    } catch (...) {
        return std::nullopt;
    }
}

// Existing resources are resolved with canonical, so every spelling of one
// (relative, through links, with "." or "..") names the same lock file, next
// to the real location. A directory's lock file lies in its parent.
fs::path FileLock::get_expected_lock_fullname_for(const fs::path &path, bool is_directory) {
    if (path.empty()) return {};
    for (const unsigned char c : path.native()) {
        if (c <= 31) return {};
    }
    try {
        // "x/" names the same resource as "x": without its trailing
        // separators a missing resource gets the lock file canonical gives an
        // existing one, beside it, instead of one inside a folder made at the
        // resource's own path.
        std::string text = path.native();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        const fs::path resource(std::move(text));
        std::error_code ec;
        fs::path norm = fs::canonical(resource, ec);
        if (ec) norm = fs::absolute(resource).lexically_normal();
        if (!is_directory) {
            norm += ".lock";
            return norm;
        }
        std::string name = norm.filename().string();
        if (name.empty() || name == "." || name == ".." || (norm.has_root_name() && !norm.has_parent_path()))
            name = "quorvane_root";
        return norm.parent_path() / (name + ".dir.lock");
    } catch (...) {
        return {};
    }
}

ModuleDef FileLock::GetLifecycleModule() {
    ModuleDef def("quorvane::utils::FileLock");
    def.set_startup(&do_filelock_startup);
    def.set_shutdown(&do_filelock_shutdown, milliseconds(2000));
    return def;
}

bool FileLock::lifecycle_initialized() { return g_filelock_initialized.load(std::memory_order_acquire); }

namespace file_lock_internal {

std::size_t registry_entry_count() {
    ProcRegistry &reg = proc_registry();
    std::lock_guard lk(reg.mtx);
    return reg.locks.size();
}

bool registry_has_entry(const std::string &lock_file_path) {
    ProcRegistry &reg = proc_registry();
    std::lock_guard lk(reg.mtx);
    return reg.locks.count(lock_file_path) != 0;
}

int registry_waiter_count(const std::string &lock_file_path) {
    ProcRegistry &reg = proc_registry();
    std::lock_guard lk(reg.mtx);
    const auto it = reg.locks.find(lock_file_path);
    return it == reg.locks.end() ? 0 : it->second->waiter_count;
}

} // namespace file_lock_internal

} // namespace quorvane::utils
