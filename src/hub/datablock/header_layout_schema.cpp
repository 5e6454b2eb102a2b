/*
 * Guards the shared memory header in two separate ways. A checksum over a small record of layout
 * fields ties a segment to its configured sizes and policies, while a hash over a text of member
 * offsets and sizes ties it to the header definition of the build. The checksum is stored and
 * verified through the same record builder, so the two sides agree byte for byte. The hash is
 * recomputed from the running build and compared with the one found in the header. A checksum
 * mismatch is reported as false, a hash mismatch as an exception.
 */
#include "hub/header_layout_schema.hpp"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "schema/blds_builder.hpp"
#include "schema/schema_validation_exception.hpp"
#include "utils/crypto_utils.hpp"

namespace quorvane::hub {

namespace {

// Four 32-bit values fill bytes 0 to 15 and three single bytes sit at 20 to 22. Moving or resizing
// anything here makes checksums stored with the earlier record fail validation.
constexpr size_t kLayoutRecordSize = 24;

// The fields that fix the layout, in the little-endian record the checksum
// covers. Policies contribute their low byte only.
std::array<uint8_t, kLayoutRecordSize> layout_record(const SharedMemoryHeader &h) {
    // The zero fill matters: bytes 16 to 19 and 23 are never written below but are still hashed,
    // so they must be the same on every call.
    std::array<uint8_t, kLayoutRecordSize> rec{};
    auto put_u32 = [&rec](size_t at, uint32_t v) {
        // Shifting makes the byte order independent of the host: 4096 (0x1000) becomes 00 10 00
        // 00.
        for (size_t i = 0; i < 4; ++i) rec[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put_u32(0, h.ring_buffer_capacity);
    put_u32(4, h.physical_page_size);
    put_u32(8, h.logical_unit_size);
    put_u32(12, h.flexible_zone_size);
    rec[20] = h.checksum_type;
    rec[21] = static_cast<uint8_t>(h.policy & 0xFF);
    rec[22] = static_cast<uint8_t>(h.consumer_sync_policy & 0xFF);
    return rec;
}

} // namespace

// The text is built from this build's own offsets and sizes, so any change to
// the header definition changes the hash.
#define QVR_HEADER_MEMBER(builder, field, type)                                                        \
    builder.add_member(#field, type, offsetof(SharedMemoryHeader, field), sizeof(SharedMemoryHeader::field))

// Each entry hands the builder the member's name, a type text, its offset and its size. The
// compiler supplies offset and size, but the type text is typed by hand, so it must be updated
// together with the member. A new header member takes part only once it is listed here.
schema::SchemaInfo get_shared_memory_header_schema_info() {
    schema::BLDSBuilder b;
    QVR_HEADER_MEMBER(b, magic_number, "u32");
    QVR_HEADER_MEMBER(b, version_major, "u16");
    QVR_HEADER_MEMBER(b, version_minor, "u16");
    QVR_HEADER_MEMBER(b, total_block_size, "u64");
    QVR_HEADER_MEMBER(b, shared_secret, "u8[64]");
    QVR_HEADER_MEMBER(b, flexzone_schema_hash, "u8[32]");
    QVR_HEADER_MEMBER(b, datablock_schema_hash, "u8[32]");
    QVR_HEADER_MEMBER(b, schema_version, "u32");
    QVR_HEADER_MEMBER(b, policy, "u32");
    QVR_HEADER_MEMBER(b, consumer_sync_policy, "u32");
    QVR_HEADER_MEMBER(b, physical_page_size, "u32");
    QVR_HEADER_MEMBER(b, logical_unit_size, "u32");
    QVR_HEADER_MEMBER(b, ring_buffer_capacity, "u32");
    QVR_HEADER_MEMBER(b, flexible_zone_size, "u32");
    QVR_HEADER_MEMBER(b, checksum_type, "u8");
    QVR_HEADER_MEMBER(b, checksum_policy, "u32");
    QVR_HEADER_MEMBER(b, write_index, "u64");
    QVR_HEADER_MEMBER(b, commit_index, "u64");
    QVR_HEADER_MEMBER(b, read_index, "u64");
    QVR_HEADER_MEMBER(b, active_consumer_count, "u32");
    QVR_HEADER_MEMBER(b, writer_timeout_count, "u64");
    QVR_HEADER_MEMBER(b, writer_lock_timeout_count, "u64");
    QVR_HEADER_MEMBER(b, writer_reader_timeout_count, "u64");
    QVR_HEADER_MEMBER(b, writer_blocked_total_ns, "u64");
    QVR_HEADER_MEMBER(b, write_lock_contention, "u64");
    QVR_HEADER_MEMBER(b, write_generation_wraps, "u64");
    QVR_HEADER_MEMBER(b, reader_not_ready_count, "u64");
    QVR_HEADER_MEMBER(b, reader_race_detected, "u64");
    QVR_HEADER_MEMBER(b, reader_validation_failed, "u64");
    QVR_HEADER_MEMBER(b, reader_peak_count, "u64");
    QVR_HEADER_MEMBER(b, reader_timeout_count, "u64");
    QVR_HEADER_MEMBER(b, last_error_timestamp_ns, "u64");
    QVR_HEADER_MEMBER(b, last_error_code, "u32");
    QVR_HEADER_MEMBER(b, error_sequence, "u32");
    QVR_HEADER_MEMBER(b, slot_acquire_errors, "u64");
    QVR_HEADER_MEMBER(b, slot_commit_errors, "u64");
    QVR_HEADER_MEMBER(b, checksum_failures, "u64");
    QVR_HEADER_MEMBER(b, zmq_send_failures, "u64");
    QVR_HEADER_MEMBER(b, zmq_recv_failures, "u64");
    QVR_HEADER_MEMBER(b, zmq_timeout_count, "u64");
    QVR_HEADER_MEMBER(b, recovery_actions_count, "u64");
    QVR_HEADER_MEMBER(b, schema_mismatch_count, "u64");
    QVR_HEADER_MEMBER(b, reserved_errors, "u64[2]");
    QVR_HEADER_MEMBER(b, heartbeat_sent_count, "u64");
    QVR_HEADER_MEMBER(b, heartbeat_failed_count, "u64");
    QVR_HEADER_MEMBER(b, last_heartbeat_ns, "u64");
    QVR_HEADER_MEMBER(b, reserved_hb, "u64");
    QVR_HEADER_MEMBER(b, total_slots_written, "u64");
    QVR_HEADER_MEMBER(b, total_slots_read, "u64");
    QVR_HEADER_MEMBER(b, total_bytes_written, "u64");
    QVR_HEADER_MEMBER(b, total_bytes_read, "u64");
    QVR_HEADER_MEMBER(b, uptime_seconds, "u64");
    QVR_HEADER_MEMBER(b, creation_timestamp_ns, "u64");
    QVR_HEADER_MEMBER(b, reserved_perf, "u64[2]");
    // Arrays of structs enter as one member each, with the size of the whole array; the fields
    // inside an element are not passed on.
    QVR_HEADER_MEMBER(b, consumer_heartbeats, "ConsumerHeartbeat[8]");
    QVR_HEADER_MEMBER(b, spinlock_states, "SharedSpinLockState[8]");
    QVR_HEADER_MEMBER(b, flexible_zone_checksums, "FlexibleZoneChecksumEntry[8]");
    QVR_HEADER_MEMBER(b, reserved_header, "u8[1600]");

    schema::SchemaInfo info;
    info.name = "quorvane.hub.SharedMemoryHeader";
    info.blds = b.text();
    // Only the text is hashed. The name, version and struct_size set around it do not influence
    // the result.
    info.hash = crypto::compute_blake2b_array(info.blds.data(), info.blds.size());
    info.version = schema::SchemaVersion{1, 0, 0};
    info.struct_size = sizeof(SharedMemoryHeader);
    return info;
}

#undef QVR_HEADER_MEMBER

// Call this after the fields read by layout_record() have their final values; changing one of them
// later makes validate_layout_checksum() return false until the checksum is stored again. A null
// header is silently ignored, whereas a failed hash computation throws.
void store_layout_checksum(SharedMemoryHeader *header) {
    if (header == nullptr) return;
    const auto rec = layout_record(*header);
    if (!crypto::compute_blake2b(header->layout_checksum, rec.data(), rec.size())) {
        throw std::runtime_error(
            "[DataBlock] store_layout_checksum: compute_blake2b failed; cannot initialize SHM integrity checksum");
    }
}

// Rebuilds the record from the header's current fields and checks it against the stored checksum.
// A null header counts as invalid, and false does not tell which field differs.
bool validate_layout_checksum(const SharedMemoryHeader *header) {
    if (header == nullptr) return false;
    const auto rec = layout_record(*header);
    return crypto::verify_blake2b(header->layout_checksum, rec.data(), rec.size());
}

// Returns normally only when the hashes match. The schema text is rebuilt and hashed on every
// call.
void validate_header_layout_hash(const SharedMemoryHeader *header) {
    if (header == nullptr) throw std::invalid_argument("validate_header_layout_hash: header is null");
    const schema::SchemaInfo own = get_shared_memory_header_schema_info();
    schema::SchemaHash stored{};
    // Copies as many bytes as a SchemaHash holds, so header_layout_hash must be at least that
    // long.
    std::memcpy(stored.data(), header->header_layout_hash, stored.size());
    if (stored != own.hash) {
        throw schema::SchemaValidationException(
            "SharedMemoryHeader layout mismatch: producer and consumer have different ABI (offset/size).", own.hash,
            stored);
    }
}

} // namespace quorvane::hub
