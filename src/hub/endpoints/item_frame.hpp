#pragma once
// Item layout and item frame: how a field list becomes the in-memory layout
// of one item, and the MessagePack document that carries one item in one
// ZeroMQ message part:
//
//   94                          array of 4
//   CE 51 52 56 51              magic, always uint 32
//   C4 08 <8 bytes>             schema tag, always bin 8 of 8 bytes
//   <uint, shortest form>       sequence number
//   <array header n> <fields>   one value per field, in schema order
//
// This file and its source need msgpack-cxx only (no logger, no sockets), so
// the fuzz build compiles the codec alone. Receivers (the item queue and the
// inbox) apply their own tag check, gap counting and log lines on what
// decode_frame reports.
#ifndef MSGPACK_NO_BOOST
#define MSGPACK_NO_BOOST
#endif
#include <msgpack.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/item_schema.hpp"

namespace quorvane::hub::wire_detail {

constexpr uint32_t kFrameMagic = 0x51525651;
using FrameTag = std::array<uint8_t, 8>;

// The type of a scalar field, resolved once from its name.
enum class FieldKind : uint8_t { Blob, Bool, Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float32, Float64 };

// Where one field lives in an item and how it travels.
struct WireFieldDesc {
    uint64_t offset = 0;
    uint64_t byte_size = 0; // element size x count, or length
    std::string type_str;
    bool is_blob = false; // "string", "bytes" and numeric arrays: one bin
    FieldKind kind = FieldKind::Blob; // what a non-blob field holds
};

struct FieldLayout {
    std::vector<WireFieldDesc> fields;
    size_t item_size = 0;
};

// Everything but "packed" lays fields out aligned. Never fails: validating
// the field list is the factories' business.
FieldLayout compute_field_layout(const std::vector<ZmqSchemaField> &fields, const std::string &packing);

// 32 + per field (byte_size + 5 for a blob, 9 otherwise): it bounds every
// valid frame of the schema; a message of this size or more is refused.
size_t receive_buffer_size(const std::vector<WireFieldDesc> &fields);

// Largest blob a bin can carry.
constexpr uint64_t kMaxBlobBytes = 0xFFFFFFFFULL;

// Appends one field's value read at item + offset to `out`. Floats are
// always float 32 / float 64: msgpack-c's own packer would write integral
// values as integers (and -0.0 as 0).
void pack_field(msgpack::sbuffer &out, const WireFieldDesc &field, const char *item);
// Writes one field's value to item + offset; false when the value does not
// fit the field. Never throws.
bool unpack_field(const msgpack::object &value, const WireFieldDesc &field, char *item) noexcept;

// Empties `out`, then writes the frame of `item` (laid out by `fields`).
void encode_frame(msgpack::sbuffer &out, const FrameTag &tag, uint64_t seq, const std::vector<WireFieldDesc> &fields,
                  const void *item);

// The same frame written into memory the caller provides: frame_size gives
// its exact length, encode_frame_to writes it (no intermediate buffer).
size_t frame_size(const FrameTag &tag, uint64_t seq, const std::vector<WireFieldDesc> &fields, const void *item);
void encode_frame_to(void *dst, const FrameTag &tag, uint64_t seq, const std::vector<WireFieldDesc> &fields,
                     const void *item);

// Why a frame was refused, by the step that refused it.
enum class FrameRefusal {
    None,          // accepted
    TooLarge,      // the message fills the receive buffer of the schema
    NoObject,      // not one MessagePack object (invalid document)
    Exception,     // parsing or converting threw (incomplete document, limits, type errors, out of memory)
    NotFrame,      // not an array of 4 elements
    BadMagic,      // magic element differs
    BadTag,        // tag element not bin of 8 bytes
    BadFieldCount, // field element not an array of as many values as the schema has fields
    BadField,      // a field's value does not fit it
};

// How far a frame got. The tag is set once its element was accepted, the
// sequence number once it was read; `error` holds the exception's text.
struct DecodedFrame {
    FrameRefusal refusal = FrameRefusal::NoObject;
    bool has_tag = false;
    FrameTag tag{};
    bool has_seq = false;
    uint64_t seq = 0;
    size_t bad_field = 0; // index of the refused field (BadField)
    std::string error;

    bool accepted() const { return refusal == FrameRefusal::None; }
};

// Decodes one message (bytes after the frame are ignored; a message of
// receive_buffer_size(fields) bytes or more is refused) into `item`, which
// holds the layout's item size and is zeroed before the fields are written.
// Parsing is bounded so that no header makes it allocate beyond a valid frame
// of the schema. Never throws.
DecodedFrame decode_frame(const void *data, size_t size, const std::vector<WireFieldDesc> &fields, void *item,
                          size_t item_size) noexcept;

} // namespace quorvane::hub::wire_detail
