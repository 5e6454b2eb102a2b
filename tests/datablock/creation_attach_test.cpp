// Segment creation, attachment checks across processes, the attach wait and
// the diagnostic open. The test process creates segments; forked children
// attach to them, so every attachment maps a segment made by another process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "block_test_support.hpp"
#include "hub/data_block.hpp"
#include "hub/data_block_attach.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/header_layout_schema.hpp"
#include "hub/hub_module.hpp"
#include "support/cross_process.hpp"
#include "support/logged_scenario.hpp"
#include "support/small_dev_shm.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"
#include "utils/platform.hpp"

namespace {

using namespace quorvane;
using quorvane::test::blocks::make_published;
using quorvane::test::blocks::small_config;
using quorvane::test::run_logged_scenario;
using quorvane::test::ScenarioLog;
using quorvane::test::ScenarioSetup;

// Removes the segment name however the test ends.
struct ShmName {
    std::string name;
    explicit ShmName(const char *prefix) : name(test::unique_shm_name(prefix)) {}
    ~ShmName() { platform::shm_unlink(name.c_str()); }
    operator const std::string &() const { return name; }
};

template <typename E, typename F>
std::string thrown_text(F &&f) {
    try {
        f();
    } catch (const E &e) {
        return e.what();
    } catch (const std::exception &e) {
        return std::string("wrong exception type: ") + e.what();
    }
    return "nothing thrown";
}

schema::SchemaInfo schema_of(const std::string &name, uint8_t seed, uint16_t major, uint16_t minor = 0,
                             uint16_t patch = 0) {
    schema::SchemaInfo s;
    s.name = name;
    for (size_t i = 0; i < s.hash.size(); ++i) s.hash[i] = static_cast<uint8_t>(seed + i);
    s.version = {major, minor, patch};
    return s;
}

// ---------------------------------------------------------------------------
// Creation

TEST(DataBlockCreation, RefusedConfigurationsLogAndThrowInOrder) {
    struct Case {
        const char *what;
        void (*edit)(hub::DataBlockConfig &);
        const char *log; // empty: no log line
        const char *text;
    };
    const Case cases[] = {
        {"policy", [](hub::DataBlockConfig &c) { c.policy = hub::DataBlockPolicy::Unset; },
         "config.policy must be set explicitly (Single, DoubleBuffer, or RingBuffer).",
         "DataBlockConfig::policy must be set explicitly"},
        {"sync policy (policy also unset later in order)",
         [](hub::DataBlockConfig &c) {
             c.consumer_sync_policy = hub::ConsumerSyncPolicy::Unset;
             c.ring_buffer_capacity = 0;
         },
         "config.consumer_sync_policy must be set explicitly (Latest_only, Sequential, or Sequential_sync).",
         "DataBlockConfig::consumer_sync_policy must be set explicitly"},
        {"page size", [](hub::DataBlockConfig &c) { c.physical_page_size = 0; },
         "config.physical_page_size must be set explicitly (Size4K, Size4M, or Size16M).",
         "DataBlockConfig::physical_page_size must be set explicitly"},
        {"capacity", [](hub::DataBlockConfig &c) { c.ring_buffer_capacity = 0; },
         "config.ring_buffer_capacity must be set explicitly (>= 1).",
         "DataBlockConfig::ring_buffer_capacity must be set (1 or more)"},
        {"checksum type", [](hub::DataBlockConfig &c) { c.checksum_type = hub::ChecksumType::Unset; },
         "config.checksum_type must be set (e.g. BLAKE2b). Checksum is mandatory.",
         "DataBlockConfig::checksum_type must be set"},
        {"stride", [](hub::DataBlockConfig &c) { c.logical_unit_size = 4294967233ULL; }, "",
         "logical_unit_size exceeds maximum storable in header"},
    };
    const ShmName name("refuse");
    run_logged_scenario([&](const ScenarioLog &log) {
        for (const Case &k : cases) {
            hub::DataBlockConfig c = small_config();
            k.edit(c);
            EXPECT_EQ(thrown_text<std::invalid_argument>([&] { hub::DataBlock b(name, c); }), k.text) << k.what;
            if (*k.log != '\0') {
                EXPECT_TRUE(log.has("[ERROR ]") && log.has("DataBlock '" + name.name + "': " + k.log)) << k.what;
            }
            // Nothing was created.
            platform::ShmHandle h = platform::shm_attach(name.name.c_str());
            EXPECT_EQ(h.addr, nullptr) << k.what;
            platform::shm_close(&h);
        }
        EXPECT_FALSE(log.has("logical_unit_size"));
    }, ScenarioSetup().with_hub());
}

// A configuration whose segment would not fit is refused before anything is
// made, with its size named: one just above the limit, and one larger than
// /dev/shm has free. Made anyway, such a segment fills /dev/shm as it is
// written, so the tries run in a child killed after a generous bound, and
// whatever is left under the names is removed.
TEST(DataBlockCreation, SegmentsAboveTheLimitOrTheFreeSpaceAreRefused) {
    struct statvfs fs {};
    ASSERT_EQ(::statvfs("/dev/shm", &fs), 0);
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    constexpr uint64_t kUnit = uint64_t{1} << 30; // large slots keep the slot tables small
    struct Case {
        const char *what;
        uint32_t capacity;
    };
    const Case cases[] = {
        {"just above the limit", static_cast<uint32_t>(hub::kMaxDataBlockSize / kUnit)},
        {"above the free space", static_cast<uint32_t>(free_bytes / kUnit + 1)},
    };
    const ShmName above_limit("above_limit");
    const ShmName above_free("above_free");
    const std::string *names[] = {&above_limit.name, &above_free.name};
    const pid_t child = test::spawn_logged_scenario(
        [&](const ScenarioLog &log) {
            for (size_t i = 0; i < std::size(cases); ++i) {
                hub::DataBlockConfig c = small_config();
                c.logical_unit_size = kUnit;
                c.ring_buffer_capacity = cases[i].capacity;
                const uint64_t total = hub::compute_layout_from_config(c).total_size;
                const std::string size_text = "a segment of " + std::to_string(total) + " bytes is ";
                std::string why;
                try {
                    hub::DataBlock b(*names[i], c);
                } catch (const std::exception &e) {
                    why = e.what();
                }
                EXPECT_NE(why.find(size_text), std::string::npos) << cases[i].what << ": " << why;
                const bool over_limit = total > hub::kMaxDataBlockSize;
                EXPECT_NE(why.find(over_limit ? "above the limit of 68719476736 bytes" : "free on /dev/shm"),
                          std::string::npos)
                    << cases[i].what << ": " << why;
                EXPECT_TRUE(log.has("[ERROR ]") && log.has(size_text)) << cases[i].what;
                EXPECT_FALSE(test::shm_exists(*names[i])) << cases[i].what;
            }
        },
        ScenarioSetup().with_hub());
    const test::ChildResult r = test::wait_child_for(child, test::scaled(std::chrono::seconds(60)));
    EXPECT_TRUE(r.exited && r.exit_code == 0) << "killed: " << r.signaled << "\n" << r.output;
    for (const std::string *name : names) {
        EXPECT_FALSE(test::shm_exists(*name)) << *name;
    }
}

// Writes every page of the block's mapping with the byte it holds: a page
// the segment's filesystem cannot back ends the process with SIGBUS.
void touch_every_page(const hub::DataBlock &block) {
    auto *bytes = reinterpret_cast<volatile unsigned char *>(block.header());
    for (uint64_t at = 0; at < block.mapped_size(); at += 4096) bytes[at] = bytes[at];
}

// Two blocks that each fit /dev/shm alone but not together, made one after
// the other: the free space the first leaves looks large enough until its
// pages are used, yet the second is refused at creation with the free-space
// error and nothing left under its name, and the first takes a write on
// every page. Run in a child whose own /dev/shm holds one and a half blocks.
TEST(DataBlockCreation, ABlockTheFreeSpaceCannotBackBesideAnotherIsRefused) {
    if (const std::string why = test::small_dev_shm_refusal(); !why.empty()) GTEST_SKIP() << why;
    hub::DataBlockConfig c = small_config();
    c.logical_unit_size = 4096;
    c.ring_buffer_capacity = 128;
    const uint64_t total = hub::compute_layout_from_config(c).total_size;
    const uint64_t dev_shm_bytes = (total + total / 2 + 4095) / 4096 * 4096;
    const std::string first = test::unique_shm_name("room_first");
    const std::string second = test::unique_shm_name("room_second");
    const pid_t child = test::spawn_child([&]() -> int {
        if (!test::mount_small_dev_shm(dev_shm_bytes)) return 100;
        const auto scenario = [&](const ScenarioLog &log) {
            hub::DataBlock a(first, c);
            std::optional<hub::DataBlock> b;
            std::string why;
            try {
                b.emplace(second, c);
            } catch (const std::runtime_error &e) {
                why = e.what();
            }
            EXPECT_FALSE(b.has_value()) << "the second block was made";
            const std::string refusal = "a segment of " + std::to_string(total) + " bytes is larger than the ";
            EXPECT_NE(why.find(refusal), std::string::npos) << why;
            EXPECT_NE(why.find(" free on /dev/shm"), std::string::npos) << why;
            EXPECT_TRUE(log.has("[ERROR ]") && log.has(refusal));
            EXPECT_FALSE(test::shm_exists(second));
            touch_every_page(a);
            if (b) touch_every_page(*b);
        };
        return test::scenario_main(scenario, ScenarioSetup().with_hub());
    });
    const test::ChildResult r = test::wait_child_for(child, test::scaled(std::chrono::seconds(60)));
    EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.signal == SIGBUS ? " (SIGBUS)" : "");
    EXPECT_EQ(r.exit_code, 0) << "100: the private /dev/shm was refused";
}

