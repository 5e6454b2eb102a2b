// hub::ZmqQueue between two processes: a Block writer in a forked child and
// a reader here, over tcp loopback and over ipc in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "hub/zmq_queue.hpp"
#include "support/cross_process.hpp"
#include "support/line_pipe.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "support/raw_zmq.hpp"

namespace quorvane::test::zmq {
namespace {

using namespace std::chrono_literals;
using hub::OverflowPolicy;
using hub::ZmqQueue;

constexpr uint64_t kItems = 10000;

// A pipe that carries one line from the child to the parent.
class ZmqQueueProcesses : public ::testing::TestWithParam<const char *> {};

TEST_P(ZmqQueueProcesses, BlockItemsArriveIntactAndInOrder) {
    TempDir dir;
    const std::string bind_at =
        std::string(GetParam()) == "tcp" ? "tcp://127.0.0.1:0" : "ipc://" + (dir / "items.ipc").string();
    LinePipe endpoint;
    Pipe done;
    const pid_t child = spawn_child([&] {
        alarm(static_cast<unsigned>(scaled(std::chrono::seconds(120)).count() / 1000)); // never outlive a reader that died
        auto w = ZmqQueue::push_to(bind_at, test_schema(), "aligned", true, std::nullopt, 0, 64,
                                   OverflowPolicy::Block, 10);
        if (!w || !w->start()) {
            endpoint.send("");
            return 2;
        }
        endpoint.send(dynamic_cast<ZmqQueue &>(*w).actual_endpoint());
        for (uint64_t id = 0; id < kItems; ++id) {
            auto *item = static_cast<TestItem *>(w->write_acquire(scaled(10s)));
            if (item == nullptr) return 3;
            item->id = id;
            item->check = check_of(id);
            w->write_commit();
        }
        done.wait(); // keep the socket until the reader has everything
        return w->metrics().overrun_count == 0 ? 0 : 4;
    });
    const std::string ep = endpoint.recv();
    ASSERT_FALSE(ep.empty());
    auto r = ZmqQueue::pull_from(ep, test_schema(), "aligned", false, 64, std::nullopt);
    ASSERT_TRUE(r->start());
    auto &q = dynamic_cast<ZmqQueue &>(*r);
    uint64_t read = 0;
    int64_t last = -1;
    bool intact = true;
    bool rising = true;
    while (read + q.recv_overflow_count() < kItems) {
        const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(10s)));
        if (item == nullptr) break;
        ++read;
        intact = intact && item->check == check_of(item->id);
        rising = rising && static_cast<int64_t>(item->id) > last;
        last = static_cast<int64_t>(item->id);
    }
    done.signal();
    EXPECT_EQ(read + q.recv_overflow_count(), kItems);
    EXPECT_TRUE(intact);
    EXPECT_TRUE(rising);
    EXPECT_EQ(last, static_cast<int64_t>(kItems - 1));
    EXPECT_EQ(q.recv_gap_count(), 0U);
    EXPECT_EQ(q.recv_frame_error_count(), 0U);
    EXPECT_EQ(r->last_seq(), kItems - 1);
    const ChildResult res = wait_child(child);
    EXPECT_TRUE(res.exited);
    EXPECT_EQ(res.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ZmqQueueProcesses, ::testing::Values("tcp", "ipc"));

// The writer process dies mid-stream: the reader keeps what arrived intact,
// and a new writer's items (numbers starting again at 0) count no gap. The
// writers are forked by a helper forked before the reader's threads exist
// (a fork beside running threads may inherit their locks).
TEST(ZmqQueueProcesses, WriterKilledAndReplaced) {
    TempDir dir;
    const std::string ep = "ipc://" + (dir / "writers.ipc").string();
    Pipe done;
    const auto writer = [&](uint64_t first, bool die) {
        return [=, &done] {
            alarm(static_cast<unsigned>(scaled(std::chrono::seconds(120)).count() / 1000)); // never outlive a reader that died
            auto w = ZmqQueue::push_to(ep, test_schema(), "aligned", true, std::nullopt, 0, 64,
                                       OverflowPolicy::Block, 10);
            if (!w->start()) return 2;
            for (uint64_t id = first; id < first + 100; ++id) {
                auto *item = static_cast<TestItem *>(w->write_acquire(scaled(10s)));
                if (item == nullptr) return 3;
                *item = TestItem{id, check_of(id)};
                w->write_commit();
            }
            if (die) _exit(0); // whatever is still in the ring is lost
            done.wait();
            return 0;
        };
    };
    const pid_t helper = spawn_child([&] {
        const ChildResult first = wait_child(spawn_child(writer(0, true)));
        if (!first.exited || first.exit_code != 0) return 10;
        return wait_child(spawn_child(writer(1000, false))).exit_code;
    });
    auto r = ZmqQueue::pull_from(ep, test_schema(), "aligned", false, 4096, std::nullopt);
    ASSERT_TRUE(r->start());
    auto &q = dynamic_cast<ZmqQueue &>(*r);
    uint64_t first_items = 0;
    uint64_t second_items = 0;
    while (second_items < 100) {
        const auto *item = static_cast<const TestItem *>(r->read_acquire(scaled(10s)));
        if (item == nullptr) break;
        EXPECT_EQ(item->check, check_of(item->id));
        (item->id >= 1000 ? second_items : first_items) += 1;
    }
    done.signal();
    const ChildResult res = wait_child(helper);
    EXPECT_TRUE(res.exited);
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(second_items, 100U);
    EXPECT_LE(first_items, 100U);
    EXPECT_EQ(q.recv_frame_error_count(), 0U);
    EXPECT_EQ(q.recv_gap_count(), 0U);
    EXPECT_EQ(q.recv_overflow_count(), 0U);
}

} // namespace
} // namespace quorvane::test::zmq
