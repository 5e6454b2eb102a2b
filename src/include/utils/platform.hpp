#pragma once
// Process identity, clocks, process liveness, POSIX shared memory and the
// executable's own path. Stateless, silent, callable from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/export.hpp"

namespace quorvane::platform {

// "No descriptor": 0 is a real descriptor (a process started with stdin
// closed gets it from the first open).
inline constexpr int64_t kNoShmDescriptor = -1;

// One mapped POSIX shared-memory object. Null addr, size 0 and no descriptor:
// the empty handle that every failure returns.
struct ShmHandle {
    void *addr = nullptr;
    uint64_t size = 0;
    int64_t fd = kNoShmDescriptor;
    // The object's device and inode as opened: a descriptor number may later
    // name another file (closed and reused, or dup2'd over).
    uint64_t dev = 0;
    uint64_t ino = 0;
};

// A file as the kernel names it: device and inode (and its type bits).
struct FileIdentity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
};
// What descriptor `fd` names now; false when it is not open.
QUORVANE_API bool file_identity(int fd, FileIdentity &out);
// What `path` names now, links followed; false when it cannot be examined.
QUORVANE_API bool path_identity(const char *path, FileIdentity &out);
// Whether `fd` still names the file `expected` was taken from: a number may
// have been closed and taken by another file, or dup2'd over, since.
QUORVANE_API bool descriptor_names(int fd, const FileIdentity &expected);

// shm_create flag bits.
inline constexpr unsigned kShmExclusive = 1;   // O_EXCL: fail when the name exists
inline constexpr unsigned kShmUnlinkFirst = 2; // drop an existing object first, then create exclusively
// Without kShmExclusive an existing object is reused only when this effective
// uid owns it and it grants no group or other access (else errno EEXIST); it
// is grown to `size` when smaller and never shrunk.

// Segments hold channel secrets, so only the owning account may open them.
inline constexpr unsigned kShmMode = 0600;

QUORVANE_API uint64_t get_pid();
QUORVANE_API uint64_t get_native_thread_id();
// Sets the calling thread's timer slack (how late the kernel may end its
// timed sleeps and waits to batch wake-ups; 50 us by default); false when
// refused.
QUORVANE_API bool set_thread_timer_slack_ns(uint64_t ns);
QUORVANE_API int get_version_major();
QUORVANE_API int get_version_minor();
QUORVANE_API int get_version_rolling();
QUORVANE_API const char *get_version_string();
QUORVANE_API bool is_process_alive(uint64_t pid);
// A process as /proc/<pid>/stat shows it: when it started (clock ticks after
// boot) and its state letter ('Z' a zombie: dead, not yet reaped).
struct ProcessStat {
    uint64_t start_time = 0;
    char state = 0;
};
// False when the stat cannot be read; errno ENOENT or ESRCH: no such process.
QUORVANE_API bool read_process_stat(uint64_t pid, ProcessStat &out);
// This process's start time as read_process_stat gives it (0 when unreadable).
QUORVANE_API uint64_t process_start_time();
// Whether /proc/<pid>/task lists a thread other than the leader `pid`.
QUORVANE_API bool thread_group_has_other_threads(uint64_t pid);
// Whether the /proc this process reads is its own PID namespace's: /proc/self
// names its own pid. A PID namespace made without its own /proc mount reads
// another namespace's, where its pids name other processes or none.
QUORVANE_API bool proc_is_own_namespace();
// What can be known of one process rather than of a pid. Gone only on
// positive evidence: kill(pid, 0) answers ESRCH, or the pid's stat, readable
// in a /proc of this namespace, shows another start time (when `start_time`
// is not 0: the pid was taken again) or a thread group wholly ended (a zombie
// leader whose other threads still run is alive). NotVisible: kill says the
// pid lives but /proc cannot confirm it (hidepid=2 hides another user's or a
// non-dumpable process; a /proc of another namespace): kept as alive.
// A pid is only meaningful in the caller's PID namespace.
enum class ProcessSeen { Alive, Gone, NotVisible };
QUORVANE_API ProcessSeen process_instance_seen(uint64_t pid, uint64_t start_time);
// process_instance_seen(...) != Gone.
QUORVANE_API bool is_process_instance_alive(uint64_t pid, uint64_t start_time);
QUORVANE_API uint64_t monotonic_time_ns();
QUORVANE_API uint64_t elapsed_time_ns(uint64_t start);
// Maps `size` bytes of the object `name` with every page reserved, so that
// no later write to it can fail for want of space: a /dev/shm that cannot
// back them gives the empty handle with errno ENOSPC (or EFBIG) and leaves
// nothing this call created. A filesystem that cannot reserve pages keeps
// them unreserved.
QUORVANE_API ShmHandle shm_create(const char *name, uint64_t size, unsigned flags);
// The text of a failed shm_create's errno, naming the segment.
QUORVANE_API std::string shm_create_error_text(const char *name, int error);
QUORVANE_API ShmHandle shm_attach(const char *name);
// shm_attach of an object that may still have length zero: its creator opens
// it empty and sizes it next. While it is empty, `wait_more(attempt)` (attempt
// counting from 0) paces the wait and ends it with false: then the empty
// handle and errno EINVAL, as shm_attach gives for a zero-length object. An
// object that replaces the empty one under the name is followed.
QUORVANE_API ShmHandle shm_attach_sized(const char *name, const std::function<bool(uint64_t)> &wait_more);
// Unmaps, and closes the descriptor only while it still names the object.
QUORVANE_API void shm_close(ShmHandle *handle);
// Whether the handle's descriptor still names the object it opened.
QUORVANE_API bool shm_descriptor_is_own(const ShmHandle &handle);
// A new close-on-exec descriptor of the handle's object through `name`, or
// -1 when the name names another object now (or none).
QUORVANE_API int shm_reopen_own(const char *name, const ShmHandle &handle);
// This process's PID namespace (the inode of /proc/self/ns/pid), 0 when it
// cannot be read.
QUORVANE_API uint64_t pid_namespace_id();
QUORVANE_API void shm_unlink(const char *name);
// Whether `name` still names the object `handle` maps: false once another
// process replaced it (or it is gone), so that object's name is not ours to
// remove.
QUORVANE_API bool shm_name_is_own(const char *name, const ShmHandle &handle);
// A plain segment name: at most one leading '/', then 1 to 253 bytes with no
// '/' or NUL, and not "." or "..". Any other name could reach a file outside
// /dev/shm or fail to open.
QUORVANE_API bool shm_name_valid(std::string_view name);
QUORVANE_API std::string get_executable_name(bool full_path);

} // namespace quorvane::platform

namespace quorvane::utils {
QUORVANE_API std::string generate_uuid4();
QUORVANE_API bool is_valid_uuid4(const std::string &text);
} // namespace quorvane::utils
