/*
 * Joins the Sink interface to BaseFileSink's file handling, reopening a lost file before each
 * write.
 */
#include "utils/logging/file_sink.hpp"

#include <algorithm>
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

// While the file stays lost, the line is dropped; the first failure of an outage throws from
// ensure_open.
void FileSink::write(const LogMessage &msg, bool sync) {
    if (ensure_open())
        fwrite(format_logmsg(msg, sync));
}

void FileSink::write_lines(std::string_view text, std::size_t /*count*/) {
    if (!ensure_open())
        return;
    try {
        fwrite(text);
    } catch (const FileWriteError &e) {
        // The lines before the cut are in the file; a torn one is lost.
        const std::string_view rest = text.substr(e.written);
        // Each newline not written is a lost line: "a\nb\nc\n" cut after 3 bytes leaves "\nc\n",
        // so 2 are lost, the torn "b" included.
        throw LinesLostError(e.what(), static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')));
    }
}

void FileSink::flush() {
    fflush();
}

std::string FileSink::description() const {
    return "File: " + path.string();
}

} // namespace quorvane::utils
