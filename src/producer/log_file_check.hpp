#pragma once
// The --log-file path, checked before the logger opens it and again on the
// descriptor the logger opened: never one of the role's own files
// (producer.json, any file of its script package, its key vault) nor the
// hub's (hub.json, hub.vault, hub.pubkey), by path or by device and inode (a
// hard or symbolic link to one), which the log would append to; and never a
// FIFO or socket, whose open waits for a reader and whose writes a reader
// can stall.
#include <optional>
#include <string>

#include "producer_config.hpp"
#include "utils/log_file_guard.hpp"

namespace quorvane::producer {

// Why `log_file` cannot be the role's log, in one line that shows the path
// escaped; nullopt when it can. `config_path` is the role's producer.json.
// Opens nothing and writes nothing.
std::optional<std::string> log_file_refusal(const std::string &log_file, const std::string &config_path,
                                            const ProducerConfig &config);

// The same judgement of the file a descriptor names, for the logger to make
// on what it opened: the path may have been pointed elsewhere since.
utils::LogFileGuard log_file_guard(const std::string &log_file, const std::string &config_path,
                                   const ProducerConfig &config);

} // namespace quorvane::producer
