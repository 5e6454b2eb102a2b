// The "SignalHandler" lifecycle module: its definition, and the handler run
// as a persistent dynamic module beside the Logger module, whose log file
// receives the handler's INFO lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "signal_child.hpp"
#include "signal_child_checks.hpp"
#include "utils/interactive_signal_handler.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using utils::lifecycle_internal::ModuleDefAccess;

constexpr const char *kProgram = "qvr-signal-test";

void own_handler(int) {}

// The definition's fields are checked with every other module factory in the
// lifecycle tests; here, what its shut-down does.
TEST(SignalHandlerModule, ShutdownUninstalls) {
    const ChildResult r = run_in_child([] {
        signal(SIGINT, own_handler);
        InteractiveSignalHandler handler({kProgram, 5, false, true}, nullptr);
        handler.install();

        utils::ModuleDef def = handler.make_lifecycle_module();
        const utils::ModuleDefImpl *impl = ModuleDefAccess::impl(def);
        CHILD_CHECK(impl != nullptr && impl->shutdown);

        impl->shutdown();
        CHILD_CHECK(!handler.is_installed());
        CHILD_CHECK(current_handler(SIGINT) == own_handler);
        impl->shutdown(); // already uninstalled: nothing happens
        CHILD_CHECK(!handler.is_installed());

        // A destroyed handler is forgotten; its module's shutdown does nothing.
        utils::ModuleDef orphan = [] {
            InteractiveSignalHandler gone({kProgram, 5, false, true}, nullptr);
            return gone.make_lifecycle_module();
        }();
        handler.install();
        ModuleDefAccess::impl(orphan)->shutdown();
        CHILD_CHECK(handler.is_installed());
        handler.uninstall();
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// What the producer program does: handler first, static modules started,
// then the handler's module registered and loaded as a dynamic module.
int lifecycle_child(const std::string &log_path) {
    signal(SIGINT, own_handler);
    std::atomic<bool> flag{false};
    InteractiveSignalHandler handler({kProgram, 5, false, false}, &flag);
    handler.install();
    handler.set_status_callback([] { return std::string("  running"); });
    {
        std::vector<utils::ModuleDef> modules;
        modules.push_back(utils::Logger::GetLifecycleModule());
        utils::LifecycleGuard guard(std::move(modules));
        CHILD_CHECK(utils::Logger::instance().set_logfile(log_path));

        auto &lm = utils::LifecycleManager::instance();
        CHILD_CHECK(lm.register_dynamic_module(handler.make_lifecycle_module()));
        CHILD_CHECK(lm.load_module("SignalHandler"));
        CHILD_CHECK(lm.dynamic_module_state("SignalHandler") == utils::DynModuleState::Loaded);
        // Persistent: the request is accepted and the module stays.
        CHILD_CHECK(lm.unload_module("SignalHandler"));
        CHILD_CHECK(lm.dynamic_module_state("SignalHandler") == utils::DynModuleState::Loaded);
        CHILD_CHECK(handler.is_installed());

        std::printf("READY\n");
        std::fflush(stdout);
        const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
        while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        utils::Logger::instance().flush();

        // finalize runs the module's shutdown, which uninstalls the handler.
        lm.finalize();
        CHILD_CHECK(!handler.is_installed());
        CHILD_CHECK(current_handler(SIGINT) == own_handler);
    }
    std::printf("FLAG=%d\n", flag.load() ? 1 : 0);
    return 0;
}

TEST(SignalHandlerModule, DynamicModuleOnTerminalLogsResumeAndConfirmation) {
    TempDir dir;
    const std::string log_path = (dir / "signals.log").string();
    ConsoleChild c = ConsoleChild::on_pty([&log_path] { return lifecycle_child(log_path); });
    ASSERT_TRUE(c.expect("READY\n")) << c.output();
    ASSERT_TRUE(c.signal_until(SIGINT, "Shut down? (y/[n], 5s timeout) ")) << c.output();
    c.send("n\n");
    ASSERT_TRUE(c.expect("Resuming operation.\n")) << c.output();
    // A delivery that lands while the watcher is still resuming is forgotten:
    // signal until the prompt shows again.
    ASSERT_TRUE(c.signal_until(SIGINT, "  running\n\nShut down? (y/[n], 5s timeout) ", 10s, 1s)) << c.output();
    c.send("y\n");
    ASSERT_TRUE(c.expect("Shutdown confirmed.\n")) << c.output();
    const ChildResult r = c.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;

    const std::string log = read_file(log_path);
    EXPECT_NE(log.find("qvr-signal-test: Ctrl-C prompt \u2014 user chose to resume."), std::string::npos) << log;
    EXPECT_NE(log.find("qvr-signal-test: Shutdown confirmed."), std::string::npos) << log;
}

TEST(SignalHandlerModule, DynamicModuleWithoutTerminalLogsTheOutcomeOnce) {
    TempDir dir;
    const std::string log_path = (dir / "signals.log").string();
    ConsoleChild c = ConsoleChild::with_pipes([&log_path] { return lifecycle_child(log_path); });
    ASSERT_TRUE(c.expect("READY\n")) << c.output();
    ASSERT_TRUE(c.signal_until(SIGTERM, "signal received, shutting down.\n")) << c.output();
    const ChildResult r = c.finish();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("qvr-signal-test: signal received, shutting down.\nFLAG=1\n"), std::string::npos)
        << r.output;

    const std::string log = read_file(log_path);
    EXPECT_NE(log.find("qvr-signal-test: signal received, shutting down."), std::string::npos) << log;
    EXPECT_EQ(log.find("qvr-signal-test: qvr-signal-test:"), std::string::npos) << log;
}

} // namespace
} // namespace quorvane::test
