/*
 * Turns a layout, given as inline JSON or as the name of a library entry, into a SchemaSpec, and
 * turns specs into the canonical text and digest that identify a channel's layout. resolve_schema
 * picks the route by the JSON type; both routes end in the same field form, so the text does not
 * show which was taken. Field names are checked on both routes, because the text is only
 * unambiguous without its separators in them. Bad input leaves as an exception, never as a partly
 * filled spec.
 */
#include "scripting/python/schema_spec.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "schema/schema_library.hpp"
#include "utils/config_reader.hpp"
#include "utils/crypto_utils.hpp"

namespace quorvane::scripting {

namespace {

using utils::ConfigReader;

bool is_valid_type(const std::string &type) {
    return std::find(kValidTypes.begin(), kValidTypes.end(), type) != kValidTypes.end();
}

// Where a schema sits, for the texts of its refusals: "Schema: <text>" alone,
// "<context>: '<path>': <text>" inside a configuration file.
struct Place {
    std::string_view context;
    std::string_view path;

    [[noreturn]] void fail(const std::string &text) const {
        // An empty path alone selects the short form; a context given without a path is not shown.
        if (path.empty()) throw std::runtime_error("Schema: " + text);
        throw std::runtime_error(std::string(context) + ": '" + std::string(path) + "': " + text);
    }
};

// The canonical text joins fields with '|' and a field's parts with ':';
// a name holding either would let two layouts write the same text.
void check_name_separators(const std::string &name, const Place &place) {
    // For example, a single int32 field named "a:int32:1:0|b" would write
    // "a:int32:1:0|b:int32:1:0", exactly the text of two int32 fields a and b.
    if (name.find_first_of(":|") != std::string::npos)
        place.fail("field name '" + utils::config_word_text(name) + "' must not contain ':' or '|'");
}

// numpy reads the sizes written in a dtype ("V8", "S16", "U4") into a C int
// and wraps larger ones: "V4294967296" would give a record of 0 bytes,
// "V2147483648" one of a negative size. Its "U" size counts 4-byte characters.
bool dtype_sizes_fit_numpy(std::string_view dtype) {
    // Every run of digits in the text is checked by itself, wherever it stands, so each size in a
    // dtype with several parts has to fit.
    constexpr uint64_t kMaxSize = INT32_MAX;
    for (std::size_t i = 0; i < dtype.size();) {
        if (dtype[i] < '0' || dtype[i] > '9') {
            ++i;
            continue;
        }
        // Looks only at the character directly before the digits, so it must be read before the
        // inner loop moves i past them.
        const bool characters = i > 0 && dtype[i - 1] == 'U';
        uint64_t value = 0;
        bool over = false;
        for (; i < dtype.size() && dtype[i] >= '0' && dtype[i] <= '9'; ++i) {
            value = value * 10 + static_cast<uint64_t>(dtype[i] - '0');
            // Once set, the flag stays set: a long run of digits can wrap the 64-bit value back
            // below the limit, and the final value alone would then pass.
            over = over || value > kMaxSize;
        }
        // The character limit is 2147483647 / 4 = 536870911, so "U536870911" passes and
        // "U536870912" is refused, while "S536870912" is still accepted.
        if (over || (characters && value > kMaxSize / 4)) return false;
    }
    return true;
}

SchemaSpec parse_numpy(const ConfigReader &j, const Place &place) {
    SchemaSpec spec;
    spec.has_schema = true;
    spec.expose_as = SchemaSpec::ExposeAs::NumpyArray;
    // Absence is refused here because the read below supplies an empty string as its fallback.
    if (j.find("dtype") == nullptr) place.fail("'numpy_array' mode requires a 'dtype' string");
    spec.numpy_dtype = j.plain_text("dtype", std::string(), kMaxDtypeBytes);
    if (!dtype_sizes_fit_numpy(spec.numpy_dtype))
        j.refuse("dtype", "a numpy dtype whose sizes numpy holds (at most 2147483647 bytes each; a record of at most "
                          "4294967232 bytes)");
    // A negative entry would wrap to an enormous record size.
    if (auto shape = j.integers("shape", 0, INT64_MAX)) spec.numpy_shape = std::move(*shape);
    return spec;
}

FieldDef parse_field(const ConfigReader &f, const Place &place) {
    if (f.find("name") == nullptr) place.fail("each field must have a string 'name'");
    FieldDef fd;
    fd.name = f.plain_text("name", std::string(), kMaxFieldNameBytes);
    check_name_separators(fd.name, place);
    if (f.find("type") == nullptr) place.fail("field '" + utils::config_word_text(fd.name) + "' missing 'type'");
    fd.type_str = f.string("type", std::string());
    if (!is_valid_type(fd.type_str))
        place.fail("field '" + utils::config_word_text(fd.name) + "' has unknown type '" +
                   utils::config_word_text(fd.type_str) + "'");
    // Defaults to one element and refuses 0. The upper bound is that of uint32_t, so the cast
    // loses nothing.
    fd.count = static_cast<uint32_t>(f.unsigned_integer("count", 1, 1, UINT32_MAX));
    fd.length = static_cast<uint32_t>(f.unsigned_integer("length", 0, 0, UINT32_MAX));
    // A missing length reads as 0, so this also catches a string or bytes field that never gave
    // one. Other types keep whatever length was given, and it enters the canonical text.
    if ((fd.type_str == "string" || fd.type_str == "bytes") && fd.length == 0)
        place.fail("field '" + utils::config_word_text(fd.name) + "' of type '" + fd.type_str +
                   "' requires 'length' > 0");
    return fd;
}

SchemaSpec parse_ctypes(const ConfigReader &j, const Place &place) {
    SchemaSpec spec;
    spec.has_schema = true;
    spec.packing = j.string("packing", "aligned");
    // The canonical text leaves packing out, so two specs that differ only in this word give the
    // same channel hash.
    if (spec.packing != "aligned" && spec.packing != "packed")
        place.fail("'packing' must be 'aligned' or 'packed'");
    if (j.find("fields") == nullptr) place.fail("ctypes mode requires a 'fields' array");
    for (const ConfigReader &f : j.objects("fields"))
        spec.fields.push_back(parse_field(f, place));
    if (spec.fields.empty())
        place.fail("'fields' array must not be empty");
    return spec;
}

} // namespace

// The reader and the Place get the same context and path, so both kinds of refusal point at the
// same spot. Without "expose_as" the object is read as a ctypes layout.
SchemaSpec parse_schema_json(const nlohmann::json &j, std::string_view context, std::string_view path) {
    const Place place{context, path};
    const ConfigReader reader(j, std::string(context), std::string(path));
    const std::string expose_as = reader.string("expose_as", "ctypes");
    if (expose_as == "numpy_array")
        return parse_numpy(reader, place);
    if (expose_as == "ctypes")
        return parse_ctypes(reader, place);
    // fail never returns, which is why no return statement follows.
    place.fail("unknown 'expose_as' value '" + utils::config_word_text(expose_as) + "'");
}

SchemaSpec resolve_schema(const nlohmann::json &value, bool flexzone, SchemaMember member,
                          const std::vector<std::string> &extra_dirs) {
    // The empty spec has has_schema false, which makes channel_schema_text skip this layout
    // altogether.
    if (value.is_null())
        return SchemaSpec{};
    if (value.is_string())
        return resolve_named_schema(value.get<std::string>(), flexzone, member, extra_dirs);
    return parse_schema_json(value, member.context, member.path);
}

SchemaSpec resolve_named_schema(const std::string &name, bool flexzone, SchemaMember member,
                                const std::vector<std::string> &extra_dirs) {
    std::vector<std::string> dirs = extra_dirs;
    for (auto &d : schema::SchemaLibrary::default_search_dirs())
        dirs.push_back(std::move(d));

    // Declared outside the block because it holds the entry by value and is still needed after the
    // library is gone.
    std::optional<schema::SchemaEntry> entry;
    {
        schema::SchemaLibrary library(std::move(dirs));
        library.load_all();
        entry = library.get(name);
    }
    // The member says which layout (slot, flexzone or inbox) names it.
    const Place member_place{member.context, member.path};
    const std::string prefix = "Named schema '" + utils::config_word_text(name) + "'";
    if (!entry)
        member_place.fail(prefix + " not found in schema library");

    // A reference into entry, which lives until the function returns.
    const auto &lib_fields = flexzone ? entry->flexzone_fields : entry->slot_fields;
    if (lib_fields.empty())
        member_place.fail(prefix + " has no " + (flexzone ? "flexzone" : "slot") + " fields");

    SchemaSpec spec;
    spec.has_schema = true;
    // With its empty path, a bad field name inside the library entry is reported as "Schema: ..."
    // and not as a fault of the configuration member that named the entry.
    const Place place{};
    for (const auto &lf : lib_fields) {
        check_name_separators(lf.name, place);
        FieldDef fd;
        fd.name = lf.name;
        if (lf.type == "char") {
            // One string whose byte length is the character count.
            fd.type_str = "string";
            fd.count = 1;
            // A "char" field with count 16 becomes count 1, length 16, and is written as
            // "string:1:16" after its name.
            fd.length = lf.count;
        } else {
            fd.type_str = lf.type;
            fd.count = lf.count;
            fd.length = 0;
        }
        spec.fields.push_back(std::move(fd));
    }
    return spec;
}

// Roles compare digests of this text, so any change to its order, separators or number format
// changes the hash of every layout it touches. A numpy spec with dtype "float32" and shape 4, 2
// gives "numpy_array:float32:4:2" after the prefix.
void append_schema_canonical(std::string &out, const std::string &prefix, const SchemaSpec &spec) {
    out += prefix;
    if (spec.expose_as == SchemaSpec::ExposeAs::NumpyArray) {
        out += "numpy_array:";
        out += spec.numpy_dtype;
        for (int64_t dim : spec.numpy_shape) {
            out += ':';
            out += std::to_string(dim);
        }
        return;
    }
    // Fields keep their declared order, so swapping two of them gives another text. A uint64 ts
    // followed by a 16-byte string tag gives "ts:uint64:1:0|tag:string:1:16".
    bool first = true;
    for (const FieldDef &f : spec.fields) {
        if (!first)
            out += '|';
        first = false;
        out += f.name;
        out += ':';
        out += f.type_str;
        out += ':';
        out += std::to_string(f.count);
        out += ':';
        out += std::to_string(f.length);
    }
}

std::string channel_schema_text(const SchemaSpec &slot, const SchemaSpec &flexzone) {
    std::string text;
    text.reserve(256);
    if (slot.has_schema)
        append_schema_canonical(text, "slot:", slot);
    // The tag keeps the two layouts apart: the same fields give a different text as a slot than as
    // a flexible zone.
    if (flexzone.has_schema)
        append_schema_canonical(text, slot.has_schema ? "|fz:" : "fz:", flexzone);
    return text;
}

std::string channel_schema_hash(const SchemaSpec &slot, const SchemaSpec &flexzone) {
    // Returns an empty string and not the digest of an empty text, so callers can tell "no schema"
    // from a real hash by its size.
    if (!slot.has_schema && !flexzone.has_schema)
        return {};
    const std::string text = channel_schema_text(slot, flexzone);
    const auto digest = crypto::compute_blake2b_array(text.data(), text.size());
    // The size is passed explicitly because raw digest bytes may include zeros, which would end a
    // C string early.
    return std::string(reinterpret_cast<const char *>(digest.data()), digest.size());
}

} // namespace quorvane::scripting
