/*
 * Completes the header of a new DataBlock on the creator's side and decides on the attaching side
 * whether a block may be used. publish_created_datablock stores schema hashes, version and
 * identities, then releases the magic number that attachers wait for. check_datablock_attach goes
 * through the secret, header layout, layout checksum and config, and then the schemas, and returns
 * false at the first that does not fit. Both sides depend on the same conventions: an all-zero
 * hash means no schema was stored, and the version is packed into one 32-bit word.
 */
#include "hub/data_block_attach.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "hub/data_block_layout.hpp"
#include "hub/datablock/hub_ready.hpp"
#include "hub/header_layout_schema.hpp"
#include "schema/schema_validation_exception.hpp"
#include "utils/logger.hpp"

namespace quorvane::hub {

using utils::Logger;

namespace {

// Log texts of one attaching role; each takes the segment name first.
struct AttachTexts {
    // These are formatted through fmt::runtime, so the compiler does not check their placeholders.
    // A changed text must still suit the arguments at its call: the not-stored texts take the
    // expected schema's name after the segment name, the hash texts its name and version, and
    // slot_version_mismatch the stored version followed by the expected one.
    const char *header_layout_mismatch;
    const char *layout_mismatch;
    const char *flex_not_stored;
    const char *flex_hash_mismatch;
    const char *flex_validated;
    const char *slot_not_stored;
    const char *slot_hash_mismatch;
    const char *slot_version_mismatch;
    const char *slot_validated;
};

// Initialised by position, and every field has the same type: entries in the wrong order would
// still compile and log the wrong text. Keep both tables in the order of the struct.
constexpr AttachTexts kConsumerTexts{
    "[DataBlock:{}] Header layout mismatch during consumer attachment (ABI incompatibility)",
    "[DataBlock:{}] Layout checksum or config mismatch during consumer attachment.",
    "[DataBlock:{}] Producer did not store FlexZone schema, but consumer expects '{}'",
    "[DataBlock:{}] FlexZone schema hash mismatch! Expected '{}' v{}",
    "[DataBlock:{}] FlexZone schema validated: {} v{}",
    "[DataBlock:{}] Producer did not store DataBlock schema, but consumer expects '{}'",
    "[DataBlock:{}] DataBlock schema hash mismatch! Expected '{}' v{}",
    "[DataBlock:{}] Incompatible DataBlock schema version! Producer: {}, Consumer: {}",
    "[DataBlock:{}] DataBlock schema validated: {} v{}",
};

constexpr AttachTexts kWriterTexts{
    "[DataBlock:{}] WriteAttach: Header layout mismatch (ABI incompatibility).",
    "[DataBlock:{}] WriteAttach: Layout checksum or config mismatch.",
    "[DataBlock:{}] WriteAttach: Creator did not store FlexZone schema, but writer expects '{}'",
    "[DataBlock:{}] WriteAttach: FlexZone schema hash mismatch! Expected '{}' v{}",
    "[DataBlock:{}] WriteAttach: FlexZone schema validated: {} v{}",
    "[DataBlock:{}] WriteAttach: Creator did not store DataBlock schema, but writer expects '{}'",
    "[DataBlock:{}] WriteAttach: DataBlock schema hash mismatch! Expected '{}' v{}",
    "[DataBlock:{}] WriteAttach: Incompatible DataBlock schema version! Creator: {}, Writer: {}",
    "[DataBlock:{}] WriteAttach: DataBlock schema validated: {} v{}",
};

// Tells a hash field that was never filled from a real one; publish_created_datablock zeroes the
// field when it gets no schema.
bool all_zero(const uint8_t *bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// The counter lives in the shared header, so several processes may add to it at once and the
// addition must be atomic. Relaxed order is enough because no other data is published through it.
// Header layout, schema hash and major version refusals are counted; a wrong secret or a config
// mismatch is not.
void count_schema_mismatch(SharedMemoryHeader *h) {
    shared_field(h->schema_mismatch_count).fetch_add(1, std::memory_order_relaxed);
}

// Only the first four bytes, as eight hex digits, to keep the log line short.
std::string hash_prefix(const schema::SchemaHash &hash) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", hash[0], hash[1], hash[2], hash[3]);
}

// Undoes pack_schema_version: 10 bits of major, 10 of minor, 12 of patch. The word 4202499
// (4194304 + 8192 + 3) gives "1.2.3".
std::string stored_version_text(uint32_t packed) {
    return fmt::format("{}.{}.{}", packed >> 22, (packed >> 12) & 0x3FFu, packed & 0xFFFu);
}

// Outcome of comparing one stored schema hash with the expected schema.
bool check_schema_hash(SharedMemoryHeader *h, const std::string &name, const uint8_t *stored,
                       const schema::SchemaInfo &expected, const char *not_stored_text,
                       const char *mismatch_text) {
    // Tested before the comparison, which would otherwise report a missing schema as a differing
    // one.
    if (all_zero(stored, schema::kSchemaHashSize)) {
        count_schema_mismatch(h);
        Logger::instance().log_fmt<Logger::Level::WARN>(fmt::runtime(not_stored_text), name, expected.name);
        return false;
    }
    if (std::memcmp(stored, expected.hash.data(), schema::kSchemaHashSize) != 0) {
        count_schema_mismatch(h);
        Logger::instance().log_fmt<Logger::Level::ERROR>(fmt::runtime(mismatch_text), name, expected.name,
                                                         expected.version.to_string());
        return false;
    }
    return true;
}

// Cuts the value to width - 1 bytes and zeroes the rest, so the field always ends in a NUL and
// keeps no older bytes. With a width of 8, "abcdefghij" is stored as "abcdefg". The width must be
// at least 1, or width - 1 wraps around.
void copy_identity(char *field, size_t width, const std::string &value) {
    const size_t n = std::min(value.size(), width - 1);
    std::memcpy(field, value.data(), n);
    std::memset(field + n, 0, width - n);
}

} // namespace

// Throws instead of returning a status; `purpose` completes the message's last sentence, after
// "before".
void require_hub_initialized(const char *purpose) {
    if (!detail::hub_ready()) {
        throw std::runtime_error(fmt::format(
            "DataBlock: Data Exchange Hub module not initialized. Create a LifecycleGuard in main() with "
            "quorvane::hub::GetLifecycleModule() (and typically Logger, CryptoUtils) before {}.",
            purpose));
    }
}

// Reads the first eight bytes with the least significant first, the order in which the DataBlock
// constructor writes them: 0x34, 0x12 and six zeros give 0x1234. A block configured with secret 0
// holds random bytes here, so its effective secret has to be read back with this function. A null
// header gives 0.
uint64_t header_shared_secret(const SharedMemoryHeader *header) noexcept {
    if (header == nullptr) return 0;
    uint64_t secret = 0;
    // Each byte is widened to 64 bits before the shift; a promoted int could not be shifted by 32
    // or more.
    for (size_t i = 0; i < 8; ++i) secret |= uint64_t{header->shared_secret[i]} << (8 * i);
    return secret;
}

// Layout from the top: major in bits 22 to 31, minor in 12 to 21, patch in 0 to 11. Larger values
// lose their high bits without an error: minor 1024 is stored as 0, and so is patch 4096.
// stored_version_text and the major check in check_datablock_attach depend on these positions.
uint32_t pack_schema_version(const schema::SchemaVersion &version) noexcept {
    return (uint32_t{version.major} << 22) | ((uint32_t{version.minor} << 12) & 0x3FF000u) |
           (uint32_t{version.patch} & 0xFFFu);
}

bool validate_attach_layout_and_config(const SharedMemoryHeader *header, const DataBlockConfig *expected) {
    // Checked even when no config is expected, and before the stored sizes are compared with
    // anything.
    if (!validate_layout_checksum(header)) {
        Logger::instance().log_fmt<Logger::Level::WARN>(
            "[DataBlock] Layout checksum validation failed during consumer attachment.");
        return false;
    }
    if (expected == nullptr) return true;

    // The creator stores the zone size already rounded up to whole pages, so the requested size is
    // rounded the same way first.
    const bool flex_zone = header->flexible_zone_size == align_up(expected->flexible_zone_size, kPageAlignment);
    const bool cap = header->ring_buffer_capacity == expected->ring_buffer_capacity;
    const bool page = header->physical_page_size == expected->physical_page_size;
    // A logical unit size of 0 means that one slot takes a whole physical page; both sides apply
    // this rule before the strides are compared.
    const uint32_t stored_stride = header->logical_unit_size != 0 ? header->logical_unit_size
                                                                  : header->physical_page_size;
    // An explicit unit is rounded up to a multiple of 64: a request for 100 expects a stored
    // stride of 128.
    const uint64_t expected_stride = expected->logical_unit_size != 0 ? align_up(expected->logical_unit_size, 64)
                                                                      : expected->physical_page_size;
    const bool stride = stored_stride == static_cast<uint32_t>(expected_stride);
    // The header keeps only the low byte of the checksum type, so the expected value is narrowed
    // alike.
    const bool checksum =
        header->checksum_type == static_cast<uint8_t>(static_cast<uint32_t>(expected->checksum_type) & 0xFF);
    if (flex_zone && cap && page && stride && checksum) return true;

    // All five results were computed without stopping at the first failure, so one line shows
    // every setting that differs.
    Logger::instance().log_fmt<Logger::Level::WARN>(
        "[DataBlock] Config mismatch during consumer attachment: flex_zone={}, cap={}, page={}, stride={}, "
        "checksum={}",
        flex_zone, cap, page, stride, checksum);
    return false;
}

// Second half of creation: the DataBlock constructor has filled in the sizes, secret and checksum
// but leaves the magic unset, and attachers keep waiting or time out until this function stores
// it. Any new header field must be written before that last store. Either schema may be null.
void publish_created_datablock(DataBlock &block, const DataBlockConfig &config,
                               const schema::SchemaInfo *flexzone_schema, const schema::SchemaInfo *slot_schema) {
    SharedMemoryHeader *h = block.header();
    const std::string &name = block.name();

    if (flexzone_schema != nullptr) {
        std::memcpy(h->flexzone_schema_hash, flexzone_schema->hash.data(), sizeof(h->flexzone_schema_hash));
        Logger::instance().log_fmt<Logger::Level::DEBUG>("[DataBlock:{}] FlexZone schema stored: {} v{}, hash={}...",
                                                         name, flexzone_schema->name,
                                                         flexzone_schema->version.to_string(),
                                                         hash_prefix(flexzone_schema->hash));
    } else {
        std::memset(h->flexzone_schema_hash, 0, sizeof(h->flexzone_schema_hash));
    }
    if (slot_schema != nullptr) {
        std::memcpy(h->datablock_schema_hash, slot_schema->hash.data(), sizeof(h->datablock_schema_hash));
        h->schema_version = pack_schema_version(slot_schema->version);
        Logger::instance().log_fmt<Logger::Level::DEBUG>("[DataBlock:{}] DataBlock schema stored: {} v{}, hash={}...",
                                                         name, slot_schema->name, slot_schema->version.to_string(),
                                                         hash_prefix(slot_schema->hash));
    } else {
        // Zeros are the mark for "no schema" that check_schema_hash looks for. The version cannot
        // serve as that mark, since 0.0.0 also packs to 0.
        std::memset(h->datablock_schema_hash, 0, sizeof(h->datablock_schema_hash));
        h->schema_version = 0;
    }

    copy_identity(h->hub_uid, sizeof(h->hub_uid), config.hub_uid);
    copy_identity(h->hub_name, sizeof(h->hub_name), config.hub_name);
    copy_identity(h->producer_uid, sizeof(h->producer_uid), config.producer_uid);
    copy_identity(h->producer_name, sizeof(h->producer_name), config.producer_name);

    // Release: an attacher's acquire load of the magic sees every header write above.
    shared_field(h->magic_number).store(kDataBlockMagic, std::memory_order_release);
}

// Runs on a block that is already mapped and whose magic has been seen. Refusals return false and
// leave the block open for the caller to deal with. The role selects the log texts and whether a
// wrong secret is logged; the checks themselves are the same for both. A null `expected` or schema
// skips its comparison, even if the creator stored a schema.
bool check_datablock_attach(DataBlock &block, uint64_t shared_secret, const DataBlockConfig *expected,
                            const schema::SchemaInfo *flexzone_schema, const schema::SchemaInfo *slot_schema,
                            AttachRole role) {
    const AttachTexts &t = role == AttachRole::Writer ? kWriterTexts : kConsumerTexts;
    SharedMemoryHeader *h = block.header();
    const std::string &name = block.name();

    if (shared_secret != header_shared_secret(h)) {
        // A consumer that does not know the secret learns nothing, not even a log line.
        if (role == AttachRole::Writer) {
            Logger::instance().log_fmt<Logger::Level::WARN>("[DataBlock:{}] WriteAttach: shared_secret mismatch.",
                                                            name);
        }
        return false;
    }
    // The validator reports a mismatch by throwing; it is turned into a plain refusal here, while
    // exceptions of other types pass through to the caller.
    try {
        validate_header_layout_hash(h);
    } catch (const schema::SchemaValidationException &) {
        count_schema_mismatch(h);
        Logger::instance().log_fmt<Logger::Level::WARN>(fmt::runtime(t.header_layout_mismatch), name);
        return false;
    }
    if (!validate_attach_layout_and_config(h, expected)) {
        // Follows the more detailed line already logged by the validation, adding the segment name
        // and the role.
        Logger::instance().log_fmt<Logger::Level::WARN>(fmt::runtime(t.layout_mismatch), name);
        return false;
    }

    if (flexzone_schema != nullptr) {
        if (!check_schema_hash(h, name, h->flexzone_schema_hash, *flexzone_schema, t.flex_not_stored,
                               t.flex_hash_mismatch)) {
            return false;
        }
        Logger::instance().log_fmt<Logger::Level::DEBUG>(fmt::runtime(t.flex_validated), name, flexzone_schema->name,
                                                         flexzone_schema->version.to_string());
    }
    if (slot_schema != nullptr) {
        if (!check_schema_hash(h, name, h->datablock_schema_hash, *slot_schema, t.slot_not_stored,
                               t.slot_hash_mismatch)) {
            return false;
        }
        // Minor and patch may differ; the major must match what was stored
        // (only its low 10 bits fit the packed word).
        const uint32_t stored = h->schema_version;
        // Reached only with equal hashes, so this catches a major version raised without a change
        // of hash. A stored 1.2.3 accepts an expected 1.9.0 and refuses 2.0.0.
        if ((stored >> 22) != slot_schema->version.major) {
            count_schema_mismatch(h);
            Logger::instance().log_fmt<Logger::Level::ERROR>(fmt::runtime(t.slot_version_mismatch), name,
                                                             stored_version_text(stored),
                                                             slot_schema->version.to_string());
            return false;
        }
        Logger::instance().log_fmt<Logger::Level::DEBUG>(fmt::runtime(t.slot_validated), name, slot_schema->name,
                                                         slot_schema->version.to_string());
    }
    return true;
}

} // namespace quorvane::hub
