// Items streaming through a Block writer and a reader in one process, both
// rings small so that each side keeps running dry and parking: every
// hand-off between a caller and its queue thread must wake the other side.
// A lost wake-up shows as a reader that waits out its whole time-out while
// items are still on their way (whether or not the last look then finds one).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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
};

class ZmqQueueHandoff : public ::testing::TestWithParam<Depths> {};

TEST_P(ZmqQueueHandoff, ReaderNeverWaitsOutItsTimeoutWhileItemsFlow) {
    constexpr uint64_t kItems = 60'000;
    const Depths d = GetParam();
    auto w = ZmqQueue::push_to("tcp://127.0.0.1:0", test_schema(), "aligned", true, std::nullopt, d.sndhwm, d.writer,
                               OverflowPolicy::Block, 10);
    ASSERT_TRUE(w && w->start());
    auto r = ZmqQueue::pull_from(dynamic_cast<ZmqQueue &>(*w).actual_endpoint(), test_schema(), "aligned", false,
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
        intact = intact && item->check == check_of(item->id);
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
                                           Depths{3, 64, 500, 1}));

} // namespace
} // namespace quorvane::test::zmq