TEST(DataBlockCreation, FillsTheHeaderAndPublishesLast) {
    const ShmName name("create");
    hub::DataBlockConfig c = small_config();
    c.hub_name = std::string(70, 'h');
    const uint64_t before = platform::monotonic_time_ns();
    hub::DataBlock block(name, c);
    hub::SharedMemoryHeader *h = block.header();

    // Everything but the magic is in place before publication.
    EXPECT_EQ(h->magic_number, 0u);
    EXPECT_EQ(h->version_major, 1);
    EXPECT_EQ(h->version_minor, 0);
    EXPECT_EQ(h->total_block_size, 20480u); // C=4, unit 100, zone 5000
    EXPECT_EQ(block.mapped_size(), 20480u);
    EXPECT_EQ(hub::header_shared_secret(h), 0x1122334455667788ULL);
    EXPECT_EQ(h->policy, 2u);
    EXPECT_EQ(h->consumer_sync_policy, 1u);
    EXPECT_EQ(h->logical_unit_size, 128u);
    EXPECT_EQ(h->ring_buffer_capacity, 4u);
    EXPECT_EQ(h->flexible_zone_size, 8192u);
    EXPECT_EQ(h->checksum_type, 0u);
    EXPECT_EQ(h->checksum_policy, 2u);
    EXPECT_EQ(h->commit_index, hub::kNoCommit);
    EXPECT_EQ(h->write_index, 0u);
    EXPECT_GE(h->creation_timestamp_ns, before);
    EXPECT_EQ(h->producer_pid, platform::get_pid());
    EXPECT_TRUE(hub::validate_layout_checksum(h));
    EXPECT_NO_THROW(hub::validate_header_layout_hash(h));
    EXPECT_EQ(h->hub_name[0], '\0'); // identity comes with publication
    EXPECT_EQ(block.open_mode(), hub::DataBlockOpenMode::Create);
    EXPECT_EQ(reinterpret_cast<std::byte *>(block.slot_rw_state(0)) - reinterpret_cast<std::byte *>(h), 4096);
    EXPECT_EQ(block.slot_rw_state(4), nullptr);
    EXPECT_EQ(block.flexible_zone() - reinterpret_cast<std::byte *>(h), 8192);
    EXPECT_EQ(block.ring() - reinterpret_cast<std::byte *>(h), 16384);
    EXPECT_EQ(block.slot_buffer(3) - block.ring(), 3 * 128);
    EXPECT_EQ(reinterpret_cast<std::byte *>(block.slot_checksum_entry(1)) - reinterpret_cast<std::byte *>(h),
              4096 + 4 * 64 + 33);

    const schema::SchemaInfo slot = schema_of("Slot", 7, 3, 2, 1);
    hub::publish_created_datablock(block, c, nullptr, &slot);
    EXPECT_EQ(h->magic_number, hub::kDataBlockMagic);
    EXPECT_EQ(h->schema_version, (3u << 22) | (2u << 12) | 1u);
    EXPECT_EQ(std::memcmp(h->datablock_schema_hash, slot.hash.data(), 32), 0);
    EXPECT_EQ(std::string(h->hub_name), std::string(63, 'h'));
    EXPECT_EQ(std::string(h->producer_name), "producer one");
}

