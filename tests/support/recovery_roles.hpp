#pragma once
// Shared pieces of the recovery and stress tests: a block owned by the test
// process (made without the hub module, removed on destruction), role
// processes forked from the single-threaded test process with lifecycle
// modules of their own, a logged check process, a readiness pipe, and
// records that carry their id and a pattern derived from it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_timing.hpp"
#include "hub/data_block.hpp"
#include "hub/data_block_attach.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/hub_module.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::test::recovery {

inline constexpr uint64_t kSecret = 0x0dd5ec12e7a1b0c5ULL;

inline hub::DataBlockConfig block_config(uint32_t capacity = 4,
                                         hub::ConsumerSyncPolicy sync = hub::ConsumerSyncPolicy::Latest_only,
                                         uint64_t flex = 0,
                                         hub::ChecksumPolicy checksums = hub::ChecksumPolicy::Enforced) {
    hub::DataBlockConfig c;
    c.shared_secret = kSecret;
    c.physical_page_size = 4096;
    c.logical_unit_size = 256;
    c.ring_buffer_capacity = capacity;
    c.policy = hub::DataBlockPolicy::RingBuffer;
    c.consumer_sync_policy = sync;
    c.checksum_policy = checksums;
    c.flexible_zone_size = flex;
    c.hub_name = "recovery hub";
    c.producer_name = "recovery producer";
    return c;
}

// A segment created and published by the test process; its name goes with it.
class OwnedBlock {
public:
    explicit OwnedBlock(const hub::DataBlockConfig &config = block_config())
        : name_(unique_shm_name("recovery")), block_(std::make_unique<hub::DataBlock>(name_, config)) {
        hub::publish_created_datablock(*block_, config, nullptr, nullptr);
    }
    const std::string &name() const { return name_; }
    hub::SharedMemoryHeader *header() const { return block_->header(); }
    hub::SlotRWState *slot(uint32_t index) const { return block_->slot_rw_state(index); }
    hub::DataBlock &block() const { return *block_; }

private:
    std::string name_;
    std::unique_ptr<hub::DataBlock> block_;
};

// A record carries its id and, after it, bytes derived from the id.
inline std::byte pattern_byte(uint64_t id, size_t i) {
    uint64_t x = id * 0x9e3779b97f4a7c15ULL + i * 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 29;
    return static_cast<std::byte>(x & 0xff);
}

inline void fill_record(std::span<std::byte> buf, uint64_t id) {
    std::memcpy(buf.data(), &id, sizeof id);
    for (size_t i = sizeof id; i < buf.size(); ++i) {
        buf[i] = pattern_byte(id, i);
    }
}

inline uint64_t record_id(std::span<const std::byte> buf) {
    uint64_t id = 0;
    std::memcpy(&id, buf.data(), sizeof id);
    return id;
}

inline bool record_intact(std::span<const std::byte> buf) {
    const uint64_t id = record_id(buf);
    for (size_t i = sizeof id; i < buf.size(); ++i) {
        if (buf[i] != pattern_byte(id, i)) {
            return false;
        }
    }
    return true;
}

// Writes one record with the slot id as its id; false on time-out.
inline bool write_record(hub::DataBlockProducer &p, int timeout_ms = quorvane::test::scaled_ms(1000)) {
    auto h = p.acquire_write_slot(timeout_ms);
    if (!h) {
        return false;
    }
    fill_record(h->buffer_span(), h->slot_id());
    return h->commit(h->buffer_span().size()) && p.release_write_slot(*h);
}

inline std::unique_ptr<hub::DataBlockProducer> attach_writer(const std::string &name) {
    return hub::attach_datablock_as_writer_impl(name, kSecret, nullptr, nullptr, nullptr);
}

inline std::unique_ptr<hub::DataBlockConsumer> attach_reader(const std::string &name, const char *uid = "READER-UID",
                                                             const char *reader_name = "reader") {
    return hub::find_datablock_consumer_impl(name, kSecret, nullptr, nullptr, nullptr, uid, reader_name);
}

inline std::vector<utils::ModuleDef> hub_modules() {
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    modules.push_back(crypto::GetLifecycleModule());
    modules.push_back(hub::GetLifecycleModule());
    return modules;
}

// A role process: Logger (into /dev/null), CryptoUtils and DataExchangeHub
// started, then `body`; its result is the exit code. Fork only from the
// single-threaded test process.
inline pid_t spawn_role(const std::function<int()> &body) {
    return spawn_child([body]() -> int {
        int rc = 1;
        {
            utils::LifecycleGuard guard(hub_modules());
            utils::Logger::instance().set_logfile("/dev/null");
            rc = body();
        }
        return rc;
    });
}

using CheckLog = ScenarioLog;

// Runs `body` in a forked process with Logger (and, with `hub`, CryptoUtils
// and DataExchangeHub) started, logging at DEBUG into a file it can search.
inline void run_logged(const Scenario &body, bool hub = true) {
    ScenarioSetup setup;
    if (hub) setup.with_hub();
    run_logged_scenario(body, setup);
}

// One-way byte channel between the test process and a role process.
class Pipe {
public:
    Pipe() {
        if (::pipe(fds_) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Pipe() {
        for (int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    bool send(char c = 'x') const { return ::write(fds_[1], &c, 1) == 1; }
    // True when a byte arrived within the scaled `timeout_ms`.
    bool receive(int timeout_ms, char *out = nullptr) const {
        pollfd p{fds_[0], POLLIN, 0};
        if (::poll(&p, 1, quorvane::test::scaled_ms(timeout_ms)) != 1) {
            return false;
        }
        char c = 0;
        if (::read(fds_[0], &c, 1) != 1) {
            return false;
        }
        if (out != nullptr) {
            *out = c;
        }
        return true;
    }

private:
    int fds_[2] = {-1, -1};
};

// Polls `done` every millisecond until it holds or the scaled `timeout_ms` passed.
inline bool eventually(const std::function<bool()> &done, int timeout_ms = 5000) {
    return quorvane::test::eventually(done, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(1));
}

// Kills a role process with SIGKILL and reaps it, so it counts as gone.
inline void kill_and_reap(pid_t pid) {
    if (pid <= 0) {
        return; // never a process group or every process
    }
    ::kill(pid, SIGKILL);
    wait_child(pid);
}

// A process that has exited and been reaped: its pid names a dead process.
inline uint64_t dead_pid() {
    const pid_t pid = spawn_child([] { return 0; });
    wait_child(pid);
    return static_cast<uint64_t>(pid);
}

} // namespace quorvane::test::recovery
