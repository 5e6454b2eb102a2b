#pragma once
// File handling shared by the plain and the rotating file sink: one POSIX
// descriptor in append mode, one write(2) per run of lines, optional flock
// per write. A file that could not be (re)opened is tried again on a later
// write, at most once a second; the outage is reported once.
//
// A write cut short (a full disk, the file-size limit) leaves the file
// mid-line: the next write puts a newline first, so the torn line is ended
// and never glued to the next one.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane::utils {

// A failed or short write: `written` bytes of the text reached the file.
struct FileWriteError : std::system_error {
    FileWriteError(int error, std::size_t written_bytes);
    std::size_t written;
};

class BaseFileSink {
  public:
    BaseFileSink() = default;
    virtual ~BaseFileSink();
    BaseFileSink(const BaseFileSink &) = delete;
    BaseFileSink &operator=(const BaseFileSink &) = delete;

    // Throws std::system_error ("open failed for log file") on failure.
    void open(const std::filesystem::path &p, bool use_flock);
    void close();
    // Throws FileWriteError on a failed or short write, after one more try
    // for the rest of a short one (a short write then fails with the cause).
    void fwrite(std::string_view text);
    void fflush();
    uint64_t size() const;
    bool is_open() const { return fd != -1; }

  protected:
    // Closes the file but keeps its path, so that ensure_open can reopen it.
    void lose_file();
    // True when the file is open, reopening it when it was lost and the last
    // attempt is a second old. Throws std::system_error once per outage (the
    // first time it finds the file lost); later calls of the same outage
    // answer false quietly, and their lines are dropped.
    bool ensure_open();
    // Called after ensure_open reopened the file.
    virtual void on_reopened() {}
    // The file was replaced by a new, empty one: nothing of it is torn.
    void start_fresh_file() { torn_ = false; }

    std::filesystem::path path;
    bool use_flock = false;
    int fd = -1;

  private:
    bool lost_ = false;          // the path is known but the file is not open
    bool outage_reported_ = false;
    bool torn_ = false;          // our last write ended mid-line in the file at `path`
    std::chrono::steady_clock::time_point last_attempt_{};
};

} // namespace quorvane::utils