TEST(DataBlockCreation, ZeroSecretLeavesAllSecretBytesRandom) {
    const ShmName a("rnd_a"), b("rnd_b");
    hub::DataBlock x(a, small_config(0)), y(b, small_config(0));
    EXPECT_NE(std::memcmp(x.header()->shared_secret, y.header()->shared_secret, 64), 0);
    EXPECT_NE(hub::header_shared_secret(x.header()), 0u);
}

TEST(DataBlockCreation, DestroyingTheCreatorUnlinksWhileAReaderMapsIt) {
    const ShmName name("unlink");
    auto creator = make_published(name);
    hub::DataBlock reader(name.name);
    EXPECT_EQ(reader.open_mode(), hub::DataBlockOpenMode::ReadAttach);
    creator.reset();
    platform::ShmHandle gone = platform::shm_attach(name.name.c_str());
    EXPECT_EQ(gone.addr, nullptr);
    // The reader's mapping stays valid.
    EXPECT_EQ(reader.header()->magic_number, hub::kDataBlockMagic);
    EXPECT_THROW(hub::DataBlock again(name.name), std::runtime_error);
}

TEST(DataBlockCreation, CreatingUnderALiveNameReplacesTheSegment) {
    const ShmName name("replace");
    auto first = make_published(name);
    hub::DataBlock old_reader(name.name);
    hub::DataBlockConfig c2 = small_config();
    c2.ring_buffer_capacity = 8;
    auto second = make_published(name, c2);
    EXPECT_EQ(old_reader.header()->ring_buffer_capacity, 4u); // old memory
    hub::DataBlock new_reader(name.name);
    EXPECT_EQ(new_reader.header()->ring_buffer_capacity, 8u);
    old_reader.header()->write_index = 99;
    EXPECT_EQ(new_reader.header()->write_index, 0u);
}

// ---------------------------------------------------------------------------
// Attaching: constructor checks (exceptions)

TEST(DataBlockAttach, ConstructorRefusalsAcrossProcesses) {
    struct Case {
        const char *what;
        void (*edit)(hub::SharedMemoryHeader *);
        bool logic_error;
        const char *consumer_text; // after "DataBlock '<name>' "
        const char *attacher_text;
    };
    const Case cases[] = {
        {"version", [](hub::SharedMemoryHeader *h) { h->version_major = 2; }, false,
         "version mismatch. Producer: 2.0, Consumer: 1.0", "version mismatch. Creator: 2.0, Attacher: 1.0"},
        {"minor version", [](hub::SharedMemoryHeader *h) { h->version_minor = 1; }, false,
         "version mismatch. Producer: 1.1, Consumer: 1.0", "version mismatch. Creator: 1.1, Attacher: 1.0"},
        {"size", [](hub::SharedMemoryHeader *h) { h->total_block_size = 4096; }, false,
         "size mismatch. Expected 4096, got 20480", "size mismatch. Expected 4096, got 20480"},
        {"alignment", [](hub::SharedMemoryHeader *h) { h->flexible_zone_size = 100; }, true, "", ""},
    };
    for (const Case &k : cases) {
        const ShmName name("ctor");
        auto creator = make_published(name);
        k.edit(creator->header());
        const auto child = test::run_in_child([&]() -> int {
            const std::string prefix = "DataBlock '" + name.name + "' ";
            if (k.logic_error) {
                const std::string want =
                    "Internal error: ring-buffer offset is not PAGE_ALIGNMENT (4096 bytes)-aligned. This violates "
                    "the memory layout design.";
                EXPECT_EQ(thrown_text<std::logic_error>([&] { hub::DataBlock b(name.name); }), want);
                EXPECT_EQ(thrown_text<std::logic_error>(
                              [&] { hub::DataBlock b(name.name, hub::DataBlockOpenMode::WriteAttach); }),
                          want);
            } else {
                EXPECT_EQ(thrown_text<std::runtime_error>([&] { hub::DataBlock b(name.name); }),
                          prefix + k.consumer_text);
                EXPECT_EQ(thrown_text<std::runtime_error>(
                              [&] { hub::DataBlock b(name.name, hub::DataBlockOpenMode::WriteAttach); }),
                          prefix + k.attacher_text);
            }
            return ::testing::Test::HasFailure() ? 1 : 0;
        });
        EXPECT_EQ(child.exit_code, 0) << k.what << "\n" << child.output;
    }
}

