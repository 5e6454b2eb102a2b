#pragma once
// A log file rotated by size into numbered backups: P.1 is the newest, P.N
// the oldest. A rotation that fails keeps appending to P; when P cannot be
// reopened, lines are dropped (the outage reported once) until a later line
// finds it can be opened again, tried at most once a second.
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
    bool takes_formatted_lines() const override { return true; }
    void write_lines(std::string_view text, std::size_t count) override;
    void flush() override;
    std::string description() const override;

  private:
    void rotate();
    // Writes and consumes `text`; on a throw, `text` holds what was not written.
    void write_lines_to_files(std::string_view &text);
    bool shift_backups(const std::filesystem::path &base) const;
    void on_reopened() override;

    uint64_t max_file_size;    // never 0
    uint64_t max_backup_files; // 0: the file is deleted at each rotation
    uint64_t current_size = 0;
};

} // namespace quorvane::utils
