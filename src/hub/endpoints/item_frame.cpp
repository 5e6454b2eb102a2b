/*
 * Converts items, plain memory blocks with a computed layout, to MessagePack frames and back.
 * compute_field_layout gives each field its offset and size, and writer and reader both work from
 * those descriptors, so the two sides need the same schema and packing. A frame is an array of
 * four: magic number, tag, sequence number and the array of field values. One template,
 * write_frame, serves encoding to a buffer, measuring and writing into fixed memory, which keeps
 * the three in step. decode_frame checks a frame from the outside in and reports the first refusal
 * instead of throwing.
 */
#include "hub/endpoints/item_frame.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string_view>

namespace quorvane::hub {

namespace {

using wire_detail::FieldKind;

struct TypeInfo {
    std::string_view name;
    int size; // element size; 0 for the byte fields
    FieldKind kind;
};

// The names a schema may use. For the numeric types the size doubles as the alignment in
// compute_field_layout.
constexpr TypeInfo kTypes[] = {
    {"bool", 1, FieldKind::Bool},       {"int8", 1, FieldKind::Int8},       {"uint8", 1, FieldKind::Uint8},
    {"int16", 2, FieldKind::Int16},     {"uint16", 2, FieldKind::Uint16},   {"int32", 4, FieldKind::Int32},
    {"uint32", 4, FieldKind::Uint32},   {"int64", 8, FieldKind::Int64},     {"uint64", 8, FieldKind::Uint64},
    {"float32", 4, FieldKind::Float32}, {"float64", 8, FieldKind::Float64}, {"string", 0, FieldKind::Blob},
    {"bytes", 0, FieldKind::Blob},
};

const TypeInfo *type_info(std::string_view type) {
    for (const TypeInfo &t : kTypes) {
        if (t.name == type) return &t;
    }
    return nullptr;
}

// Element size of a numeric type name, 0 for "string"/"bytes", -1 otherwise.
int element_size(std::string_view type) {
    const TypeInfo *t = type_info(type);
    return t != nullptr ? t->size : -1;
}

} // namespace

std::string find_invalid_type(const std::vector<ZmqSchemaField> &fields) {
    for (const ZmqSchemaField &f : fields) {
        if (element_size(f.type_str) < 0) return f.type_str;
    }
    return {};
}

namespace wire_detail {

// Example, aligned: uint8, float64 and a string of length 3 get offsets 0, 8 and 16; the end at 19
// is rounded up to an item size of 24. Packed, the offsets are 0, 1 and 9 and the size is 12.
FieldLayout compute_field_layout(const std::vector<ZmqSchemaField> &fields, const std::string &packing) {
    const bool packed = packing == "packed";
    FieldLayout layout;
    layout.fields.reserve(fields.size());
    uint64_t offset = 0;
    uint64_t max_align = 1;
    for (const ZmqSchemaField &f : fields) {
        WireFieldDesc d;
        d.type_str = f.type_str;
        const int elem = element_size(f.type_str);
        if (elem <= 0) { // "string", "bytes" (and unknown names, which the factories refuse)
            // Byte fields take their size from length and need no alignment. The kind is not set
            // here because packing and unpacking test is_blob first.
            d.byte_size = f.length;
            d.is_blob = true;
        } else {
            d.byte_size = static_cast<uint64_t>(elem) * f.count;
            // An array of numbers travels as one blob of its bytes in memory order, without
            // conversion or range check per element: int32 with count 3 is 12 bytes. A single
            // number is packed as a typed value.
            d.is_blob = f.count > 1;
            d.kind = d.is_blob ? FieldKind::Blob : type_info(f.type_str)->kind;
            const uint64_t align = packed ? 1 : static_cast<uint64_t>(elem);
            // Rounds up to the next multiple: offset 1 with alignment 8 gives (1 + 7) / 8 * 8 = 8.
            if (align > 1) offset = (offset + align - 1) / align * align;
            max_align = std::max(max_align, align);
        }
        d.offset = offset;
        offset += d.byte_size;
        layout.fields.push_back(std::move(d));
    }
    // Pads the end as a C struct does, so that items laid end to end keep each field aligned.
    if (!packed && max_align > 1) offset = (offset + max_align - 1) / max_align * max_align;
    layout.item_size = static_cast<size_t>(offset);
    return layout;
}

size_t receive_buffer_size(const std::vector<WireFieldDesc> &fields) {
    size_t size = 32;
    // A blob costs at most a 5-byte bin 32 header plus its bytes, a single value at most a marker
    // and 8 bytes. One int32 and a 12-byte blob give 32 + 9 + 17 = 58, and decode_frame refuses
    // frames of that size or more.
    for (const WireFieldDesc &f : fields) size += f.is_blob ? f.byte_size + 5 : 9;
    return size;
}

namespace {

// Copies instead of casting the pointer, because a field in a packed item may sit at an address
// unaligned for T.
template <typename T> T load(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void store(char *p, T v) { std::memcpy(p, &v, sizeof v); }

// A signed integer of type T from a MessagePack integer; false out of range.
template <typename T> bool store_signed(const msgpack::object &o, char *p) {
    // msgpack gives non-negative numbers as u64 even for signed senders, so both forms are
    // handled. The comparison happens in 64 bits before narrowing: int8 takes 127 and -128 but
    // refuses 128 and -129.
    if (o.type == msgpack::type::POSITIVE_INTEGER) {
        if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
        store<T>(p, static_cast<T>(o.via.u64));
        return true;
    }
    if (o.type == msgpack::type::NEGATIVE_INTEGER) {
        if (o.via.i64 < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
        store<T>(p, static_cast<T>(o.via.i64));
        return true;
    }
    return false;
}

template <typename T> bool store_unsigned(const msgpack::object &o, char *p) {
    // Negative numbers have another type and are refused here; uint8 takes 255 and refuses 256.
    if (o.type != msgpack::type::POSITIVE_INTEGER) return false;
    if (o.via.u64 > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    store<T>(p, static_cast<T>(o.via.u64));
    return true;
}

// Takes integers too, so a sender may write 3 for 3.0. Large ones lose precision: 16777217 is
// stored in a float as 16777216.
template <typename T> bool store_float(const msgpack::object &o, char *p) {
    switch (o.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: store<T>(p, static_cast<T>(o.via.f64)); return true;
    case msgpack::type::POSITIVE_INTEGER: store<T>(p, static_cast<T>(o.via.u64)); return true;
    case msgpack::type::NEGATIVE_INTEGER: store<T>(p, static_cast<T>(o.via.i64)); return true;
    default: return false;
    }
}

// The marker, then the value's bits big-endian (the bits as stored: NaN
// payloads and the sign of zero travel unchanged).
template <typename Stream, typename Bits> void pack_float_bits(Stream &out, uint8_t marker, Bits bits) {
    char buf[1 + sizeof(Bits)];
    buf[0] = static_cast<char>(marker);
    // The highest byte goes first whatever the machine's byte order: 1.0f has the bits 0x3F800000
    // and is written as CA 3F 80 00 00.
    for (size_t i = 0; i < sizeof(Bits); ++i) {
        buf[1 + i] = static_cast<char>((bits >> (8 * (sizeof(Bits) - 1 - i))) & 0xFF);
    }
    out.write(buf, sizeof buf);
}

template <typename Stream> void pack_value(Stream &out, const WireFieldDesc &field, const char *item) {
    msgpack::packer<Stream> packer(out);
    const char *p = item + field.offset;
    if (field.is_blob) {
        // The factories refuse blobs above kMaxBlobBytes, so the length fits a bin 32.
        packer.pack_bin(static_cast<uint32_t>(field.byte_size));
        packer.pack_bin_body(p, static_cast<uint32_t>(field.byte_size));
        return;
    }
    switch (field.kind) {
    case FieldKind::Bool:
        // Any non-zero byte counts as true, so a decoded bool is 0 or 1 even if the sender's byte
        // was neither.
        if (*p != 0) packer.pack_true();
        else packer.pack_false();
        break;
    // pack_int64 and pack_uint64 choose the shortest encoding for the value, whatever the field's
    // width: 100 takes one byte, 200 takes two. The length of a frame therefore depends on the
    // item's contents.
    case FieldKind::Int8: packer.pack_int64(load<int8_t>(p)); break;
    case FieldKind::Int16: packer.pack_int64(load<int16_t>(p)); break;
    case FieldKind::Int32: packer.pack_int64(load<int32_t>(p)); break;
    case FieldKind::Int64: packer.pack_int64(load<int64_t>(p)); break;
    case FieldKind::Uint8: packer.pack_uint64(load<uint8_t>(p)); break;
    case FieldKind::Uint16: packer.pack_uint64(load<uint16_t>(p)); break;
    case FieldKind::Uint32: packer.pack_uint64(load<uint32_t>(p)); break;
    case FieldKind::Uint64: packer.pack_uint64(load<uint64_t>(p)); break;
    // Loaded as an integer of the same width, so the value never passes through a floating-point
    // register or conversion.
    case FieldKind::Float32: pack_float_bits(out, 0xCA, load<uint32_t>(p)); break;
    case FieldKind::Float64: pack_float_bits(out, 0xCB, load<uint64_t>(p)); break;
    case FieldKind::Blob: packer.pack_nil(); break; // not reached: blobs are packed above
    }
}

template <typename Stream>
void write_frame(Stream &out, const FrameTag &tag, uint64_t seq, const std::vector<WireFieldDesc> &fields,
                 const void *item) {
    msgpack::packer<Stream> pk(out);
    pk.pack_array(4);
    // The fixed form takes five bytes whatever the value, unlike the sequence number below, which
    // is packed in its shortest form.
    pk.pack_fix_uint32(kFrameMagic);
    pk.pack_bin(static_cast<uint32_t>(tag.size()));
    pk.pack_bin_body(reinterpret_cast<const char *>(tag.data()), static_cast<uint32_t>(tag.size()));
    pk.pack_uint64(seq);
    pk.pack_array(static_cast<uint32_t>(fields.size()));
    for (const WireFieldDesc &f : fields) pack_value(out, f, static_cast<const char *>(item));
}

// Streams for writing a frame straight into memory of its exact size.
struct SizeCounter {
    size_t n = 0;
    void write(const char *, size_t len) { n += len; }
};
// Keeps no end pointer: the destination must have room for all that write_frame produces, which
// SizeCounter measures beforehand.
struct FixedWriter {
    char *p;
    void write(const char *data, size_t len) {
        std::memcpy(p, data, len);
        p += len;
    }
};

} // namespace

void pack_field(msgpack::sbuffer &out, const WireFieldDesc &field, const char *item) { pack_value(out, field, item); }

bool unpack_field(const msgpack::object &o, const WireFieldDesc &field, char *item) noexcept {
    char *p = item + field.offset;
    if (field.is_blob) {
        // The length must match exactly, so a blob is neither cut nor padded. String fields also
        // travel as bin; a MessagePack str is refused.
        if (o.type != msgpack::type::BIN || o.via.bin.size != field.byte_size) return false;
        if (field.byte_size > 0) std::memcpy(p, o.via.bin.ptr, field.byte_size);
        return true;
    }
    switch (field.kind) {
    case FieldKind::Bool:
        // Integers are not taken for booleans: a 1 is refused.
        if (o.type != msgpack::type::BOOLEAN) return false;
        *p = o.via.boolean ? 1 : 0;
        return true;
    case FieldKind::Int8: return store_signed<int8_t>(o, p);
    case FieldKind::Int16: return store_signed<int16_t>(o, p);
    case FieldKind::Int32: return store_signed<int32_t>(o, p);
    case FieldKind::Int64: return store_signed<int64_t>(o, p);
    case FieldKind::Uint8: return store_unsigned<uint8_t>(o, p);
    case FieldKind::Uint16: return store_unsigned<uint16_t>(o, p);
    case FieldKind::Uint32: return store_unsigned<uint32_t>(o, p);
    case FieldKind::Uint64: return store_unsigned<uint64_t>(o, p);
    case FieldKind::Float32: return store_float<float>(o, p);
    case FieldKind::Float64: return store_float<double>(o, p);
    case FieldKind::Blob: return false; // not reached: blobs are decoded above
    }
    return false;
}

void encode_frame(msgpack::sbuffer &out, const FrameTag &tag, uint64_t seq, const std::vector<WireFieldDesc> &fields,
                  const void *item) {
    // Drops the previous frame but keeps the buffer's memory, so a reused buffer seldom has to
    // grow.
    out.clear();
    write_frame(out, tag, seq, fields, item);
}

// Runs the real writer against a counter. Sequence number and item have to be the ones later given
// to encode_frame_to, since their values decide the length.
size_t frame_size(const FrameTag &tag, uint64_t seq, const std::vector<WireFieldDesc> &fields, const void *item) {
    SizeCounter counter;
    write_frame(counter, tag, seq, fields, item);
    return counter.n;
}

void encode_frame_to(void *dst, const FrameTag &tag, uint64_t seq, const std::vector<WireFieldDesc> &fields,
                     const void *item) {
    // dst needs at least the bytes frame_size reports for the same arguments, and the item must
    // not change between the two calls: a uint8 going from 100 to 200 makes the frame one byte
    // longer.
    FixedWriter writer{static_cast<char *>(dst)};
    write_frame(writer, tag, seq, fields, item);
}

namespace {

// Bins and strs point into the message instead of being copied into the
// decoder's zone: the message outlives the decoded object.
bool reference_in_place(msgpack::type::object_type, std::size_t, void *) { return true; }

void zero_field(const WireFieldDesc &f, char *item, size_t item_size) {
    if (f.offset < item_size) std::memset(item + f.offset, 0, std::min<uint64_t>(f.byte_size, item_size - f.offset));
}

// Zeroes the bytes of `item` that no field covers (padding): every field is
// written whole by a decode, so clearing them too would write a large item
// twice. Fields out of offset order get the whole item cleared.
void zero_gaps(const std::vector<WireFieldDesc> &fields, char *item, size_t item_size) {
    // pos is the end of the previous field. With fields at 0 (1 byte), 8 (8 bytes) and 16 (3
    // bytes) in an item of 24, bytes 1 to 7 and 19 to 23 are cleared.
    uint64_t pos = 0;
    for (const WireFieldDesc &f : fields) {
        // An offset before pos or past the item would make the length below wrap around, so these
        // layouts take the full clear.
        if (f.offset < pos || f.offset > item_size) {
            std::memset(item, 0, item_size);
            return;
        }
        std::memset(item + pos, 0, f.offset - pos);
        pos = f.offset + f.byte_size;
    }
    if (pos < item_size) std::memset(item + pos, 0, item_size - pos);
}

} // namespace

DecodedFrame decode_frame(const void *data, size_t size, const std::vector<WireFieldDesc> &fields, void *item,
                          size_t item_size) noexcept {
    DecodedFrame r;
    // Tested before any parsing, so an oversized message costs no decoding work.
    if (size >= receive_buffer_size(fields)) {
        r.refusal = FrameRefusal::TooLarge;
        return r;
    }
    try {
        // No header may make the decoder allocate beyond a valid frame: arrays
        // up to the frame's 4 elements or the field count, no map entries,
        // byte strings up to the message, nesting no deeper than the field array.
        const msgpack::unpack_limit limit(std::max<size_t>(4, fields.size()), 0, size, size, size, 2);
        // The decoder's working memory is kept per thread and emptied for each
        // frame (its first chunk stays): no allocation for a small frame.
        thread_local msgpack::zone zone;
        // Ends the life of the objects decoded by this thread's previous call. That is possible
        // because the result holds copies and never points into the zone.
        zone.clear();
        size_t off = 0;
        bool referenced = false;
        const msgpack::object frame = msgpack::unpack(zone, static_cast<const char *>(data), size, off, referenced,
                                                      reference_in_place, nullptr, limit);
        if (frame.type != msgpack::type::ARRAY || frame.via.array.size != 4) {
            r.refusal = FrameRefusal::NotFrame;
            return r;
        }
        const msgpack::object *e = frame.via.array.ptr;
        // as throws when the element is not an integer that fits, which ends in the Exception
        // refusal rather than BadMagic.
        if (e[0].as<uint32_t>() != kFrameMagic) {
            r.refusal = FrameRefusal::BadMagic;
            return r;
        }
        // The exact length makes the fixed-size copy below stay within both the message and the
        // tag.
        if (e[1].type != msgpack::type::BIN || e[1].via.bin.size != r.tag.size()) {
            r.refusal = FrameRefusal::BadTag;
            return r;
        }
        std::memcpy(r.tag.data(), e[1].via.bin.ptr, r.tag.size());
        r.has_tag = true;
        r.seq = e[2].as<uint64_t>();
        // Set only once the conversion has succeeded. Tag and number are kept if a later check
        // refuses the frame, which lets InboxQueue follow a sender's sequence across bad items.
        r.has_seq = true;
        if (e[3].type != msgpack::type::ARRAY || e[3].via.array.size != fields.size()) {
            r.refusal = FrameRefusal::BadFieldCount;
            return r;
        }
        char *out = static_cast<char *>(item);
        // The first write to the item: a frame refused before this point leaves it untouched.
        zero_gaps(fields, out, item_size);
        // Fields go straight into the item. If the second of three is refused, the first already
        // has its new value, the other two are zeroed and bad_field is 1.
        for (size_t i = 0; i < fields.size(); ++i) {
            if (!unpack_field(e[3].via.array.ptr[i], fields[i], out)) {
                // The fields not written read as zero, as after a full clear.
                for (size_t k = i; k < fields.size(); ++k) zero_field(fields[k], out, item_size);
                r.refusal = FrameRefusal::BadField;
                r.bad_field = i;
                return r;
            }
        }
        r.refusal = FrameRefusal::None;
    } catch (const msgpack::parse_error &) {
        r.refusal = FrameRefusal::NoObject;
    } catch (const std::exception &ex) {
        r.refusal = FrameRefusal::Exception;
        // Copying the text may itself run out of memory, and an exception leaving this noexcept
        // function would end the process; the refusal then stands without a text.
        try {
            r.error = ex.what();
        } catch (...) {
        }
    } catch (...) {
        r.refusal = FrameRefusal::Exception;
    }
    return r;
}

} // namespace wire_detail
} // namespace quorvane::hub