TEST(DataBlockAttach, MissingSegmentThrowsWithErrno) {
    const ShmName name("missing");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { hub::DataBlock b(name.name); }),
              "shm_attach failed for consumer '" + name.name + "'. Error: " + std::to_string(ENOENT));
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { hub::DataBlock b(name.name, hub::DataBlockOpenMode::ReadAttach); }),
              "shm_attach failed for attaching '" + name.name + "'. Error: " + std::to_string(ENOENT));
}

TEST(DataBlockAttach, OpenLogsAndModes) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const ShmName name("modes");
    auto creator = make_published(name);
    run_logged_scenario([&](const ScenarioLog &log) {
        {
            hub::DataBlock r(name.name);
            hub::DataBlock w(name.name, hub::DataBlockOpenMode::WriteAttach);
            hub::DataBlock ra(name.name, hub::DataBlockOpenMode::ReadAttach);
            EXPECT_EQ(w.open_mode(), hub::DataBlockOpenMode::WriteAttach);
            EXPECT_EQ(r.stride(), 128u);
            EXPECT_EQ(r.ring_capacity(), 4u);
            EXPECT_EQ(r.flexible_zone_size(), 8192u);
            EXPECT_EQ(r.ring() - reinterpret_cast<std::byte *>(r.header()), 16384);
        }
        EXPECT_TRUE(log.has("DataBlock '" + name.name + "' opened by consumer. Total size 20480 bytes."));
        EXPECT_TRUE(log.has("DataBlock '" + name.name + "' attached (write-attach) with total size 20480 bytes."));
        EXPECT_TRUE(log.has("DataBlock '" + name.name + "' attached (read-attach) with total size 20480 bytes."));
        EXPECT_FALSE(log.has("shared memory removed")); // attachers never unlink
    }, ScenarioSetup().with_hub());
    platform::ShmHandle still = platform::shm_attach(name.name.c_str());
    EXPECT_NE(still.addr, nullptr);
    platform::shm_close(&still);
}

// ---------------------------------------------------------------------------
// Attaching: refusal checks (null results) in a logged child

struct RefusalCase {
    const char *what;
    uint64_t secret;
    bool expect_config_mismatch; // pass an expected config with capacity 5
    void (*edit)(hub::SharedMemoryHeader *);
    const char *consumer_log; // first line expected, "" for none
    const char *second_log;   // second line expected, "" for none
    uint64_t schema_mismatch_added;
};

class AttachRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AttachRefusal, ConsumerRefusesWithItsLogLines) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const RefusalCase &k = GetParam();
    const ShmName name("refusal");
    auto creator = make_published(name);
    if (k.edit) k.edit(creator->header());
    run_logged_scenario([&](const ScenarioLog &log) {
        hub::DataBlock block(name.name);
        hub::DataBlockConfig expected = small_config();
        if (k.expect_config_mismatch) expected.ring_buffer_capacity = 5;
        const uint64_t before = block.header()->schema_mismatch_count;
        EXPECT_FALSE(hub::check_datablock_attach(block, k.secret, &expected, nullptr, nullptr,
                                                 hub::AttachRole::Consumer));
        EXPECT_EQ(block.header()->schema_mismatch_count - before, k.schema_mismatch_added);
        const std::string text = log.text();
        if (*k.consumer_log == '\0') {
            EXPECT_EQ(text.find("[WARN"), std::string::npos) << text;
            EXPECT_EQ(text.find("[ERROR"), std::string::npos) << text;
        } else {
            std::string first = k.consumer_log;
            const auto at = first.find("{}");
            if (at != std::string::npos) first.replace(at, 2, name.name);
            EXPECT_NE(text.find("[WARN  ]"), std::string::npos) << text;
            EXPECT_NE(text.find(first), std::string::npos) << text;
            std::string second = k.second_log;
            const auto at2 = second.find("{}");
            if (at2 != std::string::npos) second.replace(at2, 2, name.name);
            EXPECT_NE(text.find(second), std::string::npos) << text;
        }
    }, ScenarioSetup().with_hub());
}

INSTANTIATE_TEST_SUITE_P(
    DataBlockAttach, AttachRefusal,
    ::testing::Values(
        RefusalCase{"secret", 0, false, nullptr, "", "", 0},
        RefusalCase{"header layout", 0x1122334455667788ULL, false,
                    [](hub::SharedMemoryHeader *h) { h->header_layout_hash[5] ^= 0xFF; },
                    "[DataBlock:{}] Header layout mismatch during consumer attachment (ABI incompatibility)", "", 1},
        RefusalCase{"layout checksum", 0x1122334455667788ULL, false,
                    [](hub::SharedMemoryHeader *h) { h->policy = 0; },
                    "[DataBlock] Layout checksum validation failed during consumer attachment.",
                    "[DataBlock:{}] Layout checksum or config mismatch during consumer attachment.", 0},
        RefusalCase{"expected config", 0x1122334455667788ULL, true, nullptr,
                    "[DataBlock] Config mismatch during consumer attachment: flex_zone=true, cap=false, page=true, "
                    "stride=true, checksum=true",
                    "[DataBlock:{}] Layout checksum or config mismatch during consumer attachment.", 0}),
    [](const auto &info) {
        std::string n = info.param.what;
        for (char &ch : n) {
            if (ch == ' ') ch = '_';
        }
        return n;
    });

