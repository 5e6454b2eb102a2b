// Lifecycle module definition: validation and callback wrapping.
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "utils/module_def.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::utils {

namespace lifecycle_internal {

// Collects a module's name, dependencies and callbacks in a ModuleDef and hands them to the
// lifecycle code as one plain record. The constructor checks the name, the setters wrap each
// callback and its optional argument into a std::function, and ModuleDefAccess::take moves the
// result out. A ModuleDef that was moved from has no pimpl_, so its setters do nothing and take
// yields nullopt.
void validate_module_name(std::string_view name, const char *what) {
    if (name.empty()) throw std::invalid_argument(fmt::format("Lifecycle: {} must not be empty.", what));
    if (name.size() > kMaxModuleNameLength) {
        throw std::length_error(
            fmt::format("Lifecycle: {} exceeds maximum of {} characters.", what, kMaxModuleNameLength));
    }
}

// The definition keeps its pimpl_ after this, so a second take returns a record with an empty name
// and no callbacks; only a moved-from definition gives nullopt.
std::optional<InternalModuleDef> ModuleDefAccess::take(ModuleDef &def) {
    ModuleDefImpl *impl = def.pimpl_.get();
    if (impl == nullptr) return std::nullopt;
    InternalModuleDef rec;
    rec.name = std::move(impl->name);
    rec.dependencies = std::move(impl->dependencies);
    rec.startup = std::move(impl->startup);
    rec.shutdown = std::move(impl->shutdown);
    rec.shutdown_timeout = impl->shutdown_timeout;
    rec.is_persistent = impl->is_persistent;
    // Moved-from strings and function objects are only "valid but
    // unspecified"; make the emptied state explicit.
    impl->name.clear();
    impl->dependencies.clear();
    impl->startup = nullptr;
    impl->shutdown = nullptr;
    return rec;
}

} // namespace lifecycle_internal

namespace {

// The wrapper owns its copy of the argument; every call passes the same
// NUL-terminated buffer.
std::function<void()> wrap(LifecycleCallback fn) {
    return [fn] { fn(nullptr); };
}

std::function<void()> wrap(LifecycleCallback fn, std::string_view arg) {
    // The copy is needed because the caller's view may be gone, and need not end in NUL, by the
    // time the callback runs. An empty argument still arrives as a pointer to "", whereas the
    // overload above passes a null pointer.
    return [fn, copy = std::string(arg)] { fn(copy.c_str()); };
}

} // namespace

ModuleDef::ModuleDef(std::string_view name) {
    lifecycle_internal::validate_module_name(name, "module name");
    pimpl_ = std::make_unique<ModuleDefImpl>();
    pimpl_->name = std::string(name);
}

ModuleDef::~ModuleDef() = default;
ModuleDef::ModuleDef(ModuleDef &&other) noexcept = default;
ModuleDef &ModuleDef::operator=(ModuleDef &&other) noexcept = default;

void ModuleDef::add_dependency(std::string_view name) {
    // An empty name is dropped without an error, although the constructor refuses one. Duplicates
    // are kept as given.
    if (!pimpl_ || name.empty()) return;
    if (name.size() > kMaxModuleNameLength) {
        throw std::length_error("Lifecycle: dependency name exceeds maximum length.");
    }
    pimpl_->dependencies.emplace_back(name);
}

void ModuleDef::set_startup(LifecycleCallback fn) {
    if (!pimpl_ || fn == nullptr) return;
    pimpl_->startup = wrap(fn);
}

void ModuleDef::set_startup(LifecycleCallback fn, std::string_view arg) {
    if (!pimpl_ || fn == nullptr) return;
    if (arg.size() > MAX_CALLBACK_PARAM_STRLEN) {
        throw std::length_error("Lifecycle: startup argument length exceeds MAX_CALLBACK_PARAM_STRLEN.");
    }
    pimpl_->startup = wrap(fn, arg);
}

void ModuleDef::set_shutdown(LifecycleCallback fn, std::chrono::milliseconds timeout) {
    if (!pimpl_ || fn == nullptr) return;
    pimpl_->shutdown = wrap(fn);
    pimpl_->shutdown_timeout = timeout;
}

void ModuleDef::set_shutdown(LifecycleCallback fn, std::chrono::milliseconds timeout, std::string_view arg) {
    if (!pimpl_ || fn == nullptr) return;
    // Checked before anything is stored, so a throw leaves the earlier callback and timeout in
    // place.
    if (arg.size() > MAX_CALLBACK_PARAM_STRLEN) {
        throw std::length_error("Lifecycle: shutdown argument length exceeds MAX_CALLBACK_PARAM_STRLEN.");
    }
    pimpl_->shutdown = wrap(fn, arg);
    pimpl_->shutdown_timeout = timeout;
}

void ModuleDef::set_as_persistent(bool persistent) {
    if (!pimpl_) return;
    pimpl_->is_persistent = persistent;
}

} // namespace quorvane::utils
