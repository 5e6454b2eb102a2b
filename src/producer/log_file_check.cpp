#include "log_file_check.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "utils/format_tools.hpp"
#include "utils/platform.hpp"

namespace quorvane::producer {

namespace fs = std::filesystem;

namespace {

// A file the log must never be, known by device and inode so that any link
// to it is recognised.
struct Protected {
    platform::FileIdentity file;
    std::string what;
};

std::optional<platform::FileIdentity> path_identity(const fs::path &path) {
    platform::FileIdentity id;
    if (!platform::path_identity(path.c_str(), id)) return std::nullopt;
    return id;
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

void add_file(std::vector<Protected> &out, const fs::path &path, const std::string &what) {
    const std::optional<platform::FileIdentity> file = path_identity(path);
    if (file && S_ISREG(file->mode)) out.push_back({*file, what});
}

std::vector<Protected> protected_files(const std::string &config_path, const ProducerConfig &config) {
    std::vector<Protected> out;
    add_file(out, config_path, "is the role's producer.json");
    add_file(out, config.auth.keyfile, "is the role's key vault");
    if (!config.hub_dir.empty())
        for (const char *name : {"hub.json", "hub.vault", "hub.pubkey"})
            add_file(out, fs::path(config.hub_dir) / name, std::string("is the hub's ") + name);
    // Links made to package files from outside the package are found by
    // inode; symbolic links inside it are not followed.
    std::error_code ec;
    fs::recursive_directory_iterator it(script_package_dir(config), fs::directory_options::skip_permission_denied,
                                        ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink(ec) && it->is_regular_file(ec))
            add_file(out, it->path(), "is a file of the role's script package");
    return out;
}

std::string refusal(const std::string &log_file, const std::string &why) {
    return "Error: --log-file '" + format_tools::printable(log_file) + "' " + why + "; nothing was written";
}

std::optional<std::string> refusal_of(const platform::FileIdentity &log, const std::string &log_file,
                                      const std::vector<Protected> &files) {
    for (const Protected &f : files)
        if (f.file.dev == log.dev && f.file.ino == log.ino) return refusal(log_file, f.what);
    // A reader of a FIFO or socket could stall every log write, and the stop.
    if (S_ISFIFO(log.mode) || S_ISSOCK(log.mode)) return refusal(log_file, "is a FIFO or socket, not a file");
    return std::nullopt;
}

} // namespace

std::optional<std::string> log_file_refusal(const std::string &log_file, const std::string &config_path,
                                            const ProducerConfig &config) {
    if (inside(log_file, script_package_dir(config))) return refusal(log_file, "lies in the role's script package");
    // Examined, never opened: opening a FIFO for writing waits for a reader
    // where no signal ends the wait. A path that cannot be examined is left
    // to the logger, which says why it cannot open it.
    const std::optional<platform::FileIdentity> log = path_identity(log_file);
    if (!log) return std::nullopt;
    return refusal_of(*log, log_file, protected_files(config_path, config));
}

utils::LogFileGuard log_file_guard(const std::string &log_file, const std::string &config_path,
                                   const ProducerConfig &config) {
    auto files = std::make_shared<const std::vector<Protected>>(protected_files(config_path, config));
    return [log_file, files](int fd) -> std::optional<std::string> {
        platform::FileIdentity log;
        if (!platform::file_identity(fd, log)) return refusal(log_file, "cannot be examined once opened");
        return refusal_of(log, log_file, *files);
    };
}

} // namespace quorvane::producer
