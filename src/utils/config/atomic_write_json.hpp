#pragma once
// The atomic replacement behind JsonConfig::atomic_write_json.
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quorvane::utils {

// Writes document (indent 4, UTF-8, no final newline) to a temporary beside
// target, flushes it, gives it target's permission bits, renames it over
// target and flushes the folder. A symbolic link target is refused (EPERM),
// and so is a document nested deeper than a load reads (EINVAL).
// Reports through *ec (may be null) and one ERROR line; never throws. On any
// failure before the rename the target is unchanged and no temporary stays.
void atomic_write_json_posix(const std::filesystem::path &target, const nlohmann::json &document,
                             std::error_code *ec);

} // namespace quorvane::utils
