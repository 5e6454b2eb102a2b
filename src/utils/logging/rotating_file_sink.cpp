#include "utils/logging/rotating_file_sink.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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
    const std::string line = format_logmsg(msg, sync);
    write_lines(line, 1);
}

namespace {

std::size_t newlines_in(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

// Tested before each line: the line that crosses the limit still goes into
// the old file, the next one triggers the rotation. Each file gets its part
// of `text` in one write.
void RotatingFileSink::write_lines(std::string_view text, std::size_t /*count*/) {
    // `text` keeps what has not reached a file: on a failed write, the chunk
    // being written, of which `written` bytes landed.
    try {
        write_lines_to_files(text);
    } catch (const FileWriteError &e) {
        current_size += e.written;
        throw LinesLostError(e.what(), newlines_in(text.substr(e.written)));
    } catch (const std::exception &e) {
        throw LinesLostError(e.what(), newlines_in(text));
    }
    // The file is lost and its outage was reported: these lines are dropped.
    if (!text.empty())
        throw LinesLostError("log file '" + path.string() + "' cannot be opened", newlines_in(text), true);
}

void RotatingFileSink::write_lines_to_files(std::string_view &text) {
    while (!text.empty()) {
        if (is_open() && current_size >= max_file_size)
            rotate();
        if (!ensure_open())
            return;
        size_t take = 0;
        uint64_t size = current_size;
        do {
            const size_t end = text.find('\n', take);
            const size_t next = end == std::string_view::npos ? text.size() : end + 1;
            size += next - take;
            take = next;
        } while (take < text.size() && size < max_file_size);
        fwrite(text.substr(0, take));
        current_size += take;
        text.remove_prefix(take);
    }
}

void RotatingFileSink::on_reopened() {
    // An existing file is appended to; its size counts towards the next rotation.
    current_size = size();
}

void RotatingFileSink::flush() {
    fflush();
}

std::string RotatingFileSink::description() const {
    return fmt::format("RotatingFile: path='{}', max_size={}, max_files={}", path.string(), max_file_size,
                       max_backup_files);
}

namespace {

// The backup numbers 1..max that exist beside `base`, highest first, from one
// listing of its folder. A folder that cannot be listed has none.
std::vector<uint64_t> existing_backups(const fs::path &base, uint64_t max) {
    std::vector<uint64_t> found;
    const std::string prefix = base.filename().string() + ".";
    fs::path dir = base.parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        uint64_t k = 0;
        const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
        // Only the exact text of backup k ("P.01" is not backup 1).
        if (err != std::errc() || ptr != digits.data() + digits.size() || k < 1 || k > max ||
            std::to_string(k) != digits)
            continue;
        found.push_back(k);
    }
    std::sort(found.rbegin(), found.rend());
    return found;
}

} // namespace

// Moves P to P.1 and each backup k up to k+1, the oldest (P.max) deleted.
// False when a file could not be moved or removed. Only the backups that
// exist are touched, found by one listing of the folder, so a rotation costs
// time in proportion to the backups present, not to max_backup_files.
bool RotatingFileSink::shift_backups(const fs::path &base) const {
    std::error_code ec;
    if (max_backup_files == 0)
        return !(present(base) && !fs::remove(base, ec) && ec);
    for (const uint64_t k : existing_backups(base, max_backup_files)) {
        if (k == max_backup_files)
            fs::remove(backup_path(base, k), ec);
        else
            fs::rename(backup_path(base, k), backup_path(base, k + 1), ec);
        if (ec)
            return false;
    }
    if (present(base)) {
        fs::rename(base, backup_path(base, 1), ec);
        if (ec)
            return false;
    }
    return true;
}

void RotatingFileSink::rotate() {
    const fs::path base = path;
    const bool flock_each_write = use_flock;
    BaseFileSink::close();

    // A rotation that cannot move the files keeps appending to P (counted
    // from 0, so the next attempt waits for another full file); one that
    // cannot reopen P leaves the file lost, to be retried later.
    auto reopen = [&] {
        current_size = 0;
        try {
            open(base, flock_each_write);
        } catch (const std::system_error &) {
            path = base;
            use_flock = flock_each_write;
            lose_file();
        }
    };

    try {
        if (!shift_backups(base))
            return reopen();
    } catch (const fs::filesystem_error &) {
        reopen();
        throw; // reported by the worker
    }

    try {
        start_fresh_file();
        open(base, flock_each_write);
        current_size = 0;
        const LogMessage note = LogMessage::make_now(Logger::Level::SYSTEM, "--- Log rotated successfully ---");
        const std::string line = format_logmsg(note, false);
        fwrite(line);
        fflush();
        current_size += line.size();
    } catch (const std::system_error &) {
        if (!is_open()) {
            path = base;
            use_flock = flock_each_write;
            lose_file();
        }
        current_size = 0;
    }
}

} // namespace quorvane::utils
