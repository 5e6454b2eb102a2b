#pragma once
// The lifecycle module "quorvane::hub::DataExchangeHub": starts libsodium,
// makes sure the process-wide ZeroMQ context exists, owns the process-wide
// messenger (Messenger::get_instance) and raises the flag the shared-memory
// data block factories require.
#include "utils/export.hpp"

namespace quorvane::utils {
class ModuleDef;
}

namespace quorvane::hub {

// Depends on "CryptoUtils" and "quorvane::utils::Logger"; persistent; 5000 ms
// shut-down, which destroys the messenger before terminating the context.
QUORVANE_API utils::ModuleDef GetLifecycleModule();

// True from the end of a successful hub start-up to the start of its shut-down.
QUORVANE_API bool lifecycle_initialized();

} // namespace quorvane::hub
