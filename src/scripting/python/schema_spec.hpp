#pragma once
// Record layouts of a Python role: the slot, the flexible zone and inbox
// items, given inline in JSON or by the name of a schema-library entry, in
// one in-memory form. Also the canonical layout text whose BLAKE2b-256 digest
// is the channel schema hash, and the item field list of the ZeroMQ queues.
//
// Free functions without state; any thread may call them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::hub {
struct ZmqSchemaField;
}

namespace quorvane::scripting {

// The 13 type words of a field; the same words the ZeroMQ item queues accept.
inline constexpr std::array<std::string_view, 13> kValidTypes = {
    "bool",   "int8",   "int16",   "int32",   "int64",  "uint8", "uint16",
    "uint32", "uint64", "float32", "float64", "string", "bytes"};

struct FieldDef {
    std::string name;
    std::string type_str;
    uint32_t count = 1;  // elements, never 0
    uint32_t length = 0; // bytes of one "string"/"bytes" element; carried unchanged for the others
};

struct SchemaSpec {
    enum class ExposeAs : int32_t { Ctypes = 0, NumpyArray = 1 };

    bool has_schema = false; // false only for the empty spec of an absent layout
    ExposeAs expose_as = ExposeAs::Ctypes;
    std::vector<FieldDef> fields; // empty in NumpyArray mode
    std::string packing = "aligned";
    std::string numpy_dtype;
    std::vector<int64_t> numpy_shape;
};

// Parses an inline schema object. Throws std::runtime_error on a bad schema:
// a member of the wrong type or out of range in utils::ConfigReader's form
// ("<context>: '<path>.fields[0].count' must be ..."), any other fault as
// "Schema: ...", or "<context>: '<path>': ..." when `path` names where the
// schema sits in a configuration file.
SchemaSpec parse_schema_json(const nlohmann::json &j, std::string_view context = "Schema",
                             std::string_view path = {});

// Where a schema is given: the configuration's context and the member
// ("Producer config", "slot_schema"). A refusal names both and shows the
// value as utils::ConfigReader does.
struct SchemaMember {
    std::string_view context;
    std::string_view path;
};

// null -> empty spec, a string -> resolve_named_schema, anything else ->
// parse_schema_json. `flexzone` selects a named schema's flexible-zone layout.
SchemaSpec resolve_schema(const nlohmann::json &value, bool flexzone, SchemaMember member,
                          const std::vector<std::string> &extra_dirs);

// Looks `name` ("<id>@<version>") up in a schema library loaded for this call
// from `extra_dirs`, then the library's default directories.
SchemaSpec resolve_named_schema(const std::string &name, bool flexzone, SchemaMember member,
                                const std::vector<std::string> &extra_dirs);

// The longest numpy "dtype" text of an inline schema.
inline constexpr std::size_t kMaxDtypeBytes = 1024;

// The longest field name of an inline schema.
inline constexpr std::size_t kMaxFieldNameBytes = 256;

// Appends `prefix` and the canonical layout text of `spec` to `out`.
void append_schema_canonical(std::string &out, const std::string &prefix, const SchemaSpec &spec);

// "slot:<slot text>", then "|fz:" (or "fz:" without a slot) and the flexible
// zone's text; empty when neither spec has a schema. Packing is not part of
// the text: every role of a channel must agree on it by other means.
std::string channel_schema_text(const SchemaSpec &slot, const SchemaSpec &flexzone);

// 32 raw BLAKE2b-256 bytes of channel_schema_text, or empty when neither spec
// has a schema.
std::string channel_schema_hash(const SchemaSpec &slot, const SchemaSpec &flexzone);

// The item fields of a ZeroMQ queue or inbox for this layout. NumpyArray
// specs and specs without fields travel as one opaque "bytes" field of
// `record_size` bytes. `Field` is any aggregate with type_str, count, length;
// the queues take hub::ZmqSchemaField.
template <class Field = hub::ZmqSchemaField>
std::vector<Field> schema_spec_to_zmq_fields(const SchemaSpec &spec, size_t record_size) {
    std::vector<Field> out;
    if (spec.expose_as == SchemaSpec::ExposeAs::NumpyArray || spec.fields.empty()) {
        Field f{};
        f.type_str = "bytes";
        f.count = 1;
        f.length = static_cast<uint32_t>(record_size);
        out.push_back(std::move(f));
        return out;
    }
    out.reserve(spec.fields.size());
    for (const FieldDef &fd : spec.fields) {
        Field f{};
        f.type_str = fd.type_str;
        f.count = fd.count;
        f.length = fd.length;
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace quorvane::scripting
