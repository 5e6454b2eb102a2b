// The header layout text and its hash, the check that refuses another
// build's header, and the layout checksum over the fields that fix the layout.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "hub/data_block_header.hpp"
#include "hub/header_layout_schema.hpp"
#include "schema/blds_builder.hpp"
#include "schema/schema_library.hpp"
#include "schema/schema_validation_exception.hpp"
#include "utils/crypto_utils.hpp"

namespace quorvane::hub {
namespace {

using schema::SchemaHash;
using schema::SchemaLibrary;

// Every member of the header in order: name:type@offset:size.
const char *const kHeaderLayoutText =
    "magic_number:u32@0:4"
    ";version_major:u16@4:2"
    ";version_minor:u16@6:2"
    ";total_block_size:u64@8:8"
    ";shared_secret:u8[64]@16:64"
    ";flexzone_schema_hash:u8[32]@80:32"
    ";datablock_schema_hash:u8[32]@112:32"
    ";schema_version:u32@144:4"
    ";policy:u32@148:4"
    ";consumer_sync_policy:u32@152:4"
    ";physical_page_size:u32@156:4"
    ";logical_unit_size:u32@160:4"
    ";ring_buffer_capacity:u32@164:4"
    ";flexible_zone_size:u32@168:4"
    ";checksum_type:u8@172:1"
    ";checksum_policy:u32@176:4"
    ";write_index:u64@184:8"
    ";commit_index:u64@192:8"
    ";read_index:u64@200:8"
    ";active_consumer_count:u32@208:4"
    ";writer_timeout_count:u64@216:8"
    ";writer_lock_timeout_count:u64@224:8"
    ";writer_reader_timeout_count:u64@232:8"
    ";writer_blocked_total_ns:u64@240:8"
    ";write_lock_contention:u64@248:8"
    ";write_generation_wraps:u64@256:8"
    ";reader_not_ready_count:u64@264:8"
    ";reader_race_detected:u64@272:8"
    ";reader_validation_failed:u64@280:8"
    ";reader_peak_count:u64@288:8"
    ";reader_timeout_count:u64@296:8"
    ";last_error_timestamp_ns:u64@304:8"
    ";last_error_code:u32@312:4"
    ";error_sequence:u32@316:4"
    ";slot_acquire_errors:u64@320:8"
    ";slot_commit_errors:u64@328:8"
    ";checksum_failures:u64@336:8"
    ";zmq_send_failures:u64@344:8"
    ";zmq_recv_failures:u64@352:8"
    ";zmq_timeout_count:u64@360:8"
    ";recovery_actions_count:u64@368:8"
    ";schema_mismatch_count:u64@376:8"
    ";reserved_errors:u64[2]@384:16"
    ";heartbeat_sent_count:u64@400:8"
    ";heartbeat_failed_count:u64@408:8"
    ";last_heartbeat_ns:u64@416:8"
    ";reserved_hb:u64@424:8"
    ";total_slots_written:u64@432:8"
    ";total_slots_read:u64@440:8"
    ";total_bytes_written:u64@448:8"
    ";total_bytes_read:u64@456:8"
    ";uptime_seconds:u64@464:8"
    ";creation_timestamp_ns:u64@472:8"
    ";reserved_perf:u64[2]@480:16"
    ";consumer_heartbeats:ConsumerHeartbeat[8]@496:1024"
    ";spinlock_states:SharedSpinLockState[8]@1728:256"
    ";flexible_zone_checksums:FlexibleZoneChecksumEntry[8]@1984:512"
    ";reserved_header:u8[1600]@2496:1600";

// BLAKE2b-256 of kHeaderLayoutText, computed independently.
const char *const kHeaderLayoutHashHex = "95515799940ea54b4037bb83c8fe3a64493048cd15b7550861c65e000d0c058e";

SchemaHash stored_hash(const uint8_t *bytes) {
    SchemaHash h{};
    std::memcpy(h.data(), bytes, h.size());
    return h;
}

TEST(HeaderSchemaInfo, TextHashNameVersionAndSize) {
    const schema::SchemaInfo info = get_shared_memory_header_schema_info();
    EXPECT_EQ(info.name, "quorvane.hub.SharedMemoryHeader");
    EXPECT_EQ(info.blds, kHeaderLayoutText);
    EXPECT_EQ(SchemaLibrary::hash_to_hex(info.hash), kHeaderLayoutHashHex);
    EXPECT_EQ(info.version.to_string(), "1.0.0");
    EXPECT_EQ(info.struct_size, 4096u);
    // Built anew each time, always alike.
    EXPECT_EQ(get_shared_memory_header_schema_info().hash, info.hash);
}

TEST(HeaderSchemaInfo, AnyMovedFieldOrOtherTypeTextChangesTheHash) {
    const std::string own = kHeaderLayoutText;
    const std::pair<std::string, std::string> edits[] = {
        {"checksum_type:u8@172:1", "checksum_type:u8@173:1"},   // moved
        {"checksum_type:u8@172:1", "checksum_type:u8@172:4"},   // resized
        {"checksum_type:u8@172:1", "checksum_type:u32@172:1"},  // other type text
        {"reserved_header:u8[1600]", "reserved_header:u8[1599]"},
    };
    const SchemaHash own_hash = crypto::compute_blake2b_array(own.data(), own.size());
    for (const auto &[from, to] : edits) {
        std::string other = own;
        other.replace(other.find(from), from.size(), to);
        EXPECT_NE(crypto::compute_blake2b_array(other.data(), other.size()), own_hash) << to;
    }
}

TEST(HeaderLayoutHash, OwnHashPassesAnyOtherIsRefusedWithBothHashes) {
    auto h = std::make_unique<SharedMemoryHeader>();
    const SchemaHash own = get_shared_memory_header_schema_info().hash;
    std::memcpy(h->header_layout_hash, own.data(), own.size());
    EXPECT_NO_THROW(validate_header_layout_hash(h.get()));

    h->header_layout_hash[7] ^= 0x40;
    const SchemaHash found = stored_hash(h->header_layout_hash);
    try {
        validate_header_layout_hash(h.get());
        FAIL() << "no exception";
    } catch (const schema::SchemaValidationException &e) {
        EXPECT_STREQ(e.what(),
                     "SharedMemoryHeader layout mismatch: producer and consumer have different ABI (offset/size).");
        EXPECT_EQ(e.expected_hash, own);
        EXPECT_EQ(e.actual_hash, found);
    }

    std::memset(h->header_layout_hash, 0, sizeof h->header_layout_hash);
    EXPECT_THROW(validate_header_layout_hash(h.get()), schema::SchemaValidationException);
    // It is a std::runtime_error for callers that do not know the type.
    EXPECT_THROW(validate_header_layout_hash(h.get()), std::runtime_error);
}

TEST(HeaderLayoutHash, NullHeaderIsAnInvalidArgument) {
    try {
        validate_header_layout_hash(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "validate_header_layout_hash: header is null");
    }
}

class LayoutChecksum : public ::testing::Test {
protected:
    void SetUp() override {
        h_ = std::make_unique<SharedMemoryHeader>();
        h_->ring_buffer_capacity = 4;
        h_->physical_page_size = 4096;
        h_->logical_unit_size = 128;
        h_->flexible_zone_size = 8192;
        h_->checksum_type = 0;
        h_->policy = 2;
        h_->consumer_sync_policy = 1;
        h_->checksum_policy = 2;
        store_layout_checksum(h_.get());
    }
    std::unique_ptr<SharedMemoryHeader> h_;
};

TEST_F(LayoutChecksum, StoredDigestOfThe24ByteRecord) {
    // BLAKE2b-256 of 04000000 00100000 80000000 00200000 00000000 00 02 01 00, computed independently.
    EXPECT_EQ(SchemaLibrary::hash_to_hex(stored_hash(h_->layout_checksum)),
              "cc303430ff7cc9b6788f3cd9090b7958e273274b42b0d88184fd449bfd7dc747");
    EXPECT_TRUE(validate_layout_checksum(h_.get()));
}

TEST_F(LayoutChecksum, WhichChangesBreakIt) {
    struct Change {
        const char *what;
        std::function<void(SharedMemoryHeader &)> apply;
        bool still_valid;
    };
    const Change changes[] = {
        {"ring_buffer_capacity", [](SharedMemoryHeader &h) { h.ring_buffer_capacity = 5; }, false},
        {"physical_page_size", [](SharedMemoryHeader &h) { h.physical_page_size = 4194304; }, false},
        {"logical_unit_size", [](SharedMemoryHeader &h) { h.logical_unit_size = 192; }, false},
        {"flexible_zone_size", [](SharedMemoryHeader &h) { h.flexible_zone_size = 4096; }, false},
        {"checksum_type", [](SharedMemoryHeader &h) { h.checksum_type = 255; }, false},
        {"policy low byte", [](SharedMemoryHeader &h) { h.policy = 1; }, false},
        {"consumer_sync_policy low byte", [](SharedMemoryHeader &h) { h.consumer_sync_policy = 2; }, false},
        {"policy above its low byte", [](SharedMemoryHeader &h) { h.policy = 0x102; }, true},
        {"consumer_sync_policy above its low byte", [](SharedMemoryHeader &h) { h.consumer_sync_policy = 0x10001; },
         true},
        {"checksum_policy", [](SharedMemoryHeader &h) { h.checksum_policy = 0; }, true},
        {"counters", [](SharedMemoryHeader &h) { h.write_index = 9; h.total_slots_written = 9; h.reader_peak_count = 3; },
         true},
        {"identity", [](SharedMemoryHeader &h) { std::strcpy(h.hub_name, "hub"); std::strcpy(h.producer_uid, "p"); },
         true},
        {"secret and schema fields",
         [](SharedMemoryHeader &h) { h.shared_secret[0] = 1; h.datablock_schema_hash[0] = 1; h.schema_version = 7; },
         true},
        {"total_block_size and magic", [](SharedMemoryHeader &h) { h.total_block_size = 1; h.magic_number = 1; },
         true},
        {"producer liveness", [](SharedMemoryHeader &h) { h.producer_pid = 1; h.consumer_positions[3] = 2; }, true},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.apply(*h_);
        EXPECT_EQ(validate_layout_checksum(h_.get()), c.still_valid);
        // Storing again makes the new layout the accepted one.
        store_layout_checksum(h_.get());
        EXPECT_TRUE(validate_layout_checksum(h_.get()));
    }
}

TEST_F(LayoutChecksum, DamagedDigestAndNullHeader) {
    h_->layout_checksum[31] ^= 1;
    EXPECT_FALSE(validate_layout_checksum(h_.get()));
    EXPECT_FALSE(validate_layout_checksum(nullptr));
    EXPECT_NO_THROW(store_layout_checksum(nullptr));
}

} // namespace
} // namespace quorvane::hub
