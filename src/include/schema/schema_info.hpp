#pragma once
// Value records of the schema library: a field, a version, the computed
// layout description of one structure, and one loaded schema.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/export.hpp"

namespace quorvane::schema {

inline constexpr size_t kSchemaHashSize = 32;
using SchemaHash = std::array<uint8_t, kSchemaHashSize>;

struct SchemaFieldDef {
    std::string name;
    std::string type;   // type word as written; checked when the layout is computed
    uint32_t count = 1; // elements; 0 read from a file becomes 1
    std::string unit;
    std::string description;
};

struct QUORVANE_API SchemaVersion {
    uint16_t major = 1;
    uint16_t minor = 0;
    uint16_t patch = 0;

    // "major.minor.patch" in decimal, e.g. "1.0.0".
    std::string to_string() const;
};

// Layout of one structure: its canonical layout (BLDS) text, the BLAKE2b-256
// hash of that text (all zero when the text is empty) and its natural size.
struct SchemaInfo {
    std::string name;
    std::string blds;
    SchemaHash hash{};
    SchemaVersion version{};
    uint64_t struct_size = 0;
};

struct SchemaEntry {
    std::string schema_id; // "<id>@<version>"
    uint32_t version = 1;
    std::string description;
    std::vector<SchemaFieldDef> slot_fields;
    std::vector<SchemaFieldDef> flexzone_fields;
    SchemaInfo slot_info;     // its hash identifies the schema
    SchemaInfo flexzone_info; // empty text, zero hash and size 0 without fields
};

} // namespace quorvane::schema
