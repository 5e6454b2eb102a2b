#pragma once
// The lifecycle modules of a role program and the signal handler's module.
#include <string>
#include <vector>

#include "utils/interactive_signal_handler.hpp"
#include "utils/module_def.hpp"

namespace quorvane::scripting {

// Logger, FileLock, CryptoUtils, JsonConfig, ZMQContext, DataExchangeHub and,
// with a log file, StartupLogFileSink, on which ZMQContext and
// DataExchangeHub then depend so that their start-up lines reach the file.
// The list order is the registration order; the start order follows the
// dependencies.
std::vector<utils::ModuleDef> role_lifecycle_modules(const std::string &log_file);

// Makes the handler the dynamic module "SignalHandler" and loads it, so the
// lifecycle's finalize uninstalls it. Failures are silent: the handler's own
// destructor uninstalls it then.
void register_signal_handler_lifecycle(InteractiveSignalHandler &handler, const char *role_tag);

} // namespace quorvane::scripting
