#pragma once
// Shared pieces of the creation, spin-lock and metrics tests: a standard
// block configuration and a created-and-published segment owned by the test
// process.
#include <memory>
#include <string>

#include "hub/data_block.hpp"
#include "hub/data_block_attach.hpp"

// ThreadSanitizer cannot follow a fork of a process that already runs a
// thread, and building a block in the test process starts the Logger's
// callback thread. Tests that do so and then fork run in the plain and ASan
// builds; under TSan they are skipped (the in-process threaded tests run).
// Its runtime ends such a child at its first new thread (die_after_fork);
// told to go on, it aborts it there all the same ("dup thread with used
// id": the parent's Logger thread is still in its thread table, and the
// child's new thread gets the same id).
#if defined(__SANITIZE_THREAD__)
#define QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN() \
    GTEST_SKIP() << "forks after the Logger started its thread: not followable under ThreadSanitizer"
#else
#define QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN() static_cast<void>(0)
#endif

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

} // namespace quorvane::test::blocks
