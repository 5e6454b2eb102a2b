// Metrics, channel identity and consumer listing: by header, and by name from
// another process; the reset rules; the record layouts others read.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "block_test_support.hpp"
#include "hub/data_block.hpp"
#include "hub/data_block_metrics.hpp"
#include "hub/datablock/recovery_context.hpp"
#include "hub/header_layout_schema.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "utils/platform.hpp"

namespace {

using namespace quorvane;
using quorvane::test::blocks::make_published;
using quorvane::test::blocks::small_config;
using quorvane::test::run_logged_scenario;
using quorvane::test::ScenarioLog;

// Each metrics field beside the header field it copies; `kept` marks what a
// reset leaves alone.
struct FieldPair {
    // The field's name as text, for failure messages.
    const char *name;
    size_t header_offset;
    size_t metrics_offset;
    // Taken from the metrics record and used on the header as well, so a pair is right only while
    // both fields have the same width. The fields are not all 8 bytes: last_error_code and
    // error_sequence take 4 each.
    size_t width;
    // True for commit_index and creation_timestamp_ns, which describe the block itself and not
    // what has been counted.
    bool kept;
};

// Takes one field name for both structs, so renaming it in just one of them stops the compile
// instead of pairing the wrong fields.
#define QVR_PAIR(field, kept) \
    FieldPair { #field, offsetof(hub::SharedMemoryHeader, field), offsetof(DataBlockMetrics, field), \
                sizeof(DataBlockMetrics::field), kept }

// A field's position here is also its test value (1000 + i) and its exit code (20 + i) in the copy
// test; commit_index must stay first, because that test ends by expecting 1000 in it.
const FieldPair kFields[] = {
    QVR_PAIR(commit_index, true),
    QVR_PAIR(writer_timeout_count, false),
    QVR_PAIR(writer_lock_timeout_count, false),
    QVR_PAIR(writer_reader_timeout_count, false),
    QVR_PAIR(writer_blocked_total_ns, false),
    QVR_PAIR(write_lock_contention, false),
    QVR_PAIR(write_generation_wraps, false),
    QVR_PAIR(reader_not_ready_count, false),
    QVR_PAIR(reader_race_detected, false),
    QVR_PAIR(reader_validation_failed, false),
    QVR_PAIR(reader_peak_count, false),
    QVR_PAIR(last_error_timestamp_ns, false),
    QVR_PAIR(last_error_code, false),
    QVR_PAIR(error_sequence, false),
    QVR_PAIR(slot_acquire_errors, false),
    QVR_PAIR(slot_commit_errors, false),
    QVR_PAIR(checksum_failures, false),
    QVR_PAIR(zmq_send_failures, false),
    QVR_PAIR(zmq_recv_failures, false),
    QVR_PAIR(zmq_timeout_count, false),
    QVR_PAIR(recovery_actions_count, false),
    QVR_PAIR(schema_mismatch_count, false),
    QVR_PAIR(heartbeat_sent_count, false),
    QVR_PAIR(heartbeat_failed_count, false),
    QVR_PAIR(last_heartbeat_ns, false),
    QVR_PAIR(total_slots_written, false),
    QVR_PAIR(total_slots_read, false),
    QVR_PAIR(total_bytes_written, false),
    QVR_PAIR(total_bytes_read, false),
    QVR_PAIR(uptime_seconds, false),
    QVR_PAIR(creation_timestamp_ns, true),
};
#undef QVR_PAIR

// Starts from 0 so that a 4 byte field leaves the upper half clear. Copying the bytes to the front
// of `v` gives the right number on little-endian machines such as x86-64; `width` must not exceed
// 8.
uint64_t read_at(const void *base, size_t offset, size_t width) {
    uint64_t v = 0;
    std::memcpy(&v, static_cast<const std::byte *>(base) + offset, width);
    return v;
}

// Writes only the low `width` bytes of `v`, again counting on little-endian order, so a 4 byte
// field does not spill into its neighbour.
void write_at(void *base, size_t offset, size_t width, uint64_t v) {
    std::memcpy(static_cast<std::byte *>(base) + offset, &v, width);
}

class MetricsTest : public ::testing::Test {
protected:
    // A name of its own for each test keeps tests that run at the same time out of one another's
    // segments.
    void SetUp() override {
        name_ = test::unique_shm_name("metrics");
        block_ = make_published(name_);
    }
    void TearDown() override {
        // The mapping goes first, then the name is removed so that no segment is left behind.
        block_.reset();
        platform::shm_unlink(name_.c_str());
    }
    // Points straight into the shared segment: what a test writes through it is what a child
    // process finds when it opens the block by name.
    hub::SharedMemoryHeader *header() { return block_->header(); }

