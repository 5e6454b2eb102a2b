#pragma once
// The handler that the "SignalHandler" lifecycle module (one layer up) will
// uninstall at shut-down. Set by make_lifecycle_module, cleared by that
// handler's destructor, so the module never reaches a destroyed handler.
#include <atomic>

namespace quorvane {

class InteractiveSignalHandler;

namespace detail {
std::atomic<InteractiveSignalHandler *> &signal_handler_lifecycle_instance();
} // namespace detail

} // namespace quorvane
