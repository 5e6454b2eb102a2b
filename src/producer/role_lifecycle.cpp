/*
 * Builds the module definitions a role program starts from and attaches its signal handler as a
 * module loaded at run time. Dependencies are set on the definitions before these are moved into
 * the list.
 */
#include "role_lifecycle.hpp"

#include <optional>

#include "hub/hub_module.hpp"
#include "hub/zmq_context.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/file_lock.hpp"
#include "utils/json_config.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"

namespace quorvane::scripting {

std::vector<utils::ModuleDef> role_lifecycle_modules(const std::string &log_file) {
    constexpr const char *kFileSink = "StartupLogFileSink";
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    modules.push_back(utils::FileLock::GetLifecycleModule());
    modules.push_back(crypto::GetLifecycleModule());
    modules.push_back(utils::JsonConfig::GetLifecycleModule());
    utils::ModuleDef zmq_context = hub::GetZMQContextModule();
    utils::ModuleDef data_hub = hub::GetLifecycleModule();
    // The same log_file test guards the sink's own entry below: a dependency without that entry
    // would name a module the list does not hold.
    if (!log_file.empty()) {
        zmq_context.add_dependency(kFileSink);
        data_hub.add_dependency(kFileSink);
    }
    modules.push_back(std::move(zmq_context));
    modules.push_back(std::move(data_hub));
    if (!log_file.empty()) modules.push_back(utils::Logger::GetStartupLogFileSinkModule(log_file, std::nullopt));
    return modules;
}

void register_signal_handler_lifecycle(InteractiveSignalHandler &handler, const char * /*role_tag*/) {
    utils::LifecycleManager &manager = utils::LifecycleManager::instance();
    // Loading goes by name and is tried only after registration has succeeded.
    if (manager.register_dynamic_module(handler.make_lifecycle_module())) manager.load_module("SignalHandler");
}

} // namespace quorvane::scripting
