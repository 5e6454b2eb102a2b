#pragma once
// Pieces of the facade tests: a block configuration per policy, records that
// carry their own id, producers and consumers of a fresh block, processes
// with their own hub modules, and a raw view of a segment's header.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hub/data_block.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/hub_module.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"
#include "utils/platform.hpp"

namespace quorvane::test::facades {

namespace hub = quorvane::hub;
namespace test = quorvane::test;
using hub::ConsumerSyncPolicy;
using hub::DataBlockConsumer;
using hub::DataBlockProducer;
using hub::SharedMemoryHeader;

inline constexpr uint64_t kSecret = 0x5eed5eed12345678ULL;

inline hub::DataBlockConfig config_for(ConsumerSyncPolicy sync, uint32_t capacity = 4, uint64_t flex = 0) {
    hub::DataBlockConfig c;
    c.shared_secret = kSecret;
    c.physical_page_size = 4096;
    c.logical_unit_size = 64;
    c.ring_buffer_capacity = capacity;
    c.policy = hub::DataBlockPolicy::RingBuffer;
    c.consumer_sync_policy = sync;
    c.flexible_zone_size = flex;
    c.hub_name = "test hub";
    c.producer_name = "test producer";
    return c;
}

// A record carries its own slot id and a pattern derived from it.
inline void fill_record(std::span<std::byte> buf, uint64_t id) {
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<std::byte>((id * 31 + i) & 0xff);
    }
    std::memcpy(buf.data(), &id, sizeof id);
}

inline bool record_ok(std::span<const std::byte> buf, uint64_t id) {
    uint64_t stored = 0;
    std::memcpy(&stored, buf.data(), sizeof stored);
    if (stored != id) {
        return false;
    }
    for (size_t i = sizeof id; i < buf.size(); ++i) {
        if (buf[i] != static_cast<std::byte>((id * 31 + i) & 0xff)) {
            return false;
        }
    }
    return true;
}

inline uint64_t record_id(std::span<const std::byte> buf) {
    uint64_t id = 0;
    std::memcpy(&id, buf.data(), sizeof id);
    return id;
}

inline bool write_one(DataBlockProducer &p, int timeout_ms = test::scaled_ms(1000)) {
    auto h = p.acquire_write_slot(timeout_ms);
    if (!h) {
        return false;
    }
    fill_record(h->buffer_span(), h->slot_id());
    return h->commit(h->buffer_span().size()) && p.release_write_slot(*h);
}

inline std::unique_ptr<DataBlockConsumer> attach(const std::string &name, const char *uid = "CONSUMER-UID",
                                          const char *cname = "reader") {
    return hub::find_datablock_consumer_impl(name, kSecret, nullptr, nullptr, nullptr, uid, cname);
}

// Attaches once the producer process has published the segment.
inline std::unique_ptr<DataBlockConsumer> attach_when_ready(const std::string &name) {
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (auto c = attach(name)) {
                return c;
            }
        } catch (const std::exception &) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
}

// A separate process with its own lifecycle modules; exits 0 when `body`
// returns true.
inline pid_t spawn_hub_process(const std::function<bool()> &body) {
    return test::spawn_child([body]() -> int {
        bool ok = false;
        {
            std::vector<quorvane::utils::ModuleDef> modules;
            modules.push_back(quorvane::utils::Logger::GetLifecycleModule());
            modules.push_back(quorvane::crypto::GetLifecycleModule());
            modules.push_back(hub::GetLifecycleModule());
            quorvane::utils::LifecycleGuard guard(std::move(modules));
            quorvane::utils::Logger::instance().set_logfile("/dev/null");
            ok = body();
        }
        return ok ? 0 : 1;
    });
}

// Own read-only view of a segment's header, for the checks.
struct HeaderView {
    explicit HeaderView(const std::string &name) : block(name) {}
    SharedMemoryHeader *operator->() const { return block.header(); }
    hub::DataBlock block;
};

// Runs `body` in a child with the hub modules and a fresh block name, which
// is removed afterwards.
inline void with_block(const std::function<void(const std::string &, const test::ScenarioLog &)> &body) {
    const std::string name = test::unique_shm_name("facade");
    test::run_logged_scenario([&](const test::ScenarioLog &log) { body(name, log); }, test::ScenarioSetup().with_hub());
    quorvane::platform::shm_unlink(name.c_str());
}

inline std::unique_ptr<DataBlockProducer> make_producer(const std::string &name, const hub::DataBlockConfig &config) {
    return hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::RingBuffer, config, nullptr, nullptr);
}


} // namespace quorvane::test::facades
