#pragma once
// File handling shared by the plain and the rotating file sink: one POSIX
// descriptor in append mode, one write(2) per line, optional flock per line.
#include <filesystem>
#include <string>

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
    void fwrite(const std::string &line);
    void fflush();
    uint64_t size() const;
    bool is_open() const { return fd != -1; }

  protected:
    std::filesystem::path path;
    bool use_flock = false;
    int fd = -1;
};

} // namespace quorvane::utils