TEST(DataBlockAttach, ExpectedConfigComparesFiveThings) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const ShmName name("cfg5");
    auto creator = make_published(name);
    const hub::SharedMemoryHeader *h = creator->header();
    struct Case {
        void (*edit)(hub::DataBlockConfig &);
        const char *line;
    };
    const Case cases[] = {
        {[](hub::DataBlockConfig &) {}, nullptr},
        {[](hub::DataBlockConfig &c) { c.flexible_zone_size = 8192; }, nullptr}, // rounds to the same zone
        {[](hub::DataBlockConfig &c) { c.logical_unit_size = 65; }, nullptr},     // stride 128
        {[](hub::DataBlockConfig &c) {
             c.policy = hub::DataBlockPolicy::Single;
             c.consumer_sync_policy = hub::ConsumerSyncPolicy::Latest_only;
             c.checksum_policy = hub::ChecksumPolicy::None;
         },
         nullptr}, // policies are not compared
        {[](hub::DataBlockConfig &c) { c.flexible_zone_size = 9000; },
         "flex_zone=false, cap=true, page=true, stride=true, checksum=true"},
        {[](hub::DataBlockConfig &c) { c.physical_page_size = 4194304; },
         "flex_zone=true, cap=true, page=false, stride=true, checksum=true"},
        {[](hub::DataBlockConfig &c) { c.logical_unit_size = 129; },
         "flex_zone=true, cap=true, page=true, stride=false, checksum=true"},
        {[](hub::DataBlockConfig &c) { c.checksum_type = hub::ChecksumType::Unset; },
         "flex_zone=true, cap=true, page=true, stride=true, checksum=false"},
    };
    run_logged_scenario(
        [&](const ScenarioLog &log) {
            EXPECT_TRUE(hub::validate_attach_layout_and_config(h, nullptr));
            for (const Case &k : cases) {
                hub::DataBlockConfig c = small_config();
                k.edit(c);
                EXPECT_EQ(hub::validate_attach_layout_and_config(h, &c), k.line == nullptr) << (k.line ? k.line : "");
                if (k.line) {
                    EXPECT_TRUE(log.has(k.line)) << k.line;
                }
            }
        });
}

TEST(DataBlockAttach, SchemaChecksForConsumerAndWriter) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const schema::SchemaInfo flex = schema_of("Flex", 1, 1);
    const schema::SchemaInfo slot = schema_of("Slot", 50, 2, 3, 4);
    const schema::SchemaInfo other = schema_of("Other", 90, 2);
    const schema::SchemaInfo slot_minor = schema_of("Slot", 50, 2, 9, 9);
    const schema::SchemaInfo slot_major = schema_of("Slot", 50, 3, 3, 4);
    const ShmName with("schema_with"), without("schema_without");
    auto a = make_published(with, small_config(), &flex, &slot);
    auto b = make_published(without);
    struct Case {
        const std::string *segment;
        const schema::SchemaInfo *flex;
        const schema::SchemaInfo *slot;
        bool ok;
        const char *consumer_line;
        const char *writer_line;
    };
    const Case cases[] = {
        {&without.name, nullptr, nullptr, true, "", ""},
        {&with.name, nullptr, nullptr, true, "", ""}, // nothing asked, nothing compared
        {&with.name, &flex, &slot, true, "] FlexZone schema validated: Flex v1.0.0",
         "] WriteAttach: FlexZone schema validated: Flex v1.0.0"},
        {&with.name, nullptr, &slot_minor, true, "] DataBlock schema validated: Slot v2.9.9",
         "] WriteAttach: DataBlock schema validated: Slot v2.9.9"},
        {&without.name, &flex, nullptr, false, "] Producer did not store FlexZone schema, but consumer expects 'Flex'",
         "] WriteAttach: Creator did not store FlexZone schema, but writer expects 'Flex'"},
        {&with.name, &other, nullptr, false, "] FlexZone schema hash mismatch! Expected 'Other' v2.0.0",
         "] WriteAttach: FlexZone schema hash mismatch! Expected 'Other' v2.0.0"},
        {&without.name, nullptr, &slot, false,
         "] Producer did not store DataBlock schema, but consumer expects 'Slot'",
         "] WriteAttach: Creator did not store DataBlock schema, but writer expects 'Slot'"},
        {&with.name, nullptr, &other, false, "] DataBlock schema hash mismatch! Expected 'Other' v2.0.0",
         "] WriteAttach: DataBlock schema hash mismatch! Expected 'Other' v2.0.0"},
        {&with.name, nullptr, &slot_major, false,
         "] Incompatible DataBlock schema version! Producer: 2.3.4, Consumer: 3.3.4",
         "] WriteAttach: Incompatible DataBlock schema version! Creator: 2.3.4, Writer: 3.3.4"},
    };
    run_logged_scenario([&](const ScenarioLog &log) {
        for (const Case &k : cases) {
            for (const hub::AttachRole role : {hub::AttachRole::Consumer, hub::AttachRole::Writer}) {
                hub::DataBlock block(*k.segment);
                const uint64_t before = block.header()->schema_mismatch_count;
                const bool ok = hub::check_datablock_attach(block, 0x1122334455667788ULL, nullptr, k.flex, k.slot, role);
                const char *line = role == hub::AttachRole::Writer ? k.writer_line : k.consumer_line;
                EXPECT_EQ(ok, k.ok) << line;
                EXPECT_EQ(block.header()->schema_mismatch_count - before, k.ok ? 0u : 1u) << line;
                if (*line) {
                    EXPECT_TRUE(log.has("[DataBlock:" + *k.segment + line)) << line;
                }
            }
        }
    }, ScenarioSetup().with_hub());
}

