// Every lifecycle module that the process foundation defines, checked as one
// table: name, dependencies, callbacks, shut-down limit and persistence.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/crypto_utils.hpp"
#include "utils/interactive_signal_handler.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::utils {
namespace {

using namespace std::chrono_literals;

// Runs one set of checks over the module definitions that the logger, crypto and signal-handler
// code hand to the lifecycle. A table row pairs a factory with the values expected from it; the
// test calls the factory, looks into the definition through the internal accessor and compares
// field by field. Nothing is registered or started here, so callbacks are tested for presence and
// not run.
struct FactoryCase {
    const char *label;
    std::function<ModuleDef()> make;
    std::string name;
    std::vector<std::string> dependencies;
    bool startup;
    bool shutdown;
    std::chrono::milliseconds shutdown_timeout;
    bool persistent;
};

// As a function-local static the handler is built on the first call and shared by later ones, so
// both definitions made in one test refer to the same object.
ModuleDef signal_handler_module() {
    // The module refers to its handler, which must outlive it.
    static InteractiveSignalHandler handler({"qvr-factory-test", 5, false, true}, nullptr);
    return handler.make_lifecycle_module();
}

class ModuleFactories : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(ModuleFactories, DefinitionIsWhatTheLifecycleReliesOn) {
    const FactoryCase &tc = GetParam();
    ModuleDef def = tc.make();
    const ModuleDefImpl *impl = lifecycle_internal::ModuleDefAccess::impl(def);
    // Stop here on null, since the checks below dereference the pointer.
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->name, tc.name);
    EXPECT_EQ(impl->dependencies, tc.dependencies);
    EXPECT_EQ(static_cast<bool>(impl->startup), tc.startup);
    EXPECT_EQ(static_cast<bool>(impl->shutdown), tc.shutdown);
    // Rows without a shutdown callback give 0ms only to fill the field; the limit is compared only
    // where there is a callback to limit.
    if (tc.shutdown) {
        EXPECT_EQ(impl->shutdown_timeout, tc.shutdown_timeout);
    }
    EXPECT_EQ(impl->is_persistent, tc.persistent);
    // Each call builds a fresh definition.
    ModuleDef again = tc.make();
    // def is still alive here, so equal addresses could only mean a shared definition, not memory
    // reused after a release.
    EXPECT_NE(lifecycle_internal::ModuleDefAccess::impl(again), impl);
}

INSTANTIATE_TEST_SUITE_P(
    Every, ModuleFactories,
    ::testing::Values(
        FactoryCase{"Logger", [] { return Logger::GetLifecycleModule(); }, "quorvane::utils::Logger", {}, true, true,
                    5000ms, false},
        FactoryCase{"StartupLogFilePlain",
                    [] { return Logger::GetStartupLogFileSinkModule("/tmp/x.log", std::nullopt); },
                    "StartupLogFileSink",
                    {"quorvane::utils::Logger"},
                    true,
                    false,
                    0ms,
                    false},
        FactoryCase{"StartupLogFileRotating",
                    [] { return Logger::GetStartupLogFileSinkModule("/tmp/x.log", Logger::RotatingLogConfig{100, 3}); },
                    "StartupLogFileSink",
                    {"quorvane::utils::Logger"},
                    true,
                    false,
                    0ms,
                    false},
        FactoryCase{"CryptoUtils", [] { return crypto::GetLifecycleModule(); }, "CryptoUtils", {}, true, true, 1000ms,
                    false},
        FactoryCase{"SignalHandler", signal_handler_module, "SignalHandler", {}, false, true, 7000ms, true}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::utils
