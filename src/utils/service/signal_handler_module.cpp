// The persistent "SignalHandler" lifecycle module of an
// InteractiveSignalHandler: its shut-down uninstalls the handler.
#include <chrono>

#include "utils/interactive_signal_handler.hpp"
#include "utils/module_def.hpp"
#include "utils/platform/signal_handler_internal.hpp"

namespace quorvane {

namespace {

void signal_handler_lifecycle_cleanup(const char * /*arg*/) {
    if (InteractiveSignalHandler *h = detail::signal_handler_lifecycle_instance().load()) h->uninstall();
}

} // namespace

utils::ModuleDef InteractiveSignalHandler::make_lifecycle_module() {
    utils::ModuleDef def("SignalHandler");
    def.set_shutdown(&signal_handler_lifecycle_cleanup, std::chrono::milliseconds(7000));
    def.set_as_persistent(true);
    detail::signal_handler_lifecycle_instance().store(this);
    return def;
}

} // namespace quorvane