TEST(DataBlockAttach, MajorVersionAbove1023IsStoredTruncatedAndRefused) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const schema::SchemaInfo big = schema_of("Big", 3, 1025, 1, 1);
    const ShmName name("major");
    auto creator = make_published(name, small_config(), nullptr, &big);
    EXPECT_EQ(creator->header()->schema_version >> 22, 1u);
    run_logged_scenario([&](const ScenarioLog &log) {
        hub::DataBlock block(name.name);
        EXPECT_FALSE(hub::check_datablock_attach(block, 0x1122334455667788ULL, nullptr, nullptr, &big,
                                                 hub::AttachRole::Consumer));
        EXPECT_TRUE(log.has("Incompatible DataBlock schema version! Producer: 1.1.1, Consumer: 1025.1.1"));
    }, ScenarioSetup().with_hub());
}

TEST(DataBlockAttach, WriterRefusalTexts) {
    QVR_SKIP_FORK_AFTER_THREADS_UNDER_TSAN();
    const ShmName name("writer");
    auto creator = make_published(name);
    run_logged_scenario([&](const ScenarioLog &log) {
        hub::DataBlock block(name.name, hub::DataBlockOpenMode::WriteAttach);
        EXPECT_FALSE(hub::check_datablock_attach(block, 1, nullptr, nullptr, nullptr, hub::AttachRole::Writer));
        EXPECT_TRUE(log.has("[WARN  ]"));
        EXPECT_TRUE(log.has("[DataBlock:" + name.name + "] WriteAttach: shared_secret mismatch."));
        hub::DataBlockConfig expected = small_config();
        expected.ring_buffer_capacity = 1;
        EXPECT_FALSE(hub::check_datablock_attach(block, 0x1122334455667788ULL, &expected, nullptr, nullptr,
                                                 hub::AttachRole::Writer));
        EXPECT_TRUE(log.has("[DataBlock:" + name.name + "] WriteAttach: Layout checksum or config mismatch."));
        block.header()->header_layout_hash[0] ^= 1;
        EXPECT_FALSE(hub::check_datablock_attach(block, 0x1122334455667788ULL, nullptr, nullptr, nullptr,
                                                 hub::AttachRole::Writer));
        EXPECT_TRUE(
            log.has("[DataBlock:" + name.name + "] WriteAttach: Header layout mismatch (ABI incompatibility)."));
        EXPECT_EQ(block.header()->schema_mismatch_count, 1u);
    }, ScenarioSetup().with_hub());
}

TEST(DataBlockAttach, HubModuleGate) {
    EXPECT_EQ(thrown_text<std::runtime_error>([] { hub::require_hub_initialized("finding consumers"); }),
              "DataBlock: Data Exchange Hub module not initialized. Create a LifecycleGuard in main() with "
              "quorvane::hub::GetLifecycleModule() (and typically Logger, CryptoUtils) before finding consumers.");
    run_logged_scenario(
        [](const ScenarioLog &) { EXPECT_NO_THROW(hub::require_hub_initialized("creating producers")); },
        ScenarioSetup().with_hub());
}

// ---------------------------------------------------------------------------
// The attach wait

// The time-out is read once per process and cached, and this test process
// may have attached before; so each scenario runs in a freshly executed copy
// of this binary that runs one of the FreshProcess tests below.
test::ChildResult run_fresh(const std::string &test_name, const std::vector<std::pair<std::string, std::string>> &env) {
    return test::run_in_child([&]() -> int {
        ::setenv("QVR_TEST_FRESH_PROCESS", "1", 1);
        for (const auto &[key, value] : env) {
            if (key == "QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS" && value == "(unset)") {
                ::unsetenv(key.c_str());
            } else {
                ::setenv(key.c_str(), value.c_str(), 1);
            }
        }
        const std::string filter = "--gtest_filter=DataBlockFreshProcess." + test_name;
        char exe[] = "/proc/self/exe";
        char *argv[] = {exe, const_cast<char *>(filter.c_str()), nullptr};
        ::execv(exe, argv);
        return 127;
    });
}

bool fresh_process() { return std::getenv("QVR_TEST_FRESH_PROCESS") != nullptr; }

TEST(DataBlockFreshProcess, TimeoutValue) {
    if (!fresh_process()) GTEST_SKIP() << "runs only when executed by DataBlockAttachWait tests";
    const int expected = std::atoi(std::getenv("QVR_TEST_EXPECT"));
    EXPECT_EQ(hub::internal::get_attach_timeout_ms(), expected);
    ::setenv("QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS", "7", 1);
    EXPECT_EQ(hub::internal::get_attach_timeout_ms(), expected);
}

TEST(DataBlockFreshProcess, AttachWithoutMagic) {
    if (!fresh_process()) GTEST_SKIP() << "runs only when executed by DataBlockAttachWait tests";
    const std::string name = std::getenv("QVR_TEST_SEGMENT");
    const auto least = std::chrono::milliseconds(std::atoi(std::getenv("QVR_TEST_EXPECT")));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { hub::DataBlock b(name); }),
              "DataBlock '" + name + "' initialization timeout - producer may have crashed or not fully initialized.");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, least);
    EXPECT_LT(waited, least + test::scaled(std::chrono::seconds(3)));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { hub::DataBlock b(name, hub::DataBlockOpenMode::WriteAttach); }),
              "DataBlock '" + name + "' initialization timeout - creator may have crashed.");
    waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, least);
}

TEST(DataBlockFreshProcess, AttachWhenPublished) {
    if (!fresh_process()) GTEST_SKIP() << "runs only when executed by DataBlockAttachWait tests";
    hub::DataBlock attached(std::getenv("QVR_TEST_SEGMENT"));
    EXPECT_EQ(std::string(attached.header()->producer_name), "producer one");
}

