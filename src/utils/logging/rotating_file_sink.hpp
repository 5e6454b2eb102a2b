#pragma once
// A log file rotated by size into numbered backups: P.1 is the newest, P.N
// the oldest. A rotation that fails keeps appending to P (or, when P cannot
// be reopened, drops every later line until the logger replaces the sink).
#include <cstdint>
#include <filesystem>

#include "utils/logging/base_file_sink.hpp"
#include "utils/logging/sink.hpp"

namespace quorvane::utils {

class RotatingFileSink final : public Sink, public BaseFileSink {
  public:
    // Throws std::runtime_error "Failed to open rotating log file '...': ...".
    RotatingFileSink(const std::filesystem::path &file_path, std::size_t max_file_size, std::size_t max_backup_files,
                     bool use_flock);
    ~RotatingFileSink() override;

    void write(const LogMessage &msg, bool sync) override;
    void flush() override;
    std::string description() const override;

  private:
    void rotate();

    uint64_t max_file_size;    // never 0
    uint64_t max_backup_files; // 0: the file is deleted at each rotation
    uint64_t current_size = 0;
};

} // namespace quorvane::utils
