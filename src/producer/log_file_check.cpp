#include "log_file_check.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "utils/format_tools.hpp"

namespace quorvane::producer {

namespace fs = std::filesystem;

namespace {

bool same_file(const struct stat &a, const std::string &path) {
    struct stat b {};
    return !path.empty() && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` lies in `dir` or below, both taken as they resolve now.
bool inside(const fs::path &path, const fs::path &dir) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path d = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    auto di = d.begin();
    auto pi = p.begin();
    for (; di != d.end() && pi != p.end(); ++di, ++pi)
        if (*di != *pi) return false;
    return di == d.end();
}

// The script package's folder, as the script host finds it.
fs::path script_package_dir(const ProducerConfig &config) {
    fs::path base = config.script_path;
    if (!config.role_dir.empty() && !base.is_absolute()) base = fs::path(config.role_dir) / base;
    return base / "script" / config.script_type;
}

std::string refusal(const std::string &log_file, const std::string &why) {
    return "Error: --log-file '" + format_tools::printable(log_file) + "' " + why + "; nothing was written";
}

} // namespace

std::optional<std::string> log_file_refusal(const std::string &log_file, const std::string &config_path,
                                            const ProducerConfig &config) {
    if (inside(log_file, script_package_dir(config))) return refusal(log_file, "lies in the role's script package");
    // Examined, never opened: opening a FIFO for writing waits for a reader
    // where no signal ends the wait. A path that cannot be examined is left
    // to the logger, which says why it cannot open it.
    struct stat st {};
    if (::stat(log_file.c_str(), &st) != 0) return std::nullopt;
    if (same_file(st, config_path)) return refusal(log_file, "is the role's producer.json");
    if (same_file(st, config.auth.keyfile)) return refusal(log_file, "is the role's key vault");
    // A reader of a FIFO or socket could stall every log write, and the stop.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return refusal(log_file, "is a FIFO or socket, not a file");
    return std::nullopt;
}

} // namespace quorvane::producer
