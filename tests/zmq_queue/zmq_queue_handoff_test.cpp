// Items streaming through a Block writer and a reader in one process, both
// rings small so that each side keeps running dry and parking: every
// hand-off between a caller and its queue thread must wake the other side.
// A lost wake-up shows as a reader that waits out its whole time-out while
// items are still on their way (whether or not the last look then finds one).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hub/zmq_queue.hpp"
#include "support/raw_zmq.hpp"

namespace quorvane::test::zmq {
namespace {

using namespace std::chrono_literals;
using hub::OverflowPolicy;
using hub::ZmqQueue;

struct Depths {
    size_t writer;
    size_t reader;
    // The reader pauses every this many items (0: never), so that its ring
    // fills and the writer's side parks too.
    uint64_t pause_every;
    // The writer's ZMQ_SNDHWM (0: ZeroMQ's default). A small one makes the
    // send thread wait on the socket with part of its ring sent, which is
    // when a writer parked for room must get it.
    int sndhwm = 0;
    // Bytes of a payload field after the id and check (0: none). Large
    // items take the receive thread longer than a wake-up; every byte of
    // the payload carries the item's id, so a torn item shows.
    size_t payload = 0;
};

std::vector<hub::ZmqSchemaField> schema_of(const Depths &d) {
    std::vector<hub::ZmqSchemaField> schema = test_schema();
    if (d.payload != 0) schema.push_back({"bytes", 1, static_cast<uint32_t>(d.payload)});
    return schema;
}

// The payload starts right after TestItem's two fields (uint64, uint32).
constexpr size_t kPayloadOffset = 12;

bool payload_intact(const void *item, size_t size, uint64_t id) {
    const auto *p = static_cast<const unsigned char *>(item) + kPayloadOffset;
    for (size_t i = 0; i < size; i += 509) {
        if (p[i] != static_cast<unsigned char>(id)) return false;
    }
    return size == 0 || p[size - 1] == static_cast<unsigned char>(id);
}

class ZmqQueueHandoff : public ::testing::TestWithParam<Depths> {};

TEST_P(ZmqQueueHandoff, ReaderNeverWaitsOutItsTimeoutWhileItemsFlow) {
    const Depths d = GetParam();
    const uint64_t kItems = d.payload < 1024 ? 60'000 : 4'000;
    auto w = ZmqQueue::push_to("tcp://127.0.0.1:0", schema_of(d), "aligned", true, std::nullopt, d.sndhwm, d.writer,
                               OverflowPolicy::Block, 10);
    ASSERT_TRUE(w && w->start());
    auto r = ZmqQueue::pull_from(dynamic_cast<ZmqQueue &>(*w).actual_endpoint(), schema_of(d), "aligned", false,
                                 d.reader, std::nullopt);
    ASSERT_TRUE(r && r->start());
    // Far above any scheduling delay; an item stuck in a ring waits it out.
    const auto bound = scaled(3s);
    uint64_t writer_failed_at = kItems;
    std::thread producer([&] {
        for (uint64_t id = 0; id < kItems; ++id) {
            auto *item = static_cast<TestItem *>(w->write_acquire(bound));
            if (item == nullptr) {
                writer_failed_at = id;
                return;
            }
            item->id = id;
            item->check = check_of(id);
            if (d.payload != 0)
                std::memset(reinterpret_cast<unsigned char *>(item) + kPayloadOffset, static_cast<unsigned char>(id),
                            d.payload);
            w->write_commit();
        }
    });
    auto &q = dynamic_cast<ZmqQueue &>(*r);
    uint64_t read = 0;
    int64_t last = -1;
    bool intact = true;
    bool rising = true;
    bool stalled = false;
    while (last != static_cast<int64_t>(kItems - 1)) {
        const auto asked = std::chrono::steady_clock::now();
        const auto *item = static_cast<const TestItem *>(r->read_acquire(bound));
        // An item found only by the last look at the deadline was not
        // announced either: the reader slept through its arrival.
        if (item == nullptr || std::chrono::steady_clock::now() - asked >= bound) {
            stalled = true;
            break;
        }
        ++read;
        intact = intact && item->check == check_of(item->id) && payload_intact(item, d.payload, item->id);
        rising = rising && static_cast<int64_t>(item->id) > last;
        last = static_cast<int64_t>(item->id);
        if (d.pause_every != 0 && read % d.pause_every == 0) std::this_thread::sleep_for(200us);
    }
    producer.join();
    EXPECT_FALSE(stalled) << "no item for " << bound.count() << " ms after id " << last << " (" << read
                          << " read, " << q.recv_overflow_count() << " dropped)";
    EXPECT_EQ(writer_failed_at, kItems);
    EXPECT_TRUE(intact);
    EXPECT_TRUE(rising);
    if (!stalled) {
        EXPECT_EQ(read + q.recv_overflow_count(), kItems);
    }
    EXPECT_EQ(q.recv_gap_count(), 0U);
    EXPECT_EQ(w->metrics().send_drop_count, 0U);
    r->stop();
    w->stop();
}

INSTANTIATE_TEST_SUITE_P(Depths, ZmqQueueHandoff,
                         ::testing::Values(Depths{1, 1, 0}, Depths{2, 64, 0}, Depths{64, 1, 0}, Depths{64, 64, 0},
                                           Depths{4, 4, 97}, Depths{64, 64, 1000}, Depths{64, 4, 97, 1},
                                           Depths{3, 64, 500, 1}, Depths{64, 64, 0, 0, 65536},
                                           Depths{64, 4, 97, 0, 65536}, Depths{4, 64, 0, 1, 65536}));

} // namespace
} // namespace quorvane::test::zmq
