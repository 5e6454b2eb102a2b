#pragma once
// The lifecycle log sink that the Logger module installs: Warn (3) becomes a
// WARN line, Error (4) an ERROR line, every other value a DEBUG line.
#include <string>

#include "utils/lifecycle.hpp"

namespace quorvane::utils {

void log_lifecycle_line(LifecycleLogLevel lvl, const std::string &text);

} // namespace quorvane::utils
