// Segment layout: the creator's computation from a configuration, the
// attacher's from a header written with it, and the configuration refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "hub/data_block_config.hpp"
#include "hub/data_block_header.hpp"
#include "hub/data_block_layout.hpp"
#include "support/test_helpers.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {
namespace {

// One table row: four configuration inputs, then the offsets and sizes worked out by hand for
// them. Both layout computations are held to the same row.
struct LayoutCase {
    uint32_t capacity;
    // 0 asks for one physical page as the stride. 4294967232 is 2^32 - 64, the largest multiple of
    // 64 that a 32-bit header field can store.
    uint64_t unit_size;
    // Matters to the layout only when unit_size is 0. The regions stay aligned to 4096 even with
    // 4194304 byte pages, which is why that row still has its ring at 8192.
    uint32_t page_size;
    // 4294963200 is 2^32 - 4096, the largest multiple of 4096 that fits in 32 bits.
    uint64_t flex_size;
    // expected
    uint64_t stride;
    // 64 bytes per slot, starting right after the 4096 byte header: 4 slots take 256.
    uint64_t slot_state_size;
    // Follows the slot states with no padding: 4096 + 256 = 4352 for 4 slots.
    uint64_t checksum_offset;
    // 33 bytes per slot, so 4 slots take 132.
    uint64_t checksum_size;
    // End of the checksum table rounded up to 4096. The rows with 42 and 43 slots sit on either
    // side of a page boundary: 42 end at 8170 and give 8192, 43 end at 8267 and give 12288.
    uint64_t flex_offset;
    // The requested size rounded up to 4096: 5000 becomes 8192, 1 becomes 4096, and 0 stays 0.
    uint64_t flex_zone;
    // flex_offset + flex_zone, so without a flexible zone the ring starts at flex_offset itself.
    uint64_t ring_offset;
    // Capacity times the rounded stride, not the requested unit: 3 slots of 65 bytes take 3 * 128
    // = 384.
    uint64_t ring_size;
    // End of the ring rounded up to 4096: 16384 + 512 = 16896 gives 20480.
    uint64_t total;
};

// clang-format off
const LayoutCase kCases[] = {
    // C   unit         page      flex        | S           slots  cks_off cks_size F     Z           ring_off     ring_size    total
    {4,   100,         4096,     5000,         128,         256,   4352,   132,     8192, 8192,       16384,       512,         20480},
    {1,   0,           4096,     0,            4096,        64,    4160,   33,      8192, 0,          8192,        4096,        12288},
    {2,   0,           4194304,  0,            4194304,     128,   4224,   66,      8192, 0,          8192,        8388608,     8396800},
    {3,   1,           4096,     1,            64,          192,   4288,   99,      8192, 4096,       12288,       192,         16384},
    {3,   64,          4096,     0,            64,          192,   4288,   99,      8192, 0,          8192,        192,         12288},
    {3,   65,          4096,     0,            128,         192,   4288,   99,      8192, 0,          8192,        384,         12288},
    {42,  4096,        4096,     4096,         4096,        2688,  6784,   1386,    8192, 4096,       12288,       172032,      184320},
    {43,  4096,        4096,     0,            4096,        2752,  6848,   1419,    12288, 0,         12288,       176128,      188416},
    {1,   4294967232,  4096,     0,            4294967232,  64,    4160,   33,      8192, 0,          8192,        4294967232,  4294975488},
    {1,   64,          4096,     4294963200,   64,          64,    4160,   33,      8192, 4294963200, 4294971392,  64,          4294975488},
};
// clang-format on

DataBlockConfig make_config(const LayoutCase &c, ChecksumPolicy policy) {
    // checksum_type is not set here and keeps its default of 0, the type that has a checksum
    // table; the expected checksum sizes in the rows rely on that.
    DataBlockConfig cfg;
    cfg.ring_buffer_capacity = c.capacity;
    cfg.logical_unit_size = c.unit_size;
    cfg.physical_page_size = c.page_size;
    cfg.flexible_zone_size = c.flex_size;
    // Both policies default to 255, meaning unset, so they are chosen explicitly here.
    cfg.policy = DataBlockPolicy::RingBuffer;
    cfg.consumer_sync_policy = ConsumerSyncPolicy::Sequential;
    cfg.checksum_policy = policy;
    return cfg;
}

// The layout fields of a header as the creator writes them.
std::unique_ptr<SharedMemoryHeader> header_written_with(const DataBlockConfig &cfg, const DataBlockLayout &l) {
    auto h = std::make_unique<SharedMemoryHeader>(); // value-initialised: all zero
    h->version_major = kDataBlockVersionMajor;
    h->total_block_size = l.total_size;
    h->physical_page_size = cfg.physical_page_size;
    // The header holds the rounded stride, not the requested size: a unit of 100 is stored as 128.
    // The cast loses nothing because larger strides are refused when the layout is computed.
    h->logical_unit_size = static_cast<uint32_t>(l.stride);
    h->ring_buffer_capacity = cfg.ring_buffer_capacity;
    // Also stored after rounding, 8192 for a request of 5000. The attacher adds this value to the
    // zone's offset without rounding it again, so it has to be a multiple of 4096 already.
    h->flexible_zone_size = static_cast<uint32_t>(l.flexible_zone_size);
    h->checksum_type = static_cast<uint8_t>(cfg.checksum_type);
    h->checksum_policy = static_cast<uint32_t>(cfg.checksum_policy);
    return h;
}

// Uses EXPECT throughout so that one run reports all the fields that differ; `where` tells the
// config route from the header route in the failure output.
void expect_layout(const LayoutCase &c, const DataBlockLayout &l, const std::string &where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(l.ring_capacity, c.capacity);
    EXPECT_EQ(l.page_size, c.page_size);
    EXPECT_EQ(l.stride, c.stride);
    // The slot states begin one 4096 byte unit into the segment whatever the configuration, so
    // this is a constant and not a column of the table.
    EXPECT_EQ(l.slot_rw_state_offset, 4096u);
    EXPECT_EQ(l.slot_rw_state_size, c.slot_state_size);
    EXPECT_EQ(l.slot_checksum_offset, c.checksum_offset);
    EXPECT_EQ(l.slot_checksum_size, c.checksum_size);
    EXPECT_EQ(l.flexible_zone_offset, c.flex_offset);
    EXPECT_EQ(l.flexible_zone_size, c.flex_zone);
    EXPECT_EQ(l.ring_offset, c.ring_offset);
    EXPECT_EQ(l.ring_size, c.ring_size);
    EXPECT_EQ(l.total_size, c.total);
    // States the alignment rule itself, apart from the row's numbers. The checksum table is not
    // part of it: it may start at 4352, for example.
    EXPECT_EQ(l.total_size % 4096, 0u);
    EXPECT_EQ(l.flexible_zone_offset % 4096, 0u);
    EXPECT_EQ(l.ring_offset % 4096, 0u);
}

class LayoutTable : public ::testing::TestWithParam<LayoutCase> {};

// Round trip: lay out from the configuration, write the header from that result, then lay out
// again from the header alone. If the two disagreed, an attaching process would look for slots
// where the creator did not put them.
TEST_P(LayoutTable, ConfigAndWrittenHeaderAgreeUnderEveryChecksumPolicy) {
    const LayoutCase &c = GetParam();
    // The row expects the same numbers under both policies, so the checksum table keeps its space
    // even under None. The policy cannot move any region; only checksum_type can.
    for (ChecksumPolicy policy : {ChecksumPolicy::None, ChecksumPolicy::Enforced}) {
        const std::string tag = "checksum_policy " + std::to_string(static_cast<uint32_t>(policy));
        const DataBlockConfig cfg = make_config(c, policy);
        const DataBlockLayout from_cfg = compute_layout_from_config(cfg);
        expect_layout(c, from_cfg, "from config, " + tag);

        auto header = header_written_with(cfg, from_cfg);
        expect_layout(c, compute_layout_from_header(*header), "from header, " + tag);
    }
}

// Runs the test once per row, so a failing configuration shows up as its own test case.
INSTANTIATE_TEST_SUITE_P(Configurations, LayoutTable, ::testing::ValuesIn(kCases));

TEST(LayoutFromHeader, ChecksumType255MeansNoChecksumTable) {
    // 50 slots: 4096 + 64*50 = 7296 -> F 8192 without the table,
    // 4096 + 97*50 = 8946 -> F 12288 with it.
    auto h = std::make_unique<SharedMemoryHeader>();
    h->ring_buffer_capacity = 50;
    h->physical_page_size = 4096;
    h->logical_unit_size = 256;
    h->flexible_zone_size = 4096;

    // Without the table the slot states end at 7296, which still rounds to 8192; the 4096 byte
    // zone then puts the ring at 12288.
    h->checksum_type = 255;
    DataBlockLayout l = compute_layout_from_header(*h);
    EXPECT_EQ(l.slot_checksum_offset, 4096u + 64u * 50);
    EXPECT_EQ(l.slot_checksum_size, 0u);
    EXPECT_EQ(l.flexible_zone_offset, 8192u);
    EXPECT_EQ(l.ring_offset, 12288u);
    EXPECT_EQ(l.ring_size, 256u * 50);

    // Only the type changes, so the shift of one 4096 byte step in both offsets below comes from
    // the 1650 byte table alone.
    h->checksum_type = 0;
    l = compute_layout_from_header(*h);
    EXPECT_EQ(l.slot_checksum_size, 33u * 50);
    EXPECT_EQ(l.flexible_zone_offset, 12288u);
    EXPECT_EQ(l.ring_offset, 16384u);
}

// Zeros in a header have a defined meaning instead of giving an empty ring. One slot needs 64 + 33
// bytes after the header, ending at 4193, so the ring starts at 8192 and is one 4194304 byte page
// long.
TEST(LayoutFromHeader, ZeroCapacityIsOneSlotAndZeroStrideIsOnePage) {
    auto h = std::make_unique<SharedMemoryHeader>();
    h->ring_buffer_capacity = 0;
    h->physical_page_size = 4194304;
    h->logical_unit_size = 0;
    const DataBlockLayout l = compute_layout_from_header(*h);
    EXPECT_EQ(l.ring_capacity, 1u);
    EXPECT_EQ(l.stride, 4194304u);
    EXPECT_EQ(l.slot_rw_state_size, 64u);
    EXPECT_EQ(l.slot_checksum_size, 33u);
    EXPECT_EQ(l.ring_offset, 8192u);
    EXPECT_EQ(l.ring_size, 4194304u);
}

// The creator's rounding never yields 4097, so only a header written some other way can hold it.
// The zone starts at 8192, which would put the ring at 12289, and the computation throws instead
// of returning that.
TEST(LayoutFromHeader, UnalignedFlexibleZoneIsALogicError) {
    auto h = std::make_unique<SharedMemoryHeader>();
    h->ring_buffer_capacity = 1;
    h->physical_page_size = 4096;
    h->flexible_zone_size = 4097;
    try {
        compute_layout_from_header(*h);
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        // std::invalid_argument derives from std::logic_error and would be caught here too; the
        // exact text tells the internal error from a configuration refusal.
        EXPECT_STREQ(e.what(), "Internal error: ring-buffer offset is not PAGE_ALIGNMENT (4096 bytes)-aligned. "
                               "This violates the memory layout design.");
    }
}

struct Refusal {
    uint64_t unit_size;
    uint64_t flex_size;
    uint32_t capacity;
    const char *text;
};

// The size limits are one byte wide: 4294967233 would round up to 2^32, and so would a zone of
// 4294963201, and neither fits the 32-bit header field. UINT64_MAX is tried as well because
// rounding it up wraps round to 0, which would look like a small value.
TEST(LayoutFromConfig, RefusesWhatTheHeaderCannotStore) {
    // In the last row the ring alone still fits in 64 bits: (2^32 - 1) * (2^32 - 64) falls about
    // 65 * 2^32 short of 2^64. The 97 bytes per slot of states and checksums carry the sum past
    // the end, so the check has to cover the whole total.
    const Refusal refusals[] = {
        {4294967233ULL, 0, 1, "logical_unit_size exceeds maximum storable in header"},
        {UINT64_MAX, 0, 1, "logical_unit_size exceeds maximum storable in header"},
        {64, 4294963201ULL, 1, "flexible_zone_size exceeds maximum storable in header"},
        {64, UINT64_MAX, 1, "flexible_zone_size exceeds maximum storable in header"},
        // both too large: the stride is checked first
        {4294967233ULL, 4294963201ULL, 1, "logical_unit_size exceeds maximum storable in header"},
        // a ring that would wrap the 64-bit total
        {4294967232ULL, 0, UINT32_MAX, "DataBlock layout exceeds the 64-bit address range"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.text);
        DataBlockConfig cfg;
        cfg.physical_page_size = 4096;
        cfg.ring_buffer_capacity = r.capacity;
        cfg.logical_unit_size = r.unit_size;
        cfg.flexible_zone_size = r.flex_size;
        try {
            compute_layout_from_config(cfg);
            // ADD_FAILURE rather than FAIL: FAIL would return from the test and leave the
            // remaining rows untried.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), r.text);
        }
    }
    // The limits themselves pass.
    DataBlockConfig ok;
    ok.physical_page_size = 4096;
    ok.ring_buffer_capacity = 1;
    ok.logical_unit_size = 4294967232ULL;
    ok.flexible_zone_size = kMaxFlexibleZoneSize;
    // The limit check can be called on its own, without computing a layout; the next line shows
    // that the full computation accepts the same values.
    EXPECT_NO_THROW(check_layout_limits(ok));
    EXPECT_EQ(compute_layout_from_config(ok).stride, 4294967232ULL);
}

TEST(DataBlockConfigDefaults, UnsetUntilTheProducerChooses) {
    // Sizes of 0 and policies of 255 mark choices not yet made. The two checksum settings differ:
    // they start at 0 and 2, not at the unset value.
    const DataBlockConfig cfg;
    EXPECT_EQ(cfg.shared_secret, 0u);
    EXPECT_EQ(cfg.physical_page_size, 0u);
    EXPECT_EQ(cfg.logical_unit_size, 0u);
    EXPECT_EQ(cfg.ring_buffer_capacity, 0u);
    EXPECT_EQ(static_cast<uint32_t>(cfg.policy), 255u);
    EXPECT_EQ(static_cast<uint32_t>(cfg.consumer_sync_policy), 255u);
    EXPECT_EQ(static_cast<uint32_t>(cfg.checksum_type), 0u);
    EXPECT_EQ(static_cast<uint32_t>(cfg.checksum_policy), 2u);
    EXPECT_EQ(cfg.flexible_zone_size, 0u);
    // The numbers behind the enumerators are pinned because such values are stored in the shared
    // header, as checksum_policy is; renumbering would change what another process reads there.
    EXPECT_EQ(static_cast<uint32_t>(DataBlockPolicy::RingBuffer), 2u);
    EXPECT_EQ(static_cast<uint32_t>(ConsumerSyncPolicy::Sequential_sync), 2u);
    EXPECT_EQ(static_cast<uint32_t>(DataBlockPageSize::Size16M), 16777216u);
    EXPECT_EQ(static_cast<uint8_t>(DataBlockOpenMode::ReadAttach), 2u);
}

TEST(SystemPageSize, ClassOfThisMachinesPage) {
    const long page = ::sysconf(_SC_PAGESIZE);
    // The smallest of the three classes that holds the page: a 16384 byte page counts as 4194304.
    const uint32_t expected = page <= 4096 ? 4096u : page <= 4194304 ? 4194304u : 16777216u;
    EXPECT_EQ(system_page_size(), expected);
    EXPECT_EQ(system_page_size(), static_cast<uint32_t>(DataBlockPageSize::Size4K)); // x86-64 Linux
}

TEST(SharedFields, AtomicAccessAtOwnWidth) {
    auto h = std::make_unique<SharedMemoryHeader>();
    // The header's members are plain fields; shared_field gives atomic access to one in place, so
    // the struct layout stays the same for other processes.
    shared_field(h->write_index).fetch_add(3, std::memory_order_acq_rel);
    shared_field(h->active_consumer_count).fetch_add(1);
    shared_field(h->magic_number).store(kDataBlockMagic, std::memory_order_release);
    EXPECT_EQ(load_shared(h->write_index), 3u);
    EXPECT_EQ(load_shared(h->active_consumer_count), 1u);
    EXPECT_EQ(load_shared(h->magic_number), kDataBlockMagic);
    // Nothing above stores to this field. A load wider than the field would bring in neighbouring
    // bytes and could read nonzero.
    EXPECT_EQ(load_shared(h->checksum_type), 0u);
}

TEST(SharedFields, CountersAndClaimsStayExactAcrossProcesses) {
    const std::string name = test::unique_shm_name("hdr_atomics");
    // New shared memory is zero-filled, which the test relies on: the counters start at 0 and a
    // consumer_pid of 0 marks a free entry.
    platform::ShmHandle shm = platform::shm_create(name.c_str(), sizeof(SharedMemoryHeader), platform::kShmUnlinkFirst);
    ASSERT_NE(shm.addr, nullptr);
    auto *h = static_cast<SharedMemoryHeader *>(shm.addr);

    constexpr int kChildren = 4;
    constexpr uint64_t kIncrements = 20000;
    pid_t pids[kChildren];
    for (pid_t &pid : pids) {
        // The children use the parent's mapping through `h`, so their updates land in the same
        // memory.
        pid = test::spawn_child([h] {
            for (uint64_t i = 0; i < kIncrements; ++i) {
                // Plain increments from 4 processes would overwrite one another and lose counts.
                // Relaxed order is enough, since the parent reads the totals only after it has
                // waited for the children.
                shared_field(h->total_slots_written).fetch_add(1, std::memory_order_relaxed);
                shared_field(h->active_consumer_count).fetch_add(1, std::memory_order_relaxed);
            }
            // Exactly one process wins each heartbeat entry.
            int won = 0;
            for (ConsumerHeartbeat &hb : h->consumer_heartbeats) {
                // Set again for each entry: a failed exchange writes the pid it found into
                // `expected`, and the next entry would then be compared with that pid instead of
                // 0.
                uint64_t expected = 0;
                // The strong form matters: a weak exchange may fail on a free entry, which could
                // then end up claimed by nobody and make the sum too small.
                if (shared_field(hb.consumer_pid).compare_exchange_strong(expected, platform::get_pid())) ++won;
            }
            // The number of wins travels as the exit code; it cannot exceed the number of entries,
            // so it fits.
            return won;
        });
    }
    int claimed = 0;
    for (pid_t pid : pids) {
        const test::ChildResult r = test::wait_child(pid);
        // A child ended by a signal has no win count to add, so the test stops here.
        ASSERT_TRUE(r.exited);
        claimed += r.exit_code;
    }
    // 4 * 20000 = 80000, with no increment lost.
    EXPECT_EQ(load_shared(h->total_slots_written), kChildren * kIncrements);
    EXPECT_EQ(load_shared(h->active_consumer_count), kChildren * kIncrements);
    // How the wins are split between the children is left open, one may take all of them; only the
    // sum is fixed.
    EXPECT_EQ(claimed, static_cast<int>(kMaxConsumerHeartbeats));

    // Closing drops this process's mapping; the name lasts until it is unlinked, even after the
    // process ends.
    platform::shm_close(&shm);
    platform::shm_unlink(name.c_str());
}

} // namespace
} // namespace quorvane::hub
