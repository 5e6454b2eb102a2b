// Sizes read from a segment's header are checked before any use: a header
// that claims more than its mapping holds is refused, with a text naming the
// segment and the sizes, by every path that opens a segment by name; and a
// segment name someone else holds is never taken over.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "block_test_support.hpp"
#include "facade_test_support.hpp"
#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_layout.hpp"
#include "hub/data_block_recovery.hpp"
#include "support/cross_process.hpp"
#include "support/fuzz_replay.hpp"

namespace {

namespace hub = quorvane::hub;
namespace test = quorvane::test;
using hub::SharedMemoryHeader;
using test::ScenarioLog;

// A 12 KiB block: header, one 64-byte slot record, its checksum entry, one
// 64-byte slot.
hub::DataBlockConfig tiny_config() {
    hub::DataBlockConfig c = test::facades::config_for(hub::ConsumerSyncPolicy::Sequential, 1);
    c.checksum_policy = hub::ChecksumPolicy::Enforced;
    return c;
}

struct ForgedSizes {
    const char *what;
    uint32_t capacity;
    uint32_t stride;
};

class ForgedHeader : public ::testing::TestWithParam<ForgedSizes> {};

TEST_P(ForgedHeader, EveryPathRefusesWithTheSizesAndNoneCrashes) {
    const ForgedSizes f = GetParam();
    test::facades::with_block([&](const std::string &name, const ScenarioLog &log) {
        auto p = test::facades::make_producer(name, tiny_config());
        ASSERT_TRUE(p);
        ASSERT_TRUE(test::facades::write_one(*p, 0));
        auto c = test::facades::attach(name);
        ASSERT_TRUE(c);
        test::facades::HeaderView view(name);
        ASSERT_EQ(view.block.mapped_size(), 12288u);
        view->ring_buffer_capacity = f.capacity;
        view->logical_unit_size = f.stride;
        const std::string capacity_text = "capacity " + std::to_string(f.capacity);

        std::string why;
        EXPECT_EQ(hub::open_datablock_for_diagnostic(name, &why), nullptr);
        EXPECT_NE(why.find("'" + name + "'"), std::string::npos) << why;
        EXPECT_NE(why.find(capacity_text), std::string::npos) << why;
        EXPECT_NE(why.find("stride " + std::to_string(f.stride)), std::string::npos) << why;

        SlotDiagnostic d{};
        EXPECT_EQ(datablock_diagnose_slot(name.c_str(), f.capacity - 1, &d), -2);
        EXPECT_EQ(datablock_force_reset_slot(name.c_str(), f.capacity - 1, true), RECOVERY_FAILED);
        EXPECT_EQ(datablock_release_zombie_readers(name.c_str(), 0, true), RECOVERY_FAILED);
        EXPECT_EQ(datablock_validate_integrity(name.c_str(), true), RECOVERY_FAILED);
        EXPECT_EQ(datablock_cleanup_dead_consumers(name.c_str()), RECOVERY_FAILED);
        EXPECT_GE(log.count("recovery: Failed to open '" + name + "' for diagnosis. DataBlock '" + name + "'"), 5u)
            << log.text();
        EXPECT_TRUE(log.has(capacity_text));

        // A consumer keeps the layout it checked at attach: a slot index
        // the forged capacity allows is still refused.
        EXPECT_FALSE(c->verify_checksum_slot(f.capacity > 1 ? f.capacity - 1 : 1));
        EXPECT_TRUE(c->verify_checksum_slot(0));

        // A new attachment refuses with the same kind of text.
        try {
            hub::DataBlock again(name);
            ADD_FAILURE() << "a forged header must be refused";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(capacity_text), std::string::npos) << e.what();
        }
        view->ring_buffer_capacity = 1; // let the writer's exit checks run on a sane header
        view->logical_unit_size = 64;
    });
}

INSTANTIATE_TEST_SUITE_P(Sizes, ForgedHeader,
                         ::testing::Values(ForgedSizes{"Capacity2to20", 1u << 20, 64},
                                           ForgedSizes{"StrideAndCapacityMax", UINT32_MAX, UINT32_MAX},
                                           ForgedSizes{"CapacityMax", UINT32_MAX, 64},
                                           ForgedSizes{"StrideMax", 1, UINT32_MAX}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(HeaderLayoutFault, OverflowIsNamedNotWrapped) {
    auto h = std::make_unique<SharedMemoryHeader>();
    h->ring_buffer_capacity = UINT32_MAX;
    h->logical_unit_size = UINT32_MAX;
    h->physical_page_size = 4096;
    EXPECT_THROW(hub::compute_layout_from_header(*h), std::invalid_argument);
    const std::string fault = hub::header_layout_fault(*h, 12288, "/seg");
    EXPECT_NE(fault.find("DataBlock '/seg'"), std::string::npos) << fault;
    EXPECT_NE(fault.find("64-bit"), std::string::npos) << fault;
    h->ring_buffer_capacity = 1;
    h->logical_unit_size = 64;
    hub::DataBlockLayout l;
    EXPECT_EQ(hub::header_layout_fault(*h, 12288, "/seg", &l), "");
    EXPECT_EQ(l.total_size, 12288u);
    EXPECT_NE(hub::header_layout_fault(*h, 12287, "/seg"), "");
}

// A name another user created first, open to everyone, holding what the
// producer would otherwise take as its segment: creation fails and the
// object stays as it was.
TEST(ForeignSegment, ProducerCreationIsRefusedAndTheObjectUnchanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's object";
    test::facades::with_block([&](const std::string &name, const ScenarioLog &) {
        ASSERT_TRUE(test::plant_shm_object(name, 65534, 0666));
        try {
            test::facades::make_producer(name, tiny_config());
            ADD_FAILURE() << "a foreign segment must be refused";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("shm_create: '" + name + "' exists and is not private to this user"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(test::planted_unchanged(name, 0666));
    });
}

TEST(Fuzz, DatablockHeaderCorpusReplays) {
    quorvane::test::replay_fuzz_corpus("datablock_header", LLVMFuzzerTestOneInput);
}

} // namespace
