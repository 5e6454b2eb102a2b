#pragma once
// Writes every line to standard error (never standard output).
#include "utils/logging/sink.hpp"

namespace quorvane::utils {

class ConsoleSink final : public Sink {
  public:
    void write(const LogMessage &msg, bool sync) override;
    void flush() override;
    std::string description() const override { return "Console"; }
};

} // namespace quorvane::utils