    std::string name_;
    std::unique_ptr<hub::DataBlock> block_;
};

// Readers built separately find the fields by these offsets, so a field inserted or widened in the
// middle would make them read wrong values without any error.
TEST(MetricsRecords, LayoutsOtherLanguagesRead) {
    EXPECT_EQ(sizeof(DataBlockMetrics), 248u);
    EXPECT_EQ(sizeof(ChannelIdentity), 208u);
    EXPECT_EQ(sizeof(ConsumerHeartbeatInfo), 96u);
    EXPECT_EQ(offsetof(DataBlockMetrics, slot_count), 8u);
    // `reserved` fills the 4 bytes after the 4 byte slot_count, so the 8 byte counters start at 16
    // without hidden padding.
    EXPECT_EQ(offsetof(DataBlockMetrics, reserved), 12u);
    EXPECT_EQ(offsetof(DataBlockMetrics, writer_timeout_count), 16u);
    EXPECT_EQ(offsetof(DataBlockMetrics, last_error_timestamp_ns), 96u);
    // The two 4 byte fields sit together at 104 and 108, which keeps slot_acquire_errors on an 8
    // byte boundary at 112.
    EXPECT_EQ(offsetof(DataBlockMetrics, error_sequence), 108u);
    EXPECT_EQ(offsetof(DataBlockMetrics, slot_acquire_errors), 112u);
    EXPECT_EQ(offsetof(DataBlockMetrics, total_slots_written), 200u);
    EXPECT_EQ(offsetof(ChannelIdentity, hub_name), 40u);
    EXPECT_EQ(offsetof(ChannelIdentity, producer_uid), 104u);
    EXPECT_EQ(offsetof(ChannelIdentity, producer_name), 144u);
    EXPECT_EQ(offsetof(ConsumerHeartbeatInfo, consumer_name), 40u);
    EXPECT_EQ(offsetof(ConsumerHeartbeatInfo, last_heartbeat_ns), 80u);
}

TEST_F(MetricsTest, FreshBlockReportsNoCommitAndItsCapacity) {
    DataBlockMetrics m;
    // Filled with a pattern so that a field the call forgets to write cannot pass as 0.
    std::memset(&m, 0xAB, sizeof(m));
    ASSERT_EQ(slot_rw_get_metrics(header(), &m), 0);
    // The largest 64-bit value stands for "nothing committed yet"; 0 would be confused with the
    // first record, whose id is 0.
    EXPECT_EQ(m.commit_index, 18446744073709551615ULL);
    EXPECT_EQ(m.total_slots_written, 0u);
    EXPECT_EQ(m.slot_count, 4u);
    EXPECT_EQ(m.reserved, 0u);
    EXPECT_EQ(m.creation_timestamp_ns, header()->creation_timestamp_ns);
    EXPECT_NE(m.creation_timestamp_ns, 0u);

    // A stored capacity of 0 is reported as one slot, the same reading that the layout computation
    // gives it.
    header()->ring_buffer_capacity = 0;
    ASSERT_EQ(slot_rw_get_metrics(header(), &m), 0);
    EXPECT_EQ(m.slot_count, 1u);
}

TEST_F(MetricsTest, EveryFieldIsCopiedAndResetFollowsItsRules) {
    // Distinct values expose two swapped fields, and nonzero ones make the later reset visible.
    for (size_t i = 0; i < std::size(kFields); ++i) {
        write_at(header(), kFields[i].header_offset, kFields[i].width, 1000 + i);
    }
    // These three have no counterpart in the table above. They are set so that the checks after
    // the reset can show it leaves them alone.
    header()->write_index = 77;
    header()->read_index = 66;
    header()->reader_timeout_count = 55;

    // Read and reset by name from another process.
    const auto child = test::run_in_child([&]() -> int {
        // Exit codes: 10 when the metrics cannot be read, 20 + i when field i is wrong, 11 when
        // the reset fails. With 31 fields the highest is 50, well within the 8 bits of an exit
        // code.
        DataBlockMetrics m{};
        if (datablock_get_metrics(name_.c_str(), &m) != 0) return 10;
        for (size_t i = 0; i < std::size(kFields); ++i) {
            if (read_at(&m, kFields[i].metrics_offset, kFields[i].width) != 1000 + i) return 20 + static_cast<int>(i);
        }
        return datablock_reset_metrics(name_.c_str()) == 0 ? 0 : 11;
    });
    // Turns a code of 20 or more back into the field's name, so the failure says which copy went
    // wrong.
    ASSERT_EQ(child.exit_code, 0) << "field " << (child.exit_code >= 20 ? kFields[child.exit_code - 20].name : "");

    for (const FieldPair &f : kFields) {
        // Read through the parent's own mapping, so this also shows that the child's reset reached
        // the shared memory.
        const uint64_t v = read_at(header(), f.header_offset, f.width);
        if (f.kept) {
            EXPECT_NE(v, 0u) << f.name;
        } else {
            EXPECT_EQ(v, 0u) << f.name;
        }
    }
    EXPECT_EQ(header()->write_index, 77u);
    EXPECT_EQ(header()->read_index, 66u);
    EXPECT_EQ(header()->reader_timeout_count, 55u); // counts on from where it was
    // The block must stay usable after a reset: opening by name needs the magic number, and the
    // layout checksum must still match the header.
    EXPECT_EQ(header()->magic_number, hub::kDataBlockMagic);
    EXPECT_TRUE(hub::validate_layout_checksum(header()));

    DataBlockMetrics m{};
    // A second reset, this time by header instead of by name, on counters that are already 0;
    // commit_index keeps its 1000 through both.
    ASSERT_EQ(slot_rw_reset_metrics(header()), 0);
    ASSERT_EQ(slot_rw_get_metrics(header(), &m), 0);
    EXPECT_EQ(m.commit_index, 1000u);
}

// The header may fill a text field to its last byte without a terminator, while the copy handed
// out always ends in one, at the cost of the last character.
TEST_F(MetricsTest, ChannelIdentityCutsFullFields) {
    std::memset(header()->hub_name, 'x', sizeof(header()->hub_name)); // 64 characters, no NUL
    ChannelIdentity id;
    // Nonzero filling, so the terminator found below must have been written by the call and was
    // not there by chance.
    std::memset(&id, 0x55, sizeof(id));
    ASSERT_EQ(slot_rw_get_channel_identity(header(), &id), 0);
    // The record's hub_name is 64 bytes as well: 63 characters and the terminator. Building a
    // string from it would run into producer_uid if the terminator were missing.
    EXPECT_EQ(std::string(id.hub_name), std::string(63, 'x'));
    EXPECT_STREQ(id.hub_uid, "HUB-UID-1");
    EXPECT_STREQ(id.producer_uid, "PROD-UID-1");
    EXPECT_STREQ(id.producer_name, "producer one");

    // The same cut through the lookup by name: 1 means the call failed, 2 that the text differs.
    const auto child = test::run_in_child([&]() -> int {
        ChannelIdentity remote{};
        if (datablock_get_channel_identity(name_.c_str(), &remote) != 0) return 1;
        return std::string(remote.hub_name) == std::string(63, 'x') &&
                       std::string(remote.producer_name) == "producer one"
                   ? 0
                   : 2;
    });
    EXPECT_EQ(child.exit_code, 0);
}

TEST_F(MetricsTest, ConsumerListingInIndexOrderUpToMaxCount) {
    // Fills an entry directly, without a consumer attaching. The pids are made up: being listed
    // depends on a nonzero consumer_pid, not on a running process.
    auto take = [this](int i, uint64_t pid, const std::string &uid, const std::string &name) {
        hub::ConsumerHeartbeat &e = header()->consumer_heartbeats[i];
        e.consumer_pid = pid;
        e.last_heartbeat_ns = 500 + i;
        std::memset(e.consumer_uid, 0, sizeof(e.consumer_uid));
        std::memset(e.consumer_name, 0, sizeof(e.consumer_name));
        // Capped at the field size, so a full-width text leaves no terminator; shorter ones end in
        // the zeros set above.
        std::memcpy(e.consumer_uid, uid.data(), std::min(uid.size(), sizeof(e.consumer_uid)));
        std::memcpy(e.consumer_name, name.data(), std::min(name.size(), sizeof(e.consumer_name)));
    };
    // 40 and 32 characters fill the two fields completely and come back as 39 and 31.
    take(1, 111, std::string(40, 'u'), std::string(32, 'n')); // full widths
    take(3, 333, "uid-3", "name-3");
    take(6, 666, "uid-6", "name-6");
    // A free entry is known by its pid of 0 alone; an old heartbeat time left in it must not get
    // it listed.
    header()->consumer_heartbeats[5].last_heartbeat_ns = 9; // free entry with a stale stamp

    ConsumerHeartbeatInfo out[8];
    int count = -1;
    // Three entries are taken but there is room for two: the lowest indexes, 1 and 3, are
    // returned, and `count` gives the number written, not the number taken.
    ASSERT_EQ(slot_rw_list_consumers(header(), out, 2, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(out[0].consumer_pid, 111u);
    // heartbeat_slot is the index in the header's table, not the position in `out`: the second
    // result has slot 3.
    EXPECT_EQ(out[0].heartbeat_slot, 1u);
    EXPECT_EQ(out[0].last_heartbeat_ns, 501u);
    EXPECT_EQ(std::string(out[0].consumer_uid), std::string(39, 'u'));
    EXPECT_EQ(std::string(out[0].consumer_name), std::string(31, 'n'));
    EXPECT_EQ(out[1].consumer_pid, 333u);
    EXPECT_EQ(out[1].heartbeat_slot, 3u);
    EXPECT_STREQ(out[1].consumer_name, "name-3");

    const auto child = test::run_in_child([&]() -> int {
        ConsumerHeartbeatInfo remote[8];
        int n = 0;
        // With room for 8 the count is exactly 3, which also shows that free entry 5 was skipped;
        // entry 6 comes third.
        if (datablock_list_consumers(name_.c_str(), remote, 8, &n) != 0 || n != 3) return 1;
        if (remote[2].consumer_pid != 666 || remote[2].heartbeat_slot != 6) return 2;
        return std::string(remote[2].consumer_uid) == "uid-6" ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 0);
}

// Null pointers and counts below 1 are refused with -1 by both families, the calls on a header and
// those by name. A max_count of 0 is an error too, not an empty listing.
TEST_F(MetricsTest, BadArgumentsGiveMinusOne) {
    DataBlockMetrics m{};
    ChannelIdentity id{};
    ConsumerHeartbeatInfo out[1];
    int count = 0;
    EXPECT_EQ(slot_rw_get_metrics(nullptr, &m), -1);
    EXPECT_EQ(slot_rw_get_metrics(header(), nullptr), -1);
    EXPECT_EQ(slot_rw_reset_metrics(nullptr), -1);
    EXPECT_EQ(slot_rw_get_channel_identity(nullptr, &id), -1);
    EXPECT_EQ(slot_rw_get_channel_identity(header(), nullptr), -1);
    EXPECT_EQ(slot_rw_list_consumers(header(), out, 0, &count), -1);
    EXPECT_EQ(slot_rw_list_consumers(header(), nullptr, 1, &count), -1);
    EXPECT_EQ(slot_rw_list_consumers(header(), out, 1, nullptr), -1);
    EXPECT_EQ(slot_rw_list_consumers(nullptr, out, 1, &count), -1);
    EXPECT_EQ(datablock_get_metrics(nullptr, &m), -1);
    // The name belongs to a published block that can be opened, so the refusal is due to the null
    // output pointer.
    EXPECT_EQ(datablock_get_metrics(name_.c_str(), nullptr), -1);
    EXPECT_EQ(datablock_reset_metrics(nullptr), -1);
    EXPECT_EQ(datablock_get_channel_identity(name_.c_str(), nullptr), -1);
    EXPECT_EQ(datablock_list_consumers(name_.c_str(), out, -1, &count), -1);
    EXPECT_EQ(datablock_list_consumers(name_.c_str(), out, 1, nullptr), -1);
}

TEST(MetricsByName, UnopenableBlocksLogWhy) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const std::string missing = test::unique_shm_name("metrics_missing");
    const std::string pending = test::unique_shm_name("metrics_pending");
    // The segment exists under its name but has not been published, so opening it is refused just
    // like a missing one, with the same message.
    hub::DataBlock unpublished(pending, small_config()); // no magic yet
    run_logged_scenario(
        [&](const ScenarioLog &log) {
            DataBlockMetrics m{};
            EXPECT_EQ(datablock_get_metrics(missing.c_str(), &m), -1);
            EXPECT_TRUE(log.has("[ERROR ]"));
            EXPECT_TRUE(log.has("recovery: Failed to open '" + missing + "' for diagnosis."));
            EXPECT_EQ(datablock_reset_metrics(pending.c_str()), -1);
            // The message carries the block's name, so the line logged earlier for the missing
            // block cannot satisfy this check.
            EXPECT_TRUE(log.has("recovery: Failed to open '" + pending + "' for diagnosis."));
            // A null name is caught before any lookup by name and gets a message of its own.
            EXPECT_FALSE(hub::open_for_recovery(nullptr).has_value());
            EXPECT_TRUE(log.has("recovery: Invalid arguments (null shm_name)."));
            // The opening step on its own reports failure as an empty optional; the calls by name
            // above return -1 for the same missing block.
            auto ctx = hub::open_for_recovery(missing.c_str());
            EXPECT_FALSE(ctx.has_value());
        });
}

} // namespace
