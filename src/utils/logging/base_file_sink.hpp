#pragma once
// File handling shared by the plain and the rotating file sink: one POSIX
// descriptor in append mode, one write(2) per run of lines, optional flock
// per write. A file that could not be (re)opened is tried again on a later
// write, at most once a second; the outage is reported once.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::utils {

class BaseFileSink {
  public:
    BaseFileSink() = default;
    virtual ~BaseFileSink();
    BaseFileSink(const BaseFileSink &) = delete;
    BaseFileSink &operator=(const BaseFileSink &) = delete;

    // Throws std::system_error ("open failed for log file") on failure.
    void open(const std::filesystem::path &p, bool use_flock);
    void close();
    // Throws std::system_error on a failed or short write; never retries.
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

    std::filesystem::path path;
    bool use_flock = false;
    int fd = -1;

  private:
    bool lost_ = false;          // the path is known but the file is not open
    bool outage_reported_ = false;
    std::chrono::steady_clock::time_point last_attempt_{};
};

} // namespace quorvane::utils
