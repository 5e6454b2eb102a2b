#pragma once
// The --log-file path, checked before the logger opens it: never one of the
// role's own files (producer.json, its script package, its key vault), which
// the log would append to, and never a FIFO or socket, whose open waits for a
// reader and whose writes a reader can stall.
#include <optional>
#include <string>

#include "producer_config.hpp"

namespace quorvane::producer {

// Why `log_file` cannot be the role's log, in one line that shows the path
// escaped; nullopt when it can. `config_path` is the role's producer.json.
// Opens nothing and writes nothing.
std::optional<std::string> log_file_refusal(const std::string &log_file, const std::string &config_path,
                                            const ProducerConfig &config);

} // namespace quorvane::producer
