#pragma once
// Atomic replacement of a small file with given bytes and an exact mode, for
// the vault and the published hub key. Never throws; the caller words the
// outcome.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace quorvane::utils::detail {

enum class ReplaceOutcome {
    Done,
    CannotCreate, // path is a symbolic link, or no temporary could be made
    WriteFailed,  // write, fsync, rename or folder fsync failed
};

// Writes bytes to "<path>.tmp.XXXXXX" (O_EXCL, O_CLOEXEC), set to `mode` with
// fchmod before writing, fsyncs it, renames it over path and fsyncs the folder.
// On failure before the rename the temporary is removed and path is untouched.
ReplaceOutcome replace_file(const std::filesystem::path &path, std::string_view bytes, mode_t mode);

} // namespace quorvane::utils::detail
