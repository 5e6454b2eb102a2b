#pragma once
// The process-wide registry of lifecycle modules and the scoped guard through
// which a program starts its static modules and stops them again.
//
// Static modules: registered before initialize(), started by it in dependency
// order on the calling thread, stopped by finalize() in reverse order, each
// shut-down on its own thread under its time limit. Dynamic modules: registered
// after initialize(), loaded on the caller's thread, unloaded by a dedicated
// unload thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "utils/export.hpp"
#include "utils/module_def.hpp"

namespace quorvane::utils {

// Level of a lifecycle log line; travels to the sink as an int. The manager
// itself emits Warn and Error only.
enum class LifecycleLogLevel : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
};

// Public state of a dynamic module. Unknown: not a registered dynamic module
// (never registered, static, bad name, or unloaded successfully and forgotten).
enum class DynModuleState : int32_t {
    Unknown = 0,
    Unloaded = 1,
    Loading = 2,
    Loaded = 3,
    Unloading = 4,
    ShutdownTimedOut = 5,
    ShutdownFailed = 6,
};

// Receives the manager's log lines (unload failures, refused unloads). Called
// from any thread. Error lines and the refused-unload Warn line are passed
// with none of the manager's locks held, so the sink may call back into the
// manager: such a call is served, or refused with a Warn line where it would
// wait for itself (a wait_for_unload from the unload thread for a request
// still queued, any call from a start-up callback on the loading thread).
// A line logged by such a call from inside the sink goes to stderr, not to the
// sink again.
using LifecycleLogSink = std::function<void(LifecycleLogLevel, const std::string &)>;

class LifecycleManagerImpl;

class QUORVANE_API LifecycleManager {
public:
    // The process's manager. It is created on first use and deliberately never
    // destroyed (see lifecycle_manager.cpp).
    static LifecycleManager &instance();

    LifecycleManager(const LifecycleManager &) = delete;
    LifecycleManager &operator=(const LifecycleManager &) = delete;

    // Static modules. register_module after initialize() has begun panics.
    void register_module(ModuleDef &&def);
    // Builds the graph and runs every start-up callback on the calling thread;
    // a bad graph or a throwing start-up prints a status report and aborts.
    // Only the first call does anything.
    void initialize(std::source_location loc = std::source_location::current());
    // Stops loaded dynamic modules, then static modules in reverse start order.
    // Does nothing before initialize() or when called again.
    void finalize(std::source_location loc = std::source_location::current());
    bool is_initialized() const;
    bool is_finalized() const;

    // An empty function object removes the sink.
    void set_lifecycle_log_sink(LifecycleLogSink sink);
    void clear_lifecycle_log_sink();

    // Dynamic modules. Calls from a start-up callback running on the thread
    // that loads modules are refused (false / Unknown) with a Warn line.
    // A module never stops while a started or still-stopping module depends
    // on it; dependencies are read from the graph as it is at that moment.
    bool register_dynamic_module(ModuleDef &&def);
    bool load_module(std::string_view name, std::source_location loc = std::source_location::current());
    bool unload_module(std::string_view name, std::source_location loc = std::source_location::current());
    // Waits until the unload requested under `name` has been carried out.
    // timeout 0: no limit; on expiry the result is Unloading.
    DynModuleState wait_for_unload(std::string_view name,
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds{0});
    DynModuleState dynamic_module_state(std::string_view name);

private:
    LifecycleManager();
    ~LifecycleManager();
    std::unique_ptr<LifecycleManagerImpl> pimpl_;
};

// Scoped owner of the static lifecycle: the first guard of the process
// registers its modules and initializes; its destruction finalizes. Any later
// guard prints a stack trace and does nothing.
class QUORVANE_API LifecycleGuard {
public:
    explicit LifecycleGuard(std::vector<ModuleDef> &&modules,
                            std::source_location loc = std::source_location::current());
    ~LifecycleGuard();

    LifecycleGuard(const LifecycleGuard &) = delete;
    LifecycleGuard &operator=(const LifecycleGuard &) = delete;

    // Set once by the first guard of the process; never cleared.
    static std::atomic<bool> &owner_flag();

private:
    void init_owner_if_first(std::vector<ModuleDef> &&modules);

    std::source_location location_;
    bool owner_ = false;
};

} // namespace quorvane::utils
