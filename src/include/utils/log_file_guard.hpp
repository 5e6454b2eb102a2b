#pragma once
// A check of every file the log file sinks open, made on the opened
// descriptor before anything is written to it: a path that names an allowed
// file when checked can name another one (a flipped symbolic link) when
// opened, so only what was opened can be judged.
#include <functional>
#include <optional>
#include <string>

#include "utils/export.hpp"

namespace quorvane::utils {

// Receives the descriptor just opened; returns why the file must not be a
// log (the open then fails with that text and nothing is written), or
// nullopt. Must not close or write the descriptor.
using LogFileGuard = std::function<std::optional<std::string>(int fd)>;

// Set before the logger starts: the sinks read it from the logger's thread.
QUORVANE_API void set_log_file_guard(LogFileGuard guard);

} // namespace quorvane::utils
