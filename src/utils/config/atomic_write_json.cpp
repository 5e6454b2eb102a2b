// Atomic replacement of a JSON file through the platform's replace_file,
// which every file replacement of the library shares; this file only adds the
// depth check, the folder's creation, the target's permission bits and the
// ERROR lines.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "utils/bounded_json.hpp"
#include "utils/config/atomic_write_json.hpp"
#include "utils/logger.hpp"
#include "utils/platform/replace_file.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;

namespace {

using platform::ReplaceStep;

std::string strerror_text(int e) { return std::generic_category().message(e); }

void report_errno(std::error_code *ec, int e) {
    if (ec != nullptr) *ec = std::error_code(e, std::generic_category());
}

template <typename... Args>
void log_write_failure(fmt::format_string<Args...> fmt_str, Args &&...args) {
    Logger::instance().log_fmt<Logger::Level::ERROR>(fmt_str, std::forward<Args>(args)...);
}

// The ERROR line of a failed replacement, naming the step and what it failed on.
void log_replace_failure(const fs::path &target, const std::string &dir_text, const platform::ReplaceResult &r) {
    enum class Subject { Temporary, Target, Folder };
    struct StepText {
        ReplaceStep step;
        const char *what;
        Subject subject;
    };
    static constexpr StepText kTexts[] = {
        {ReplaceStep::CreateTemporary, "mkstemp failed for", Subject::Temporary},
        {ReplaceStep::SetMode, "fchmod failed for", Subject::Temporary},
        {ReplaceStep::Write, "write failed for", Subject::Temporary},
        {ReplaceStep::SyncFile, "fsync(file) failed for", Subject::Temporary},
        {ReplaceStep::Close, "close failed for", Subject::Temporary},
        {ReplaceStep::Rename, "rename failed for", Subject::Target},
        {ReplaceStep::OpenFolder, "open(dir) failed for fsync:", Subject::Folder},
        {ReplaceStep::SyncFolder, "fsync(dir) failed for", Subject::Folder},
    };
    if (r.failed == ReplaceStep::SymbolicLink) {
        log_write_failure("atomic_write_json: target '{}' is a symbolic link, refusing to write", target.string());
        return;
    }
    for (const StepText &t : kTexts) {
        if (t.step != r.failed) continue;
        const std::string subject = t.subject == Subject::Temporary ? r.temporary
                                    : t.subject == Subject::Target  ? target.string()
                                                                    : dir_text;
        log_write_failure("atomic_write_json: {} '{}'{}. Error: {}", t.what, subject,
                          r.failed == ReplaceStep::Rename ? " after retries" : "", strerror_text(r.error));
        return;
    }
}

void write_or_throw(const fs::path &target, const nlohmann::json &document, std::error_code *ec) {
    // A file no load reads back would lock its owner out of it; checked
    // before dump, which is recursive and quadratic in the depth.
    if (!json_nesting_within_bound(document)) {
        report_errno(ec, EINVAL);
        log_write_failure("atomic_write_json: document for '{}' nests deeper than {} levels, which no load reads "
                          "back; not written",
                          target.string(), kJsonMaxDepth);
        return;
    }
    const fs::path parent = target.parent_path();
    const fs::path dir = parent.empty() ? fs::path(".") : parent;
    const std::string dir_text = dir.string();

    std::error_code dir_ec;
    fs::create_directories(dir, dir_ec);
    if (dir_ec) {
        if (ec != nullptr) *ec = dir_ec;
        log_write_failure("atomic_write_json: create_directories failed for {}: {}", dir_text, dir_ec.message());
        return;
    }

    const std::string text = document.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);

    // A replaced file keeps its permission bits; a new one is private. The
    // symbolic-link check comes first in replace_file, so stat follows none.
    struct stat st {};
    const mode_t mode = ::lstat(target.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) ? st.st_mode & 07777 : 0600;

    const auto warn_retry = [&target](int e) {
        Logger::instance().log_fmt<Logger::Level::WARN>(
            "atomic_write_json: rename encountered transient error {} for '{}', retrying...", strerror_text(e),
            target.string());
    };
    const platform::ReplaceResult result = platform::replace_file(target, text, mode, warn_retry);
    if (!result.ok()) {
        report_errno(ec, result.error);
        log_replace_failure(target, dir_text, result);
        return;
    }
    if (ec != nullptr) *ec = std::error_code(0, std::system_category());
}

} // namespace

void atomic_write_json_posix(const fs::path &target, const nlohmann::json &document, std::error_code *ec) {
    try {
        write_or_throw(target, document, ec);
    } catch (const std::exception &e) {
        report_errno(ec, EIO);
        log_write_failure("atomic_write_json: exception: {}", e.what());
    } catch (...) {
        report_errno(ec, EIO);
        log_write_failure("atomic_write_json: unknown error");
    }
}

} // namespace quorvane::utils
