#pragma once
// Pieces of the queue tests: a block configuration, a process (forked from
// the test) that runs with the Logger, CryptoUtils and DataExchangeHub modules
// started under its own guard and logs into a file it can search, and a pipe
// to order two such processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_metrics.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/hub_module.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::test::queues {

constexpr uint64_t kSecret = 0x5151565242424242ULL;
constexpr size_t kItemSize = 64;

inline hub::DataBlockConfig block_config(hub::ChecksumPolicy checksum = hub::ChecksumPolicy::Enforced,
                                         hub::ConsumerSyncPolicy sync = hub::ConsumerSyncPolicy::Sequential) {
    hub::DataBlockConfig c;
    c.shared_secret = kSecret;
    c.physical_page_size = 4096;
    c.logical_unit_size = 128;
    c.ring_buffer_capacity = 4;
    c.policy = hub::DataBlockPolicy::RingBuffer;
    c.consumer_sync_policy = sync;
    c.checksum_type = hub::ChecksumType::BLAKE2b;
    c.checksum_policy = checksum;
    c.flexible_zone_size = 4096;
    c.producer_name = "queue test";
    return c;
}

inline std::unique_ptr<hub::DataBlockProducer> make_producer(const std::string &name,
                                                            const hub::DataBlockConfig &config) {
    return hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::RingBuffer, config, nullptr, nullptr);
}

inline std::unique_ptr<hub::DataBlockConsumer> make_consumer(const std::string &name) {
    return hub::find_datablock_consumer_impl(name, kSecret, nullptr, nullptr, nullptr, "CONS-UID", "queue reader");
}

inline DataBlockMetrics block_metrics(const std::string &name) {
    DataBlockMetrics m{};
    EXPECT_EQ(datablock_get_metrics(name.c_str(), &m), 0);
    return m;
}

class RoleLog {
public:
    explicit RoleLog(std::filesystem::path path) : path_(std::move(path)) {}
    std::string text() const {
        utils::Logger::instance().flush();
        return read_file(path_);
    }
    size_t count(const std::string &needle) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path path_;
};

// Body of one role process: starts the modules (a LifecycleGuard works once
// per process), logs at DEBUG into a file, exits 1 on any gtest failure.
inline int role_main(const std::function<void(const RoleLog &)> &body) {
    TempDir dir;
    const auto log_path = dir / "role.log";
    const RoleLog log(log_path);
    {
        std::vector<utils::ModuleDef> modules;
        modules.push_back(utils::Logger::GetLifecycleModule());
        modules.push_back(crypto::GetLifecycleModule());
        modules.push_back(hub::GetLifecycleModule());
        utils::LifecycleGuard guard(std::move(modules));
        utils::Logger::instance().set_logfile(log_path.string());
        utils::Logger::instance().set_level(utils::Logger::Level::DEBUG);
        body(log);
    }
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// One role in a forked child, waited for here.
inline void run_role(const std::function<void(const RoleLog &)> &body) {
    const ChildResult r = run_in_child([&]() -> int { return role_main(body); });
    EXPECT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// One role in a forked child that runs beside others; wait with wait_child.
inline pid_t spawn_role(const std::function<void(const RoleLog &)> &body) {
    return spawn_child([body]() -> int { return role_main(body); });
}

class Pipe {
public:
    Pipe() {
        if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void signal() const {
        const char c = 'x';
        (void)!write(fds_[1], &c, 1);
    }
    bool wait() const {
        char c = 0;
        return read(fds_[0], &c, 1) == 1;
    }

private:
    int fds_[2] = {-1, -1};
};

} // namespace quorvane::test::queues
