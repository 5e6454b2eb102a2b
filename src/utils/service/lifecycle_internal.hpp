#pragma once
// Internal records shared by the module definition and the lifecycle manager:
// the definition's data, the manager's registration record and the timed
// shut-down used by finalize and by the unload thread.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/module_def.hpp"

namespace quorvane::utils {

struct ModuleDefImpl {
    std::string name;
    std::vector<std::string> dependencies;
    std::function<void()> startup;
    std::function<void()> shutdown;
    std::chrono::milliseconds shutdown_timeout{0};
    bool is_persistent = false;
};

namespace lifecycle_internal {

// The manager's record of a registered definition: the same six fields.
struct InternalModuleDef {
    std::string name;
    std::vector<std::string> dependencies;
    std::function<void()> startup;
    std::function<void()> shutdown;
    std::chrono::milliseconds shutdown_timeout{0};
    bool is_persistent = false;
};

struct ModuleDefAccess {
    // Null for an empty (moved-from) definition.
    static ModuleDefImpl *impl(ModuleDef &def) { return def.pimpl_.get(); }
    static const ModuleDefImpl *impl(const ModuleDef &def) { return def.pimpl_.get(); }

    // Moves name, dependencies and callbacks out (leaving the definition with
    // an empty name, no dependencies and no callbacks) and copies the time
    // limit and persistence. Empty definition: nullopt.
    static std::optional<InternalModuleDef> take(ModuleDef &def);
};

struct ShutdownOutcome {
    bool success = false;
    bool timed_out = false;
    std::string error;
};

// Runs `callback` on a fresh thread and waits at most `limit` for it. An
// overrunning callback is abandoned: its thread is detached and owns its own
// copy of the callback and a share of the waiting state, so it may outlive the
// caller (and run on during process exit). limit <= 0: no waiting at all.
ShutdownOutcome timedShutdown(const std::function<void()> &callback, std::chrono::milliseconds limit);

} // namespace lifecycle_internal
} // namespace quorvane::utils
