#pragma once
// Cross-process exclusive lock of a file or directory. Between processes the
// exclusion is flock on a side file ("<path>.lock", or "<name>.dir.lock" beside
// a directory); between threads of one process it is a registry of lock files
// consulted before the side file is touched, so at most one descriptor per
// lock file and process ever waits in flock. Advisory: it excludes only code
// that takes the same lock. The side file is made on demand, never written and
// never removed.
//
// Time-outs: 0 or less makes one attempt in each phase (registry, then flock);
// a timed lock may wait up to the time-out in each phase; one beyond the
// clock's range (milliseconds::max()) waits without limit.
//
// fork: a child shares the flock of its parent's held locks. Destroying such
// an inherited lock in the child only closes the child's descriptor; the lock
// stays with the process that took it. The child's own locks start afresh.
//
// Threads: any thread may make, move and destroy locks; one object is not
// shared between threads. A thread must not ask, blocking and without a
// time-out, for a lock it already holds (it would wait for itself).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "utils/export.hpp"

namespace quorvane::utils {

class ModuleDef;
struct FileLockImpl;

class QUORVANE_API FileLock {
public:
    // Empty: not valid, error success. Needs no started module.
    FileLock() noexcept;
    // Both acquiring constructors end the process (panic) when the
    // "quorvane::utils::FileLock" module has not started. Failures are read
    // from error_code(); nothing is thrown or logged.
    FileLock(const std::filesystem::path &path, bool is_directory, bool blocking = true);
    FileLock(const std::filesystem::path &path, bool is_directory, std::chrono::milliseconds timeout);

    // The same acquisitions without the panic: empty when the module has not
    // started, the state cannot be allocated, or the lock was not obtained.
    static std::optional<FileLock> try_lock(const std::filesystem::path &path, bool is_directory,
                                            bool blocking = true);
    static std::optional<FileLock> try_lock(const std::filesystem::path &path, bool is_directory,
                                            std::chrono::milliseconds timeout);

    ~FileLock();
    FileLock(FileLock &&other) noexcept;
    // Releases the lock this object held, then takes the other's.
    FileLock &operator=(FileLock &&other) noexcept;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    bool valid() const noexcept;
    // Outcome of the attempt (Linux errno values, generic category); success
    // when there is no state.
    std::error_code error_code() const noexcept;
    // While valid: the resource path made absolute and lexically normal
    // (symbolic links not resolved).
    std::optional<std::filesystem::path> get_locked_resource_path() const;
    std::optional<std::filesystem::path> get_canonical_lock_file_path() const noexcept;

    // The side file that locks `path`; empty when no name can be formed (a
    // control byte in the path, an empty path).
    static std::filesystem::path get_expected_lock_fullname_for(const std::filesystem::path &path,
                                                                bool is_directory);

    // "quorvane::utils::FileLock": no dependencies; stopping it leaves held
    // locks valid.
    static ModuleDef GetLifecycleModule();
    static bool lifecycle_initialized();

private:
    struct FileLockImplDeleter {
        void operator()(FileLockImpl *impl) const noexcept;
    };
    struct Acquire; // the acquisition shared by constructors and try_lock

    std::unique_ptr<FileLockImpl, FileLockImplDeleter> pImpl;
};

} // namespace quorvane::utils
