#pragma once
// One append-only log file.
#include <string>

#include "utils/logging/base_file_sink.hpp"
#include "utils/logging/sink.hpp"

namespace quorvane::utils {

class FileSink final : public Sink, public BaseFileSink {
  public:
    // Throws std::runtime_error "Failed to open log file '...': ..." on failure.
    FileSink(const std::string &file_path, bool use_flock);
    ~FileSink() override;

    void write(const LogMessage &msg, bool sync) override;
    bool takes_formatted_lines() const override { return true; }
    void write_lines(std::string_view text, std::size_t count) override;
    void flush() override;
    std::string description() const override;
};

} // namespace quorvane::utils
