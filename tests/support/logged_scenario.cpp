/*
 * Runs a test scenario in a forked child with its own set of lifecycle modules and a temporary log
 * file. The running and the spawning entry both use scenario_main as the child's body; it starts
 * the modules, runs the scenario, lets the guard go and turns gtest failures into the exit code.
 * Failures recorded in the child reach the parent only through that code and the output.
 */
#include "support/test_timing.hpp"
#include "support/logged_scenario.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/hub_module.hpp"
#include "hub/zmq_context.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/file_lock.hpp"
#include "utils/json_config.hpp"
#include "utils/lifecycle.hpp"
#include "utils/module_def.hpp"

namespace quorvane::test {

// Moves on by one character after each match, so "aa" is found three times in "aaaa".
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::string ScenarioLog::text() const {
    utils::Logger::instance().flush();
    return read_file(path_);
}

bool ScenarioLog::wait_for(const std::string &needle, std::chrono::milliseconds timeout,
                           const std::function<void()> &poke) const {
    // Scales the time-out here, once; callers pass it unscaled.
    return wait_for(needle, std::chrono::steady_clock::now() + scaled(timeout), poke);
}

bool ScenarioLog::wait_for(const std::string &needle, std::chrono::steady_clock::time_point end,
                           const std::function<void()> &poke) const {
    while (std::chrono::steady_clock::now() < end) {
        if (has(needle)) return true;
        if (poke) poke();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look, for a line that came during the final sleep or when `end` had already passed
    // on entry.
    return has(needle);
}

size_t ScenarioLog::retries_or_late(const std::string &retry_line, size_t n, std::chrono::milliseconds bound) const {
    // Two retries and one late answer make 3. The result of the wait is dropped and the lines are
    // counted anew, so the caller gets the real number, which may be below or above `n`.
    const auto seen = [&] { return count(retry_line) + count("Messenger: late '"); };
    eventually([&] { return seen() >= n; }, bound);
    return seen();
}

int scenario_main(const Scenario &scenario, const ScenarioSetup &setup) {
    // Set before any module starts, since the library reads it once per process; the final 0 keeps
    // a value that is already there.
    if (setup.library_waits_scaled) ::setenv("QUORVANE_WAIT_SCALE", std::to_string(time_scale()).c_str(), 0);
    TempDir dir;
    const auto log_path = dir / "scenario.log";
    const ScenarioLog log(log_path);
    {
        std::vector<utils::ModuleDef> modules;
        modules.push_back(utils::Logger::GetLifecycleModule());
        if (setup.zmq_context) modules.push_back(hub::GetZMQContextModule());
        if (setup.hub) {
            modules.push_back(crypto::GetLifecycleModule());
            modules.push_back(hub::GetLifecycleModule());
        }
        if (setup.file_config) {
            modules.push_back(utils::FileLock::GetLifecycleModule());
            modules.push_back(utils::JsonConfig::GetLifecycleModule());
        }
        utils::LifecycleGuard guard(std::move(modules));
        utils::Logger::instance().set_logfile(log_path.string());
        utils::Logger::instance().set_level(setup.level);
        scenario(log);
    }
    if (setup.after_guard) setup.after_guard();
    // Taken after after_guard, so that a failed check in there also makes the child exit 1.
    const bool failed = ::testing::Test::HasFailure();
    if (setup.echo_log == LogEcho::Always || (setup.echo_log == LogEcho::OnFailure && failed)) {
        std::fputs(read_file(log_path).c_str(), stdout);
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}

std::string run_logged_scenario(const Scenario &scenario, const ScenarioSetup &setup) {
    const ChildResult result = run_in_child([&]() -> int { return scenario_main(scenario, setup); });
    EXPECT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

// Expects nothing itself: the caller has to wait for the child and check its exit code. The
// references captured stay good in the child because the fork copies the caller's memory.
pid_t spawn_logged_scenario(const Scenario &scenario, const ScenarioSetup &setup) {
    return spawn_child([&]() -> int { return scenario_main(scenario, setup); });
}

} // namespace quorvane::test
