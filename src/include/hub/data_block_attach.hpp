#pragma once
// The checks and publication steps the data block factories run around a
// hub::DataBlock: the hub-module gate, publication of a created segment, and
// the refusal checks of an attachment (secret, header layout, layout and
// expected configuration, schemas). A refusal is reported by false after the
// log line of its check; the header layout and schema refusals also add 1 to
// the segment's `schema_mismatch_count`.
#include <cstdint>

#include "hub/data_block.hpp"
#include "hub/data_block_config.hpp"
#include "hub/data_block_header.hpp"
#include "schema/schema_info.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

// Who attaches; selects the texts of the log lines.
enum class AttachRole : uint8_t {
    Consumer = 0,
    Writer = 1, // attach_datablock_as_writer_impl
};

// Throws std::runtime_error "DataBlock: Data Exchange Hub module not
// initialized. ... before <purpose>." unless the hub module runs. `purpose`:
// "creating producers", "finding consumers", "attaching as writer".
QUORVANE_API void require_hub_initialized(const char *purpose);

// Bytes 0..7 of the header secret as a little-endian uint64.
QUORVANE_API uint64_t header_shared_secret(const SharedMemoryHeader *header) noexcept;

// major << 22 | minor << 12 | patch, each cut to its bits.
QUORVANE_API uint32_t pack_schema_version(const schema::SchemaVersion &version) noexcept;

// Layout checksum, then (when `expected` is given) capacity, page size,
// stride, flexible zone size and checksum type against the expectation.
// False after its WARN line.
QUORVANE_API bool validate_attach_layout_and_config(const SharedMemoryHeader *header,
                                                    const DataBlockConfig *expected);

// The creator's last steps on a freshly created block: schema hashes and
// version, channel identity, and finally the magic number (release store),
// after which attachers accept the segment.
QUORVANE_API void publish_created_datablock(DataBlock &block, const DataBlockConfig &config,
                                            const schema::SchemaInfo *flexzone_schema,
                                            const schema::SchemaInfo *slot_schema);

// An attacher's refusal checks in order: shared secret (a consumer's mismatch
// is silent), header layout hash, layout checksum and expected configuration,
// flexible-zone schema, slot schema. True when the block may be used.
// Exceptions other than a header layout mismatch pass through.
QUORVANE_API bool check_datablock_attach(DataBlock &block, uint64_t shared_secret, const DataBlockConfig *expected,
                                         const schema::SchemaInfo *flexzone_schema,
                                         const schema::SchemaInfo *slot_schema, AttachRole role);

} // namespace quorvane::hub
