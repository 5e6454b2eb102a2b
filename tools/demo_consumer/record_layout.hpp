#pragma once
// Where each field of a record lies, by the rules the producer's ctypes views
// follow (natural alignment of the element type, or none when packed; a
// "string" or "bytes" field is `length` single bytes), and one-line texts of
// records for printing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scripting/python/schema_spec.hpp"

namespace quorvane::demo {

struct FieldLayout {
    std::string name;
    std::string type;
    uint32_t count = 1;
    size_t offset = 0;
    size_t element_size = 0; // bytes of one element; the whole text for string/bytes
};

struct RecordLayout {
    std::vector<FieldLayout> fields; // empty: the record is shown as bytes
    size_t size = 0;                 // with trailing padding; 0 without fields
};

// Layout of a spec; a numpy array is one field "array" of its elements, a
// structured numpy record ("u8,(4,)f4") its fields f0, f1, ... An
// absent spec, or a numpy dtype the demo cannot print, gives no fields.
RecordLayout layout_of(const scripting::SchemaSpec &spec);

// "name=value ..." of one record; arrays show their first elements, strings
// their bytes up to the first NUL (non-printable ones as \xNN). A record
// shorter than its layout, or one without fields, shows its first bytes in hex.
std::string format_record(const RecordLayout &layout, std::span<const std::byte> record);

} // namespace quorvane::demo
