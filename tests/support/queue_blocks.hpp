/*
 * Sets up both ends of a small shared ring block for queue tests and reads the block's counters.
 * The block's name and kSecret tie the steps together: make_producer creates the block from a
 * configuration, and make_consumer then finds it by the same name and secret. block_metrics needs
 * only the name, so it can check the block without either end at hand.
 */
#pragma once
// Pieces of the queue tests: a block configuration, the factories that make
// the writer's and the reader's block, and the block's metrics by name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_metrics.hpp"
#include "hub/data_block_producer.hpp"

namespace quorvane::test::queues {

constexpr uint64_t kSecret = 0x5151565242424242ULL;
constexpr size_t kItemSize = 64;

inline hub::DataBlockConfig block_config(hub::ChecksumPolicy checksum = hub::ChecksumPolicy::Enforced,
                                         hub::ConsumerSyncPolicy sync = hub::ConsumerSyncPolicy::Sequential) {
    hub::DataBlockConfig c;
    c.shared_secret = kSecret;
    c.physical_page_size = 4096;
    // Twice kItemSize, so one item fills half a logical unit.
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
    // The policy is passed here as well as inside `config`; a caller that changes config.policy
    // would make the two disagree.
    return hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::RingBuffer, config, nullptr, nullptr);
}

inline std::unique_ptr<hub::DataBlockConsumer> make_consumer(const std::string &name) {
    return hub::find_datablock_consumer_impl(name, kSecret, nullptr, nullptr, nullptr, "CONS-UID", "queue reader");
}

inline DataBlockMetrics block_metrics(const std::string &name) {
    // Zeroed first, so a failed call records a test failure and leaves no indeterminate values to
    // compare.
    DataBlockMetrics m{};
    EXPECT_EQ(datablock_get_metrics(name.c_str(), &m), 0);
    return m;
}

} // namespace quorvane::test::queues
