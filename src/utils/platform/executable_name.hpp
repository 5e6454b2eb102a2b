#pragma once
// Internal: the link reader behind platform::get_executable_name, with the
// link path as a parameter so its fallbacks can be exercised.
#include <string>

namespace quorvane::platform::internal {

// Reads the symbolic link `link_path` (normally "/proc/self/exe"); returns the
// whole target or its last path component, "unknown_linux" when the link
// cannot be read. Throws only on allocation failure.
std::string read_executable_link(const char *link_path, bool full_path);

} // namespace quorvane::platform::internal
