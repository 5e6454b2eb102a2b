#pragma once
// Messenger scenarios of the channel, query and report tests: each runs in a
// forked child with its own lifecycle guard (Logger, ZMQContext), logging at
// TRACE to a file that the scenario reads back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hub/zmq_context.hpp"
#include "support/test_helpers.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::test {

class ScenarioLog {
public:
    explicit ScenarioLog(std::filesystem::path path) : path_(std::move(path)) {}
    std::string text() const {
        utils::Logger::instance().flush();
        return read_file(path_);
    }
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    size_t count(const std::string &needle) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (has(needle)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return has(needle);
    }

private:
    std::filesystem::path path_;
};

// Runs `scenario` in a child; its test failures make it exit 1 and its
// output (with the log file) is shown on failure.
inline void run_messaging_scenario(const std::function<void(const ScenarioLog &)> &scenario) {
    const auto result = run_in_child([&]() -> int {
        TempDir dir;
        const auto log_path = dir / "messaging.log";
        const ScenarioLog log(log_path);
        {
            std::vector<utils::ModuleDef> modules;
            modules.push_back(utils::Logger::GetLifecycleModule());
            modules.push_back(hub::GetZMQContextModule());
            utils::LifecycleGuard guard(std::move(modules));
            utils::Logger::instance().set_logfile(log_path.string());
            utils::Logger::instance().set_level(utils::Logger::Level::TRACE);
            scenario(log);
        }
        const bool failed = ::testing::Test::HasFailure();
        if (failed) {
            std::fputs(read_file(log_path).c_str(), stdout);
            std::fflush(stdout);
        }
        return failed ? 1 : 0;
    });
    EXPECT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

} // namespace quorvane::test
