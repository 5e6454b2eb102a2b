// The "quorvane::utils::Logger" lifecycle module: starts the worker, opens
// the logger for lines and routes the lifecycle manager's and the platform
// layer's own lines into it.
#include <chrono>
#include <thread>

#include "utils/lifecycle.hpp"
#include "utils/logging/lifecycle_log_bridge.hpp"
#include "utils/logging/logger_impl.hpp"
#include "utils/module_def.hpp"
#include "utils/platform/diagnostics.hpp"

namespace quorvane::utils {

void log_lifecycle_line(LifecycleLogLevel lvl, const std::string &text) {
    auto &logger = Logger::instance();
    switch (lvl) {
    case LifecycleLogLevel::Warn: logger.log_fmt<Logger::Level::WARN>("{}", text); break;
    case LifecycleLogLevel::Error: logger.log_fmt<Logger::Level::ERROR>("{}", text); break;
    default: logger.log_fmt<Logger::Level::DEBUG>("{}", text); break;
    }
}

namespace {

void log_platform_line(platform::DiagLevel lvl, std::string_view text) noexcept {
    auto &logger = Logger::instance();
    switch (lvl) {
    case platform::DiagLevel::Debug: logger.log_fmt<Logger::Level::DEBUG>("{}", text); break;
    case platform::DiagLevel::Info: logger.log_fmt<Logger::Level::INFO>("{}", text); break;
    case platform::DiagLevel::Error: logger.log_fmt<Logger::Level::ERROR>("{}", text); break;
    }
}

} // namespace

void do_logger_startup(const char * /*arg*/) {
    Logger::Impl::get().start_worker();
    g_logger_state.store(Running, std::memory_order_release);
    LifecycleManager::instance().set_lifecycle_log_sink(&log_lifecycle_line);
    platform::set_diagnostic_sink(&log_platform_line);
}

void do_logger_shutdown(const char * /*arg*/) {
    LifecycleManager::instance().clear_lifecycle_log_sink();
    platform::set_diagnostic_sink(nullptr);
    uint8_t expected = Running;
    if (!g_logger_state.compare_exchange_strong(expected, ShuttingDown, std::memory_order_acq_rel))
        return;
    Logger::instance().shutdown();
    // Only waits when shutdown() returned without joining the worker (a
    // direct Logger::shutdown() had already requested the end).
    for (int i = 0; i < 50 && logger_state() != Stopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    g_logger_state.store(Stopped, std::memory_order_release);
}

ModuleDef Logger::GetLifecycleModule() {
    ModuleDef def("quorvane::utils::Logger");
    def.set_startup(&do_logger_startup);
    def.set_shutdown(&do_logger_shutdown, std::chrono::milliseconds(5000));
    return def;
}

} // namespace quorvane::utils
