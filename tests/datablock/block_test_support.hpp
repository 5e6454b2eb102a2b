#pragma once
// Shared pieces of the creation, spin-lock and metrics tests: a standard
// block configuration, a created-and-published segment owned by the test
// process, and a forked child that runs with the logger (and the hub module)
// started and can search what it logged.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/data_block.hpp"
#include "hub/data_block_attach.hpp"
#include "hub/hub_module.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::test::blocks {

inline hub::DataBlockConfig small_config(uint64_t secret = 0x1122334455667788ULL) {
    hub::DataBlockConfig c;
    c.shared_secret = secret;
    c.physical_page_size = 4096;
    c.logical_unit_size = 100;
    c.ring_buffer_capacity = 4;
    c.policy = hub::DataBlockPolicy::RingBuffer;
    c.consumer_sync_policy = hub::ConsumerSyncPolicy::Sequential;
    c.flexible_zone_size = 5000;
    c.hub_uid = "HUB-UID-1";
    c.hub_name = "hub one";
    c.producer_uid = "PROD-UID-1";
    c.producer_name = "producer one";
    return c;
}

// Creates and publishes a segment the way the creating factory does.
inline std::unique_ptr<hub::DataBlock> make_published(const std::string &name,
                                                      const hub::DataBlockConfig &config = small_config(),
                                                      const schema::SchemaInfo *flexzone = nullptr,
                                                      const schema::SchemaInfo *slot = nullptr) {
    auto block = std::make_unique<hub::DataBlock>(name, config);
    hub::publish_created_datablock(*block, config, flexzone, slot);
    return block;
}

class ChildLog {
public:
    explicit ChildLog(std::filesystem::path path) : path_(std::move(path)) {}
    std::string text() const {
        utils::Logger::instance().flush();
        return read_file(path_);
    }
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }

private:
    std::filesystem::path path_;
};

// Runs `body` in a forked child with Logger (and with `hub` CryptoUtils and
// DataExchangeHub) started, logging at DEBUG into a file. The child's gtest
// failures make it exit 1, which fails the calling test.
inline void run_logged_child(const std::function<void(const ChildLog &)> &body, bool hub = true) {
    const ChildResult result = run_in_child([&]() -> int {
        TempDir dir;
        const auto log_path = dir / "block.log";
        const ChildLog log(log_path);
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
            body(log);
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

} // namespace quorvane::test::blocks
