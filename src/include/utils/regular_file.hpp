#pragma once
// Whole-file reads of configuration, schema and vault files. Opening never
// waits: a FIFO, device or folder at the path is refused, not read.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "utils/export.hpp"

namespace quorvane::platform {

// The file's bytes; nullopt when it cannot be opened or read (`ec` holds the
// errno) or is not a regular file (`ec` is EINVAL).
QUORVANE_API std::optional<std::string> read_regular_file(const std::filesystem::path &path,
                                                         std::error_code *ec = nullptr);

} // namespace quorvane::platform
