/*
 * Turns a schema into a list of fields with type, offset and count, and uses that list to print
 * raw record bytes as one line of text. A numpy schema is read from its dtype text and shape,
 * while other schemas are laid out field by field with alignment or packed. When a numpy dtype or
 * shape cannot be handled, the layout comes back without fields, and the formatter then prints the
 * record as hex. Both halves share one table of numeric type names, which supplies sizes,
 * alignment and the check that a type is known. Nothing here keeps state between calls.
 */
#include "record_layout.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "utils/format_tools.hpp"

namespace quorvane::demo {

namespace {

constexpr size_t kShownElements = 4;
// Also caps the hex shown for a whole record that has no usable layout.
constexpr size_t kShownBytes = 32;

struct ElementType {
    const char *name;
    size_t size;
};
// A size here also serves as the type's alignment in layout_of. element_text picks its conversion
// by the same names, so a name added here needs a branch there too.
constexpr ElementType kNumeric[] = {{"bool", 1},   {"int8", 1},   {"uint8", 1},   {"int16", 2},   {"uint16", 2},
                                    {"int32", 4},  {"uint32", 4}, {"int64", 8},   {"uint64", 8},  {"float32", 4},
                                    {"float64", 8}};

size_t numeric_size(const std::string &type) {
    for (const ElementType &t : kNumeric)
        if (type == t.name) return t.size;
    // Zero means "not a numeric type"; the numpy readers rely on it to refuse a dtype.
    return 0;
}

// Copies the bytes instead of casting the pointer, because packed and structured layouts can put a
// value at an unaligned address. The caller must ensure that sizeof(T) bytes are there.
template <class T> T load(const std::byte *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string element_text(const std::string &type, const std::byte *p) {
    // Read as an integer, since a byte other than 0 or 1 is not a valid C++ bool; any nonzero byte
    // shows as true.
    if (type == "bool") return load<uint8_t>(p) != 0 ? "true" : "false";
    if (type == "int8") return std::to_string(load<int8_t>(p));
    if (type == "uint8") return std::to_string(load<uint8_t>(p));
    if (type == "int16") return std::to_string(load<int16_t>(p));
    if (type == "uint16") return std::to_string(load<uint16_t>(p));
    if (type == "int32") return std::to_string(load<int32_t>(p));
    if (type == "uint32") return std::to_string(load<uint32_t>(p));
    if (type == "int64") return std::to_string(load<int64_t>(p));
    if (type == "uint64") return std::to_string(load<uint64_t>(p));
    if (type == "float32") return fmt::format("{:.4g}", load<float>(p));
    // float64 has no test of its own: a name that matched nothing above is read as eight bytes.
    return fmt::format("{:.6g}", load<double>(p));
}

std::string hex_text(std::span<const std::byte> bytes) {
    std::string out;
    for (size_t i = 0; i < std::min(bytes.size(), kShownBytes); ++i)
        out += fmt::format("{:02x}", static_cast<unsigned>(bytes[i]));
    if (bytes.size() > kShownBytes) out += "...";
    return out;
}

std::string string_text(std::span<const std::byte> bytes) {
    std::string out = "\"";
    for (std::byte b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        // The field has a fixed length, so text shorter than it ends at the first zero byte;
        // without one, the whole field is shown.
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Quotes, backslashes, control bytes and non-ASCII bytes are escaped so that record
            // content cannot break the output line: a newline becomes \x0a, a quote \x22.
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out + "\"";
}

// The element type of a numpy dtype text, as one of kNumeric's names, when
// the demo can print it: the names, and the little-endian or native array
// codes ("f4", "<i8", "?"). Anything else gives "".
std::string numpy_element_type(std::string dtype) {
    // Full names go first because they count bits while array codes count bytes: "int8" is one
    // byte, but "i8" becomes int64 below.
    if (numeric_size(dtype) != 0) return dtype;
    if (dtype == "?" || dtype == "b1" || dtype == "|b1") return "bool";
    if (!dtype.empty() && (dtype[0] == '<' || dtype[0] == '=' || dtype[0] == '|')) dtype.erase(0, 1);
    // Only a kind letter and one digit are left to accept; ">f4" keeps its byte-order mark, is
    // three characters long and is refused.
    if (dtype.size() != 2 || dtype[1] < '1' || dtype[1] > '8') return "";
    const std::string bits = std::to_string((dtype[1] - '0') * 8);
    const std::string name = dtype[0] == 'i' ? "int" + bits : dtype[0] == 'u' ? "uint" + bits
                             : dtype[0] == 'f' ? "float" + bits : "";
    // The table has the last word: "f4" gives float32 and passes, while "f2" gives float16 and
    // "i3" gives int24, which are not listed.
    return numeric_size(name) != 0 ? name : "";
}

// The number of elements of a shape, or 0 when a dimension is negative or the
// product passes `limit`.
uint64_t shape_count(const std::vector<int64_t> &shape, uint64_t limit) {
    uint64_t count = 1;
    for (int64_t dim : shape) {
        // Dividing the limit avoids overflow in the product. With limit 1073741823 (four-byte
        // elements) and shape (65536, 65536), the second step finds 65536 > 16383 and gives 0. A
        // zero dimension also ends in 0, so callers treat an empty shape product as unreadable; no
        // dimensions at all give 1.
        if (dim < 0 || (dim != 0 && count > limit / static_cast<uint64_t>(dim))) return 0;
        count *= static_cast<uint64_t>(dim);
    }
    return count;
}

// The comma-separated items of a structured dtype text ("u8,(4,)f4"); the
// commas inside a sub-array shape do not separate.
std::vector<std::string> dtype_items(const std::string &dtype) {
    std::vector<std::string> items(1);
    int depth = 0;
    for (char c : dtype) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
            items.emplace_back();
        } else if (c != ' ') {
            // Spaces are dropped wherever they stand, so "(2, 3)f4" reaches the shape parser as
            // "(2,3)f4".
            items.back() += c;
        }
    }
    return items;
}

// A structured dtype text as numpy reads it: fields f0, f1, ... one after the
// other without padding, each an element type with an optional sub-array
// shape "(d0,d1,...)". A record of several structures shows the first one.
// Any item the demo cannot read gives no fields.
RecordLayout structured_layout_of(const scripting::SchemaSpec &spec) {
    RecordLayout layout;
    // Collected apart from the layout, so that each early return hands back one without fields
    // rather than a partial one. For "u8,(4,)f4", f0 is a uint64 at offset 0, f1 is four float32
    // at offset 8, and one structure takes 24 bytes.
    std::vector<FieldLayout> fields;
    size_t offset = 0;
    for (const std::string &item : dtype_items(spec.numpy_dtype)) {
        FieldLayout f;
        f.name = "f" + std::to_string(fields.size());
        std::string code = item;
        std::vector<int64_t> dims;
        if (!code.empty() && code[0] == '(') {
            const size_t close = code.find(')');
            if (close == std::string::npos) return layout;
            std::string dim;
            // The added comma flushes the last dimension; in "(4,)" it only produces an empty
            // piece, which is passed over.
            for (char c : code.substr(1, close - 1) + ",") {
                if (c != ',') {
                    // A dimension stops at ten digits, which std::stoll can always hold, and a
                    // sign is refused.
                    if (c < '0' || c > '9' || dim.size() > 9) return layout;
                    dim += c;
                } else if (!dim.empty()) {
                    dims.push_back(std::stoll(dim));
                    dim.clear();
                }
            }
            code.erase(0, close + 1);
        }
        f.type = numpy_element_type(code);
        f.element_size = numeric_size(f.type);
        const uint64_t count = f.element_size == 0 ? 0 : shape_count(dims, UINT32_MAX / f.element_size);
        if (count == 0) return layout;
        // The cast loses nothing, because the limit above keeps the field's bytes within 32 bits.
        f.count = static_cast<uint32_t>(count);
        f.offset = offset;
        offset += f.element_size * count;
        fields.push_back(std::move(f));
    }
    const uint64_t records = offset == 0 ? 0 : shape_count(spec.numpy_shape, UINT32_MAX / offset);
    if (records == 0) return layout;
    layout.fields = std::move(fields);
    // The size spans all the structures although the fields describe the first, so format_record
    // expects the whole array to be present.
    layout.size = offset * records;
    return layout;
}

// One field "array" over the whole record: the dtype's elements times the
// shape's (a record without a shape holds one element, as the producer sizes
// it). A dtype the demo cannot print, or a shape whose size overflows, gives
// no fields.
RecordLayout numpy_layout_of(const scripting::SchemaSpec &spec) {
    if (spec.numpy_dtype.find(',') != std::string::npos) return structured_layout_of(spec);
    RecordLayout layout;
    FieldLayout f;
    f.name = "array";
    f.type = numpy_element_type(spec.numpy_dtype);
    f.element_size = numeric_size(f.type);
    if (f.element_size == 0) return layout;
    uint64_t count = 1;
    for (int64_t dim : spec.numpy_shape) {
        // Same overflow guard as shape_count, but written out because a zero dimension is accepted
        // here: the count becomes 0 and the record prints as "array=[]".
        if (dim < 0 || (dim != 0 && count > (UINT32_MAX / f.element_size) / static_cast<uint64_t>(dim)))
            return layout;
        count *= static_cast<uint64_t>(dim);
    }
    f.count = static_cast<uint32_t>(count);
    layout.size = f.element_size * count;
    layout.fields.push_back(std::move(f));
    return layout;
}

} // namespace

// Without a schema the layout is empty. Otherwise fields keep their schema order, each starting at
// a multiple of its element size unless packed. For uint8, float64, uint8 the offsets are 0, 8, 16
// and the size is 24; packed they are 0, 1, 9 and the size is 10.
RecordLayout layout_of(const scripting::SchemaSpec &spec) {
    if (spec.has_schema && spec.expose_as == scripting::SchemaSpec::ExposeAs::NumpyArray)
        return numpy_layout_of(spec);
    RecordLayout layout;
    if (!spec.has_schema) return layout;
    const bool packed = spec.packing == "packed";
    size_t offset = 0;
    size_t max_align = 1;
    for (const scripting::FieldDef &f : spec.fields) {
        FieldLayout fl;
        fl.name = f.name;
        fl.type = f.type_str;
        size_t align = 1;
        size_t bytes = 0;
        if (f.type_str == "string" || f.type_str == "bytes") {
            // Text and raw bytes count as one element as long as the field, with alignment 1, so
            // they follow the previous field directly.
            fl.count = 1;
            fl.element_size = f.length;
            bytes = f.length;
        } else {
            fl.count = f.count;
            fl.element_size = numeric_size(f.type_str);
            align = fl.element_size;
            bytes = fl.element_size * f.count;
        }
        if (packed) align = 1;
        // Rounds up to the next multiple of align: offset 1 with align 8 gives (1 + 7) / 8 * 8 =
        // 8.
        offset = (offset + align - 1) / align * align;
        fl.offset = offset;
        offset += bytes;
        max_align = std::max(max_align, align);
        layout.fields.push_back(std::move(fl));
    }
    // Tail padding to the strictest alignment; when packed, max_align stays 1 and nothing is
    // added.
    layout.size = (offset + max_align - 1) / max_align * max_align;
    return layout;
}

std::string format_record(const RecordLayout &layout, std::span<const std::byte> record) {
    // This check covers the pointer arithmetic below, which has no bounds tests of its own. Bytes
    // beyond layout.size are accepted but not shown.
    if (layout.fields.empty() || record.size() < layout.size) return "bytes=" + hex_text(record);
    std::string out;
    for (const FieldLayout &f : layout.fields) {
        if (!out.empty()) out += ' ';
        out += format_tools::printable(f.name) + '='; // the producer's names: shown escaped
        const std::byte *p = record.data() + f.offset;
        if (f.type == "string") {
            out += string_text({p, f.element_size});
        } else if (f.type == "bytes") {
            out += hex_text({p, f.element_size});
        } else if (f.count == 1) {
            out += element_text(f.type, p);
        } else {
            out += '[';
            for (size_t i = 0; i < std::min<size_t>(f.count, kShownElements); ++i) {
                if (i != 0) out += ", ";
                out += element_text(f.type, p + i * f.element_size);
            }
            // Six elements print as "[1, 2, 3, 4, ... (6)]", the number being the full count.
            if (f.count > kShownElements) out += fmt::format(", ... ({})", f.count);
            out += ']';
        }
    }
    return out;
}

} // namespace quorvane::demo
