#include "utils/logging/rotating_file_sink.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvane::utils {

namespace fs = std::filesystem;

namespace {

fs::path backup_path(const fs::path &base, uint64_t k) {
    return fs::path(base.string() + "." + std::to_string(k));
}

// "Exists" for rotation: any status but not-found. Errors other than
// not-found propagate as filesystem_error on purpose.
bool present(const fs::path &p) {
    return fs::status(p).type() != fs::file_type::not_found;
}

} // namespace

RotatingFileSink::RotatingFileSink(const fs::path &file_path, std::size_t max_size, std::size_t max_backups,
                                   bool flock_each_write)
    : max_file_size(max_size == 0 ? 1 : max_size), max_backup_files(max_backups) {
    try {
        open(file_path, flock_each_write);
    } catch (const std::system_error &e) {
        throw std::runtime_error(fmt::format("Failed to open rotating log file '{}': {}", file_path.string(), e.what()));
    }
    // An existing file is appended to; its size counts towards the first rotation.
    current_size = size();
}

RotatingFileSink::~RotatingFileSink() {
    close();
}

void RotatingFileSink::write(const LogMessage &msg, bool sync) {
    if (!is_open())
        return;
    // Tested before the line: the line that crosses the limit still goes into
    // the old file, the next one triggers the rotation.
    if (current_size >= max_file_size) {
        rotate();
        if (!is_open())
            return;
    }
    const std::string line = format_logmsg(msg, sync);
    fwrite(line);
    current_size += line.size();
}

void RotatingFileSink::flush() {
    fflush();
}

std::string RotatingFileSink::description() const {
    return fmt::format("RotatingFile: path='{}', max_size={}, max_files={}", path.string(), max_file_size,
                       max_backup_files);
}

void RotatingFileSink::rotate() {
    const fs::path base = path;
    const bool flock_each_write = use_flock;
    close();

    auto abandon = [&] {
        try {
            open(base, flock_each_write);
        } catch (const std::system_error &) {
            // stays closed; later lines are dropped
        }
        current_size = 0;
    };

    std::error_code ec;
    if (max_backup_files == 0) {
        if (present(base) && !fs::remove(base, ec) && ec)
            return abandon();
    } else {
        const fs::path oldest = backup_path(base, max_backup_files);
        if (present(oldest)) {
            fs::remove(oldest, ec);
            if (ec)
                return abandon();
        }
        for (uint64_t k = max_backup_files - 1; k >= 1; --k) {
            const fs::path from = backup_path(base, k);
            if (present(from)) {
                fs::rename(from, backup_path(base, k + 1), ec);
                if (ec)
                    return abandon();
            }
        }
        if (present(base)) {
            fs::rename(base, backup_path(base, 1), ec);
            if (ec)
                return abandon();
        }
    }

    try {
        open(base, flock_each_write);
        current_size = 0;
        const LogMessage note = LogMessage::make_now(Logger::Level::SYSTEM, "--- Log rotated successfully ---");
        const std::string line = format_logmsg(note, false);
        fwrite(line);
        fflush();
        current_size += line.size();
    } catch (const std::system_error &) {
        current_size = 0;
    }
}

} // namespace quorvane::utils
