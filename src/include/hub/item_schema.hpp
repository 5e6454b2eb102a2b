#pragma once
// The typed field list that describes an item travelling over ZeroMQ (the
// item queue and the inbox). The layout and the MessagePack frame built from
// it live in the library.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/export.hpp"

namespace quorvane::hub {

// One field: a numeric type with `count` elements, or a "string"/"bytes"
// field of `length` bytes. Type names: "bool", "int8", "uint8", "int16",
// "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64",
// "string", "bytes" (compared exactly).
struct ZmqSchemaField {
    std::string type_str;
    uint32_t count = 1;
    uint32_t length = 0;
};

// The type name of the first field whose type is not one of the 13, or ""
// when all are valid.
QUORVANE_API std::string find_invalid_type(const std::vector<ZmqSchemaField> &fields);

} // namespace quorvane::hub
