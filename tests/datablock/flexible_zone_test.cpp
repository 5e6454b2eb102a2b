// The flexible zone and its checksum entry are one published pair: a reader
// never judges a zone the writer is changing, so an intact record never fails
// its zone check, and a real corruption is still counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "facade_test_support.hpp"
#include "hub/data_block_metrics.hpp"

namespace {

namespace hub = quorvane::hub;
using namespace quorvane::test::facades;
using quorvane::test::ScenarioLog;

constexpr uint64_t kRecords = 50000;

hub::DataBlockConfig zone_config() {
    hub::DataBlockConfig c = config_for(ConsumerSyncPolicy::Sequential_sync, 8, 4096);
    c.checksum_policy = hub::ChecksumPolicy::Enforced;
    return c;
}

// The writer's zone update: every word rewritten with relaxed atomic
// stores, inside the span it asked for (which opens the zone).
void rewrite_zone(DataBlockProducer &p, uint64_t round) {
    const std::span<std::byte> zone = p.flexible_zone_span();
    auto *words = reinterpret_cast<uint64_t *>(zone.data());
    for (size_t w = 0; w < zone.size() / sizeof(uint64_t); ++w) {
        hub::shared_field(words[w]).store(round * 1000003 + w, std::memory_order_relaxed);
    }
}

TEST(FlexibleZone, RewrittenWhileReadersReleaseIntactRecordsGivesNoFailure) {
    with_block([](const std::string &name, const ScenarioLog &) {
        auto p = make_producer(name, zone_config());
        std::vector<std::unique_ptr<DataBlockConsumer>> readers;
        readers.push_back(attach(name, "UID-R1", "reader one"));
        readers.push_back(attach(name, "UID-R2", "reader two"));
        ASSERT_TRUE(p && readers[0] && readers[1]);

        std::atomic<uint64_t> bad_releases{0};
        std::atomic<bool> failed{false};
        // Each hand-over of the 8-slot ring waits on the others: on a machine
        // whose cores are all taken that is a scheduler slice each, so the run
        // ends at a time bound with the records written so far.
        std::atomic<uint64_t> written{kRecords};
        std::atomic<bool> writer_done{false};
        std::vector<std::thread> threads;
        for (auto &c : readers) {
            threads.emplace_back([&, consumer = c.get()] {
                for (uint64_t i = 0; i < kRecords && !failed; ++i) {
                    std::unique_ptr<hub::SlotConsumeHandle> h;
                    const auto give_up = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
                    while (!h && std::chrono::steady_clock::now() < give_up) {
                        if (writer_done && i >= written) return;
                        h = consumer->acquire_consume_slot(100);
                    }
                    if (!h || !record_ok(h->buffer_span(), i)) {
                        failed = true;
                        return;
                    }
                    if (!consumer->release_consume_slot(*h)) {
                        ++bad_releases;
                    }
                }
            });
        }
        // The writer changes the zone between and around its records: once
        // before every record, and again while a record is still held.
        const auto stop_writing = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
        for (uint64_t i = 0; i < kRecords && !failed; ++i) {
            if (std::chrono::steady_clock::now() >= stop_writing) {
                written = i;
                break;
            }
            rewrite_zone(*p, i);
            auto h = p->acquire_write_slot(test::scaled_ms(10000));
            ASSERT_TRUE(h);
            fill_record(h->buffer_span(), h->slot_id());
            if (i % 7 == 0) {
                rewrite_zone(*p, i + kRecords);
            }
            h->commit(64);
            ASSERT_TRUE(p->release_write_slot(*h)); // digest of the zone, zone closed
        }
        writer_done = true;
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_FALSE(failed);
        EXPECT_EQ(bad_releases.load(), 0u);
        HeaderView view(name);
        EXPECT_EQ(hub::load_shared(view->checksum_failures), 0u);

        // A real corruption (not through the writer's span) is still caught.
        ASSERT_TRUE(write_one(*p, 0));
        view.block.flexible_zone()[123] ^= std::byte{0x40};
        for (auto &c : readers) {
            auto h = c->acquire_consume_slot(test::scaled_ms(1000));
            ASSERT_TRUE(h);
            EXPECT_FALSE(c->release_consume_slot(*h));
        }
        EXPECT_EQ(hub::load_shared(view->checksum_failures), 2u);
    });
}

// A zone left open (span taken, no checksum update since) is not judged:
// no failure, and a verdict again once the writer closes it.
TEST(FlexibleZone, OpenZoneIsNotJudgedUntilTheWriterClosesIt) {
    with_block([](const std::string &name, const ScenarioLog &) {
        auto p = make_producer(name, zone_config());
        auto c = attach(name);
        ASSERT_TRUE(p && c);
        ASSERT_TRUE(write_one(*p, 0));
        EXPECT_TRUE(c->verify_checksum_flexible_zone());
        rewrite_zone(*p, 7); // open, changed, not yet closed
        EXPECT_TRUE(c->verify_checksum_flexible_zone()); // no verdict is no failure
        HeaderView view(name);
        EXPECT_EQ(hub::load_shared(view->flexible_zone_seq) % 2, 1u);
        EXPECT_TRUE(p->update_checksum_flexible_zone());
        EXPECT_EQ(hub::load_shared(view->flexible_zone_seq) % 2, 0u);
        EXPECT_TRUE(c->verify_checksum_flexible_zone());
        view.block.flexible_zone()[0] ^= std::byte{1};
        EXPECT_FALSE(c->verify_checksum_flexible_zone());
    });
}

} // namespace
