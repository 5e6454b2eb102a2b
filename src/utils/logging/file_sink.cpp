#include "utils/logging/file_sink.hpp"

#include <stdexcept>
#include <system_error>

namespace quorvane::utils {

FileSink::FileSink(const std::string &file_path, bool flock_each_write) {
    try {
        open(file_path, flock_each_write);
    } catch (const std::system_error &e) {
        throw std::runtime_error(fmt::format("Failed to open log file '{}': {}", file_path, e.what()));
    }
}

FileSink::~FileSink() {
    close();
}

void FileSink::write(const LogMessage &msg, bool sync) {
    if (ensure_open())
        fwrite(format_logmsg(msg, sync));
}

void FileSink::write_lines(std::string_view text, std::size_t /*count*/) {
    if (ensure_open())
        fwrite(text);
}

void FileSink::flush() {
    fflush();
}

std::string FileSink::description() const {
    return "File: " + path.string();
}

} // namespace quorvane::utils