TEST(DataBlockAttachWait, TimeoutVariableIsReadOnce) {
    const std::pair<const char *, const char *> cases[] = {
        {"(unset)", "5000"}, {"250", "250"}, {"  +40xyz", "40"},       {"-1", "-1"},
        {"0", "0"},          {"abc", "5000"}, {"99999999999", "5000"}, {"-99999999999", "5000"}};
    for (const auto &[value, expected] : cases) {
        const auto r = run_fresh("TimeoutValue",
                                 {{"QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS", value}, {"QVR_TEST_EXPECT", expected}});
        EXPECT_EQ(r.exit_code, 0) << value << "\n" << r.output;
    }
}

TEST(DataBlockAttachWait, SegmentWithoutMagicTimesOut) {
    const ShmName name("nomagic");
    hub::DataBlock unpublished(name, small_config()); // magic stays 0
    for (const char *value : {"0", "300"}) {
        const auto r = run_fresh("AttachWithoutMagic", {{"QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS", value},
                                                        {"QVR_TEST_EXPECT", value},
                                                        {"QVR_TEST_SEGMENT", name.name}});
        EXPECT_EQ(r.exit_code, 0) << value << "\n" << r.output;
    }
}

// Starts a fresh copy of this binary that attaches to `segment` in
// DataBlockFreshProcess.AttachWhenPublished, with the given attach time-out.
pid_t spawn_attach_when_published(const std::string &segment, const char *timeout_ms) {
    return test::spawn_child([&]() -> int {
        ::setenv("QVR_TEST_FRESH_PROCESS", "1", 1);
        ::setenv("QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS", timeout_ms, 1);
        ::setenv("QVR_TEST_SEGMENT", segment.c_str(), 1);
        char exe[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=DataBlockFreshProcess.AttachWhenPublished";
        char *argv[] = {exe, filter, nullptr};
        ::execv(exe, argv);
        return 127;
    });
}

TEST(DataBlockAttachWait, NoLimitWaitsForPublication) {
    const ShmName name("waitpub");
    const hub::DataBlockConfig c = small_config();
    hub::DataBlock block(name, c);
    const pid_t pid = spawn_attach_when_published(name.name, "-1");
    // Longer than the default wait would have been cut short by a 0 time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hub::publish_created_datablock(block, c, nullptr, nullptr);
    const auto r = test::wait_child(pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
}

// Whether process `pid` has ended (a zombie not reaped yet counts).
bool has_ended(pid_t pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Whether process `pid`, once it runs the fresh copy of this binary, has the
// segment `name` open (the forked child holds the test's descriptor until
// its exec closes it).
bool holds_segment(pid_t pid, const std::string &name) {
    const std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("AttachWhenPublished") == std::string::npos) return false;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string() == "/dev/shm" + name) return true;
    }
    return false;
}

// A consumer that attaches between the creator's open of the segment and
// its sizing finds zero bytes. It waits for the length as it waits for the
// header, whether the creator sizes that object or (started again) replaces
// it under the name, and then takes the published block.
TEST(DataBlockAttachWait, ZeroLengthSegmentIsWaitedFor) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced under the name" : "sized in place");
        const ShmName name("zerolen"), source("zerolen_src");
        const int fd = ::shm_open(name.name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600); // the creator's first step
        ASSERT_GE(fd, 0);
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } closer{fd};
        test::ChildGuard child(spawn_attach_when_published(name.name, "60000"));
        // The consumer is inside its attach, holding the empty segment open.
        ASSERT_TRUE(test::eventually([&] { return holds_segment(child.pid(), name) || has_ended(child.pid()); }));
        ASSERT_FALSE(has_ended(child.pid())) << "the attach gave up on the empty segment";

        const hub::DataBlockConfig c = small_config();
        std::unique_ptr<hub::DataBlock> block;
        if (replaced) {
            block = make_published(name, c);
        } else {
            // The finished segment's bytes, the magic stored last as the creator does.
            block = make_published(source, c);
            const uint64_t size = block->header()->total_block_size;
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
            void *view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(view, MAP_FAILED);
            const auto *from = reinterpret_cast<const std::byte *>(block->header());
            constexpr size_t kMagic = sizeof(block->header()->magic_number);
            std::memcpy(static_cast<std::byte *>(view) + kMagic, from + kMagic, size - kMagic);
            __atomic_store_n(static_cast<uint32_t *>(view), block->header()->magic_number, __ATOMIC_RELEASE);
            ::munmap(view, size);
        }
        ASSERT_TRUE(test::eventually([&] { return has_ended(child.pid()); }, std::chrono::seconds(30)));
        const auto r = child.kill_and_reap(); // already ended: its own exit status
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
    }
}

// ---------------------------------------------------------------------------
// Diagnostic open

