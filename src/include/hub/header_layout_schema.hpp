#pragma once
// Two fingerprints kept in every segment header. The header layout hash
// (bytes 2496..2527) digests a text listing each header field with type,
// offset and size, so a process built with another header definition refuses
// the segment. The layout checksum (bytes 2528..2559) digests the header fields
// that fix the layout, so a change to them after creation is detected.
#include "hub/data_block_header.hpp"
#include "schema/schema_info.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

// Name "quorvane.hub.SharedMemoryHeader", the header layout text, its hash,
// version 1.0.0, size 4096. Built anew at every call.
QUORVANE_API schema::SchemaInfo get_shared_memory_header_schema_info();

// Writes the layout checksum of the header's current layout fields; null does
// nothing. Throws std::runtime_error when the digest cannot be computed.
QUORVANE_API void store_layout_checksum(SharedMemoryHeader *header);

// True when the stored layout checksum matches the header's current layout
// fields; false for null, a failed digest or a difference.
QUORVANE_API bool validate_layout_checksum(const SharedMemoryHeader *header);

// Returns when the stored header layout hash is this process's; throws
// schema::SchemaValidationException otherwise, std::invalid_argument for null.
QUORVANE_API void validate_header_layout_hash(const SharedMemoryHeader *header);

} // namespace quorvane::hub
