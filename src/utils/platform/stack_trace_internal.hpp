#pragma once
// Internal helpers of the stack trace printer; not exported, declared here
// only so the unit tests can reach them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::debug::internal {

// Whether an executable `name` exists in one of the PATH folders. An empty
// element stands for "." except after a trailing colon.
bool find_in_path(std::string_view name);

// Runs "addr2line -f -C -e '<module>' 0x<addr>..." once and returns exactly
// addresses.size() texts ("function at file:line" when the tool printed two
// lines per address). Empty list when addr2line is not on PATH.
std::vector<std::string> resolve_with_addr2line(std::string_view module_path, std::span<const uint64_t> addresses);

} // namespace quorvane::debug::internal