TEST(DataBlockDiagnostic, OpensAnySegmentByName) {
    const ShmName missing("diag_missing"), pending("diag_pending"), ok("diag_ok"), zero("diag_zero"),
        bad("diag_bad");
    EXPECT_EQ(hub::open_datablock_for_diagnostic(missing), nullptr);

    hub::DataBlock unpublished(pending, small_config());
    EXPECT_EQ(hub::open_datablock_for_diagnostic(pending), nullptr);

    auto good = make_published(ok, small_config(42));
    good->header()->version_major = 7; // no version, size or secret check
    const auto child = test::run_in_child([&]() -> int {
        auto d = hub::open_datablock_for_diagnostic(ok);
        if (!d || d->header() == nullptr) return 1;
        if (d->slot_rw_state(3) == nullptr || d->slot_rw_state(4) != nullptr) return 2;
        if (reinterpret_cast<std::byte *>(d->slot_rw_state(1)) - reinterpret_cast<std::byte *>(d->header()) !=
            4096 + 64)
            return 3;
        d->slot_rw_state(2)->reader_count = 5; // read-write view
        hub::DataBlockDiagnosticHandle moved(std::move(*d));
        if (d->header() != nullptr || d->slot_rw_state(0) != nullptr || moved.header() == nullptr) return 4;
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(good->slot_rw_state(2)->reader_count, 5u);

    auto zero_cap = make_published(zero);
    zero_cap->header()->ring_buffer_capacity = 0;
    auto dz = hub::open_datablock_for_diagnostic(zero);
    ASSERT_NE(dz, nullptr);
    EXPECT_NE(dz->slot_rw_state(0), nullptr);
    EXPECT_EQ(dz->slot_rw_state(1), nullptr);

    auto misaligned = make_published(bad);
    misaligned->header()->flexible_zone_size = 4095;
    EXPECT_EQ(hub::open_datablock_for_diagnostic(bad), nullptr);
}

// ---------------------------------------------------------------------------
// Through the factories: a producer process and a consumer process

TEST(DataBlockFactories, RefuseBeforeTheHubModule) {
    const std::string lead = "DataBlock: Data Exchange Hub module not initialized. Create a LifecycleGuard in main() "
                             "with quorvane::hub::GetLifecycleModule() (and typically Logger, CryptoUtils) before ";
    const ShmName name("nohub");
    const hub::DataBlockConfig c = small_config();
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::RingBuffer, c, nullptr, nullptr);
              }),
              lead + "creating producers.");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] {
                  hub::find_datablock_consumer_impl(name, 1, nullptr, nullptr, nullptr, nullptr, nullptr);
              }),
              lead + "finding consumers.");
    EXPECT_EQ(thrown_text<std::runtime_error>(
                  [&] { hub::attach_datablock_as_writer_impl(name, 1, nullptr, nullptr, nullptr); }),
              lead + "attaching as writer.");
    platform::ShmHandle none = platform::shm_attach(name.name.c_str());
    EXPECT_EQ(none.addr, nullptr);
}

TEST(DataBlockFactories, ConsumerAndWriterAttachToAProducerProcess) {
    const ShmName name("factories");
    const hub::DataBlockConfig config = small_config();
    const schema::SchemaInfo slot = schema_of("Slot", 9, 4, 1, 0);
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t producer = test::spawn_child([&]() -> int {
        std::vector<utils::ModuleDef> modules;
        modules.push_back(utils::Logger::GetLifecycleModule());
        modules.push_back(crypto::GetLifecycleModule());
        modules.push_back(hub::GetLifecycleModule());
        utils::LifecycleGuard guard(std::move(modules));
        auto p = hub::create_datablock_producer_impl(name, hub::DataBlockPolicy::Single, config, nullptr, &slot);
        char c = 'r';
        if (!p || ::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) return 1;
        return p->checksum_policy() == 2 ? 0 : 2;
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    run_logged_scenario([&](const ScenarioLog &log) {
        const uint64_t secret = config.shared_secret;
        const std::string tag = "[DataBlock:" + name.name + "] ";
        EXPECT_EQ(hub::find_datablock_consumer_impl(name, 0, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
        EXPECT_FALSE(log.has("[WARN")) << log.text();

        const schema::SchemaInfo newer_minor = schema_of("Slot", 9, 4, 7, 3);
        auto consumer =
            hub::find_datablock_consumer_impl(name, secret, &config, nullptr, &newer_minor, "uid-x", "reader");
        ASSERT_NE(consumer, nullptr) << log.text();
        EXPECT_TRUE(log.has(tag + "DataBlock schema validated: Slot v4.7.3"));
        EXPECT_TRUE(log.has(tag + "Consumer registered heartbeat slot 0"));

        hub::DataBlockConfig other = config;
        other.flexible_zone_size = 0;
        EXPECT_EQ(hub::find_datablock_consumer_impl(name, secret, &other, nullptr, nullptr, nullptr, nullptr), nullptr);
        EXPECT_TRUE(log.has("flex_zone=false, cap=true, page=true, stride=true, checksum=true"));

        EXPECT_EQ(hub::attach_datablock_as_writer_impl(name, secret + 1, nullptr, nullptr, nullptr), nullptr);
        EXPECT_TRUE(log.has(tag + "WriteAttach: shared_secret mismatch."));
        auto writer = hub::attach_datablock_as_writer_impl(name, secret, &config, nullptr, &slot);
        ASSERT_NE(writer, nullptr);
        EXPECT_TRUE(log.has(tag + "Attached as writer (WriteAttach mode)."));
        EXPECT_TRUE(log.has("DataBlock '" + name.name + "' attached (write-attach) with total size 20480 bytes."));
        EXPECT_EQ(writer->checksum_policy(), 2u);

        const std::string tail = ": Structure remapping requires broker coordination - not yet implemented. This is "
                                 "a placeholder API for future functionality.";
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { writer->request_structure_remap(std::nullopt, std::nullopt); }),
                  "DataBlockProducer::request_structure_remap" + tail);
        EXPECT_EQ(
            thrown_text<std::runtime_error>([&] { writer->commit_structure_remap(1, std::nullopt, std::nullopt); }),
            "DataBlockProducer::commit_structure_remap" + tail);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { consumer->release_for_remap(); }),
                  "DataBlockConsumer::release_for_remap" + tail);
        EXPECT_EQ(thrown_text<std::runtime_error>([&] { consumer->reattach_after_remap(slot, std::nullopt); }),
                  "DataBlockConsumer::reattach_after_remap" + tail);
        writer.reset();
        EXPECT_FALSE(log.has("shared memory removed")); // a write-attached writer never unlinks
    }, ScenarioSetup().with_hub());

    ASSERT_EQ(::write(done[1], &c, 1), 1);
    const auto r = test::wait_child(producer);
    EXPECT_EQ(r.exit_code, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

} // namespace
