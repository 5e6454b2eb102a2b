#pragma once
// The one atomic file replacement of the library (JSON configurations, vault
// files, the published hub key). Readers see the old file or the whole new
// one; a writer killed at any point leaves at most its temporary behind.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::platform {

// The step that failed; None when the replacement is complete.
enum class ReplaceStep {
    None,
    SymbolicLink,    // the path is a symbolic link: refused, never followed
    CreateTemporary, // no temporary could be made beside the path
    SetMode,
    Write,
    SyncFile,
    Close,
    Rename,
    OpenFolder, // the new file is in place, its folder could not be flushed
    SyncFolder, // likewise
};

struct ReplaceResult {
    ReplaceStep failed = ReplaceStep::None;
    int error = 0;         // errno of the failed step (EPERM for SymbolicLink)
    std::string temporary; // "<path>.tmp.XXXXXX" as made, for messages

    bool ok() const noexcept { return failed == ReplaceStep::None; }
    // Nothing was written: the path is a link or no temporary could be made.
    bool not_started() const noexcept {
        return failed == ReplaceStep::SymbolicLink || failed == ReplaceStep::CreateTemporary;
    }
};

// Writes bytes to "<path>.tmp.XXXXXX" (O_CREAT | O_EXCL | O_CLOEXEC), gives it
// `mode` before the first byte, fsyncs and closes it, renames it over path
// (on EINTR, EBUSY or ETXTBSY: on_rename_retry, when set, hears the error,
// then a 100 ms pause and another attempt, five attempts in all) and fsyncs
// the folder.
// On a failure before the rename the temporary is removed and path is
// untouched. Never throws; the caller words the outcome.
ReplaceResult replace_file(const std::filesystem::path &path, std::string_view bytes, mode_t mode,
                           const std::function<void(int error)> &on_rename_retry = {}) noexcept;

} // namespace quorvane::platform
