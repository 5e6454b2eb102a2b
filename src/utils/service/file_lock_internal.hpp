#pragma once
// Test access to the process-wide registry of file locks.
#include <cstddef>
#include <string>

namespace quorvane::utils::file_lock_internal {

// Entries in the registry (locks held or waited for in this process).
std::size_t registry_entry_count();
// Whether the registry holds an entry for the lock file `lock_file_path`.
bool registry_has_entry(const std::string &lock_file_path);
// Threads of this process waiting in the registry for that lock file.
int registry_waiter_count(const std::string &lock_file_path);

} // namespace quorvane::utils::file_lock_internal
