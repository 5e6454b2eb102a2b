#pragma once
// Description of one lifecycle module: its name, the modules it needs started
// first, its start-up and shut-down callbacks and the shut-down time limit.
// Pure data: building a definition starts nothing. Built and registered by one
// thread; registering it moves its contents into the lifecycle manager.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "utils/export.hpp"

namespace quorvane::utils {

// Longest accepted module or dependency name, in bytes.
inline constexpr std::size_t kMaxModuleNameLength = 256;
// Longest accepted callback argument, in bytes.
inline constexpr std::size_t MAX_CALLBACK_PARAM_STRLEN = 1024;

// Start-up and shut-down work: called with the definition's stored argument,
// or with a null pointer when the callback was set without one.
using LifecycleCallback = void (*)(const char *);

struct ModuleDefImpl;

namespace lifecycle_internal {

// The one name check of the lifecycle code. Empty: std::invalid_argument;
// longer than kMaxModuleNameLength bytes: std::length_error. `what` names the
// checked value in the message ("module name", "load_module name", ...).
QUORVANE_API void validate_module_name(std::string_view name, const char *what);

struct ModuleDefAccess; // lets the manager take the contents out

} // namespace lifecycle_internal

// Move-only handle to the definition's data. A moved-from definition is empty:
// every setter on it does nothing. Setters check everything before changing
// anything, so a setter that throws leaves the definition as it was.
class QUORVANE_API ModuleDef {
public:
    explicit ModuleDef(std::string_view name);
    ~ModuleDef();

    ModuleDef(ModuleDef &&other) noexcept;
    ModuleDef &operator=(ModuleDef &&other) noexcept;
    ModuleDef(const ModuleDef &) = delete;
    ModuleDef &operator=(const ModuleDef &) = delete;

    // Appends a dependency; empty names are ignored, over-long ones throw
    // std::length_error. Repeats and the module's own name are kept as given.
    void add_dependency(std::string_view name);

    // A null fn is ignored (the earlier callback stays).
    void set_startup(LifecycleCallback fn);
    void set_startup(LifecycleCallback fn, std::string_view arg);

    // A null fn is ignored, and so is the time limit given with it.
    void set_shutdown(LifecycleCallback fn, std::chrono::milliseconds timeout);
    void set_shutdown(LifecycleCallback fn, std::chrono::milliseconds timeout, std::string_view arg);

    // A persistent dynamic module is not unloaded on request; only finalize
    // stops it.
    void set_as_persistent(bool persistent);

private:
    friend struct lifecycle_internal::ModuleDefAccess;
    std::unique_ptr<ModuleDefImpl> pimpl_;
};

} // namespace quorvane::utils
