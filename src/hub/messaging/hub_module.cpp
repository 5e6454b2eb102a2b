#include "hub/hub_module.hpp"

#include <atomic>

#include <sodium.h>

#include "hub/datablock/hub_ready.hpp"
#include "hub/messenger.hpp"
#include "hub/zmq_context.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::hub {

namespace {

using utils::Logger;

// Written only by the module callbacks; read from any thread.
std::atomic<Messenger *> g_messenger_instance{nullptr};

void do_hub_startup(const char *) {
    if (sodium_init() < 0) {
        Logger::instance().log_fmt<Logger::Level::SYSTEM>("Data Exchange Hub: Failed to initialize libsodium!");
        return;
    }
    zmq_context_startup();
    g_messenger_instance.store(new Messenger());
    detail::set_hub_ready(true);
    Logger::instance().log_fmt<Logger::Level::INFO>("Data Exchange Hub: Module initialized and ready.");
}

void do_hub_shutdown(const char *) {
    detail::set_hub_ready(false);
    // The messenger's sockets must be closed before the context terminates;
    // its destructor stops the worker ahead of anything queued.
    delete g_messenger_instance.exchange(nullptr);
    zmq_context_shutdown();
    Logger::instance().log_fmt<Logger::Level::INFO>("Data Exchange Hub: Module shut down.");
}

} // namespace

Messenger *Messenger::get_instance() { return g_messenger_instance.load(); }

bool lifecycle_initialized() { return detail::hub_ready(); }

utils::ModuleDef GetLifecycleModule() {
    utils::ModuleDef def("quorvane::hub::DataExchangeHub");
    def.add_dependency("CryptoUtils");
    def.add_dependency("quorvane::utils::Logger");
    def.set_startup(&do_hub_startup);
    def.set_shutdown(&do_hub_shutdown, std::chrono::milliseconds(5000));
    def.set_as_persistent(true);
    return def;
}

} // namespace quorvane::hub
