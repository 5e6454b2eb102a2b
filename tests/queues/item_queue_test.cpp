// The defaults of the item-queue interfaces, seen through queue types that
// implement only what the interfaces leave abstract.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "hub/item_queue.hpp"

namespace quorvane::test::queues {
namespace {

using hub::QueueMetrics;
using hub::QueueReader;
using hub::QueueWriter;

// Inherits write_flexzone, flexzone_size, sync_flexzone_checksum, metrics, start and stop, so
// calls to those reach the interface's own versions. Should one of them become pure virtual, this
// class would stop compiling.
class BareWriter : public QueueWriter {
public:
    void *write_acquire(std::chrono::milliseconds) override { return nullptr; }
    void write_commit() override {}
    void write_discard() override {}
    void set_checksum_options(bool, bool) override {}
    size_t capacity() const override { return 1; }
    std::string policy_info() const override { return "bare"; }
    size_t item_size() const override { return 8; }
    std::string name() const override { return "bare"; }
    bool is_running() const override { return true; }
};

// Supplies metrics() itself, unlike BareWriter, so the reader test has no default metrics to
// check. What it inherits is read_flexzone, flexzone_size, start and stop.
class BareReader : public QueueReader {
public:
    const void *read_acquire(std::chrono::milliseconds) override { return nullptr; }
    void read_release() override {}
    uint64_t last_seq() const override { return 0; }
    void set_verify_checksum(bool, bool) const override {}
    size_t capacity() const override { return 1; }
    std::string policy_info() const override { return "bare"; }
    size_t item_size() const override { return 8; }
    std::string name() const override { return "bare"; }
    QueueMetrics metrics() const override { return {}; }
    bool is_running() const override { return true; }
};

// Reader first, writer second, as the real queues derive; counts its own
// destruction so deletion through either interface can be seen.
class BothSides final : public QueueReader, public QueueWriter {
public:
    // The counter is borrowed and must outlive the queue, because the destructor writes to it.
    explicit BothSides(int *destroyed) : destroyed_(destroyed) {}
    ~BothSides() override { ++*destroyed_; }
    const void *read_acquire(std::chrono::milliseconds) override { return nullptr; }
    void read_release() override {}
    uint64_t last_seq() const override { return 0; }
    void set_verify_checksum(bool, bool) const override {}
    void *write_acquire(std::chrono::milliseconds) override { return nullptr; }
    void write_commit() override {}
    void write_discard() override {}
    void set_checksum_options(bool, bool) override {}
    // Both interfaces ask for capacity, policy_info, item_size, name, metrics and is_running; one
    // override here answers through either pointer.
    size_t capacity() const override { return 1; }
    std::string policy_info() const override { return "both"; }
    size_t item_size() const override { return 8; }
    std::string name() const override { return "both"; }
    QueueMetrics metrics() const override { return {}; }
    bool is_running() const override { return true; }

private:
    int *destroyed_;
};

// Names each counter by hand, so a counter added to the record must be added here too or a nonzero
// default would go unnoticed.
bool all_zero(const QueueMetrics &m) {
    return m.recv_overflow_count == 0 && m.recv_frame_error_count == 0 && m.recv_gap_count == 0 &&
           m.send_drop_count == 0 && m.send_retry_count == 0 && m.overrun_count == 0;
}

TEST(ItemQueueInterfaces, WriterDefaults) {
    BareWriter bare;
    QueueWriter &w = bare;
    EXPECT_EQ(w.write_flexzone(), nullptr);
    EXPECT_EQ(w.flexzone_size(), 0U);
    EXPECT_TRUE(all_zero(w.metrics()));
    w.sync_flexzone_checksum(); // does nothing
    EXPECT_TRUE(w.start());
    w.stop();
    // The default stop() cannot change this answer: is_running() is BareWriter's constant true.
    EXPECT_TRUE(w.is_running());
    EXPECT_EQ(w.policy_info(), "bare");
}

TEST(ItemQueueInterfaces, ReaderDefaults) {
    BareReader bare;
    QueueReader &r = bare;
    EXPECT_EQ(r.read_flexzone(), nullptr);
    EXPECT_EQ(r.flexzone_size(), 0U);
    EXPECT_TRUE(r.start());
    r.stop();
    EXPECT_TRUE(r.is_running());
}

TEST(ItemQueueInterfaces, MetricsRecordHoldsSixCountersInOrder) {
    // Six times eight bytes leaves no room for padding or a seventh counter, and the offsets 0 to
    // 40 fix the order. Swapping two counters therefore breaks the build instead of failing at run
    // time.
    static_assert(sizeof(QueueMetrics) == 6 * sizeof(uint64_t));
    static_assert(offsetof(QueueMetrics, recv_overflow_count) == 0);
    static_assert(offsetof(QueueMetrics, recv_frame_error_count) == 8);
    static_assert(offsetof(QueueMetrics, recv_gap_count) == 16);
    static_assert(offsetof(QueueMetrics, send_drop_count) == 24);
    static_assert(offsetof(QueueMetrics, send_retry_count) == 32);
    static_assert(offsetof(QueueMetrics, overrun_count) == 40);
    EXPECT_TRUE(all_zero(QueueMetrics{}));
}

TEST(ItemQueueInterfaces, DeletingThroughEitherInterfaceDestroysTheWholeQueue) {
    int destroyed = 0;
    {
        // QueueWriter is the second base, so this pointer need not be the address of the whole
        // object. Deleting through it is correct only with a virtual destructor in the interface,
        // which then runs ~BothSides.
        std::unique_ptr<QueueWriter> w = std::make_unique<BothSides>(&destroyed);
        EXPECT_EQ(w->name(), "both");
    }
    EXPECT_EQ(destroyed, 1);
    {
        std::unique_ptr<QueueReader> r = std::make_unique<BothSides>(&destroyed);
        EXPECT_EQ(r->name(), "both");
    }
    // The count goes up by exactly one for each queue, so neither route skips the destructor or
    // runs it twice.
    EXPECT_EQ(destroyed, 2);
}

} // namespace
} // namespace quorvane::test::queues
