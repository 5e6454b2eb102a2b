#pragma once
// Runs a data block scenario in a forked child that has the Logger (and, for
// the factories, CryptoUtils and DataExchangeHub) lifecycle modules under one
// guard: a LifecycleGuard works once per process. Log lines go to a file the
// scenario can search. The child's gtest failures make it exit 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hub/hub_module.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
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
    size_t count(const std::string &needle) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) {
            ++n;
        }
        return n;
    }
    bool has(const std::string &needle) const { return count(needle) > 0; }

private:
    std::filesystem::path path_;
};

// `hub` adds CryptoUtils and DataExchangeHub, which the factories need.
inline void run_scenario(const std::function<void(const ScenarioLog &)> &scenario, bool hub = true) {
    const auto result = run_in_child([&]() -> int {
        TempDir dir;
        const auto log_path = dir / "datablock.log";
        const ScenarioLog log(log_path);
        {
            std::vector<utils::ModuleDef> modules;
            modules.push_back(utils::Logger::GetLifecycleModule());
            if (hub) {
                modules.push_back(crypto::GetLifecycleModule());
                modules.push_back(hub::GetLifecycleModule());
            }
            utils::LifecycleGuard guard(std::move(modules));
            utils::Logger::instance().set_logfile(log_path.string());
            utils::Logger::instance().set_level(utils::Logger::Level::DEBUG);
            scenario(log);
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

} // namespace quorvane::test
