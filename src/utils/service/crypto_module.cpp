// The "CryptoUtils" lifecycle module over the platform's libsodium wrapper.
#include <chrono>
#include <cstdlib>

#include "utils/crypto_utils.hpp"
#include "utils/module_def.hpp"
#include "utils/platform/crypto_internal.hpp"
#include "utils/platform/diagnostics.hpp"

namespace quorvane::crypto {

namespace {

using platform::DiagLevel;
using platform::diagnose;

// Returns only once libsodium is ready. A failure ends the process instead of throwing, so whoever
// runs this callback gets no failed state to handle.
void crypto_startup(const char *) {
    diagnose(DiagLevel::Debug, "[CryptoUtils] Module starting up...");
    if (!detail::ensure_sodium()) {
        // Both messages must go out before the abort, since nothing after it runs, neither
        // destructors nor atexit handlers.
        detail::log_init_failure();
        diagnose(DiagLevel::Error, "[CryptoUtils] FATAL: Failed to initialize libsodium!");
        std::abort();
    }
    diagnose(DiagLevel::Info, "[CryptoUtils] Module initialized successfully");
}

// Releases nothing: the functions keep working after the module stopped.
void crypto_shutdown(const char *) {
    diagnose(DiagLevel::Debug, "[CryptoUtils] Module shutting down...");
    diagnose(DiagLevel::Info, "[CryptoUtils] Module shutdown complete");
}

} // namespace

// Only describes the module: neither callback runs here, and no dependency is declared.
utils::ModuleDef GetLifecycleModule() {
    utils::ModuleDef def("CryptoUtils");
    def.set_startup(crypto_startup);
    // The callback just emits two diagnostics, so the 1000 ms limit covers little more than the
    // time spent writing them.
    def.set_shutdown(crypto_shutdown, std::chrono::milliseconds{1000});
    return def;
}

} // namespace quorvane::crypto
