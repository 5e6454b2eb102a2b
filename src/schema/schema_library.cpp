/*
 * Turns JSON schema documents into entries, computes the size, layout text and hash of their slot
 * and flexzone blocks, and keeps the entries findable by id and by slot hash. load_all walks the
 * search directories in order, sends each .json file through load_from_file and registers the
 * result; load_from_string builds an entry the same way but leaves registering to the caller. The
 * first entry to claim an id or a slot hash keeps it, so directory order is precedence. There is
 * no locking here: threads that share an instance must serialise their calls.
 */
#include "schema/schema_library.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "utils/crypto_utils.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

namespace quorvane::schema {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Level = utils::Logger::Level;

struct TypeInfo {
    std::string_view word;
    uint32_t size; // equals the alignment in every row
    std::string_view code;
};

// The codes enter the hashed text: changing one changes the hash of every layout that uses the
// type, and with it what identify() finds.
constexpr TypeInfo kTypes[] = {
    {"float32", 4, "f32"}, {"float64", 8, "f64"}, {"int8", 1, "i8"},     {"int16", 2, "i16"},
    {"int32", 4, "i32"},   {"int64", 8, "i64"},   {"uint8", 1, "u8"},    {"uint16", 2, "u16"},
    {"uint32", 4, "u32"},  {"uint64", 8, "u64"},  {"bool", 1, "b"},      {"char", 1, "c"},
};

const TypeInfo &type_info_for(const std::string &word) {
    for (const TypeInfo &t : kTypes) {
        if (t.word == word) return t;
    }
    // From a file, this ends as a warning and a skipped schema; load_from_string lets it reach its
    // caller.
    throw std::invalid_argument("Unknown schema field type: '" + word + "'");
}

// These characters structure the BLDS text; a name holding one could make two
// different layouts produce the same text and hash.
void check_field_name(const std::string &name) {
    // Without this, one float32 field named "a:f32;b" would give "a:f32;b:f32", the same text as
    // two float32 fields a and b.
    if (name.find_first_of(":;[]") != std::string::npos) {
        throw std::invalid_argument("Invalid schema field name: '" + name + "'");
    }
}

// nlohmann converts -1 or 1.5 to an unsigned silently; take only what fits.
uint32_t read_u32(const json &value, const char *key) {
    bool ok = false;
    uint64_t v = 0;
    if (value.is_number_unsigned()) {
        v = value.get<uint64_t>();
        ok = true;
    } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        v = static_cast<uint64_t>(value.get<int64_t>());
        ok = true;
    }
    // A negative or fractional number, or a value that is no number, leaves ok false; 4294967296
    // gets through the branches above and is stopped by the range test.
    if (!ok || v > UINT32_MAX) {
        throw std::invalid_argument(std::string("Schema: \"") + key + "\" must be an unsigned 32-bit integer");
    }
    return static_cast<uint32_t>(v);
}

std::vector<SchemaFieldDef> parse_layout(const json &block) {
    std::vector<SchemaFieldDef> fields;
    // A block without "fields" is an empty layout of size 0, not an error.
    if (!block.is_object() || !block.contains("fields")) return fields;
    // An array yields its elements, an object its values in key order, null
    // nothing, and any other value itself once (and then fails as a field).
    for (const json &el : block.at("fields")) {
        SchemaFieldDef f;
        // "name" and "type" are required, and at() throws without them; the other keys have
        // defaults.
        f.name = el.at("name").get<std::string>();
        f.type = el.at("type").get<std::string>();
        f.count = el.contains("count") ? read_u32(el.at("count"), "count") : 1;
        f.unit = el.value("unit", std::string{});
        f.description = el.value("description", std::string{});
        // A count of 0 is stored as 1, so such a field has the size and the hash of a single
        // value.
        if (f.count == 0) f.count = 1;
        fields.push_back(std::move(f));
    }
    return fields;
}

// strtoull semantics: leading blanks and a sign accepted, digits up to the
// first non-digit; no digits or out of range keeps 1.
uint32_t version_from_imposed_id(const std::string &id) {
    // The last '@' decides: "a@b@7" gives 7, "a@3x" gives 3, and both "a" and "a@" give 1.
    const auto at = id.rfind('@');
    if (at == std::string::npos) return 1;
    const char *start = id.c_str() + at + 1;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would be taken for this one's.
    errno = 0;
    const unsigned long long v = std::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE) return 1;
    return static_cast<uint32_t>(v);
}

// Without an imposed id the document must carry "id", and its version (1 if absent) is appended:
// "temp" with version 2 becomes "temp@2". An imposed id is used as it stands and supplies the
// version too; the document's own "id" and "version" are then not read.
SchemaEntry entry_from_json(const json &doc, const std::string &imposed_id) {
    SchemaEntry e;
    if (imposed_id.empty()) {
        const std::string id = doc.at("id").get<std::string>();
        e.version = doc.contains("version") ? read_u32(doc.at("version"), "version") : 1;
        e.schema_id = id + "@" + std::to_string(e.version);
    } else {
        e.schema_id = imposed_id;
        e.version = version_from_imposed_id(imposed_id);
    }
    if (doc.is_object() && doc.contains("description")) e.description = doc.at("description").get<std::string>();

    // With an imposed id this is the first test that refuses a document that is not an object;
    // without one, at("id") has already thrown.
    if (!doc.is_object() || !doc.contains("slot")) {
        throw std::runtime_error("Schema '" + e.schema_id + "': missing required \"slot\" block");
    }
    e.slot_fields = parse_layout(doc.at("slot"));
    if (doc.contains("flexzone")) e.flexzone_fields = parse_layout(doc.at("flexzone"));

    e.slot_info = SchemaLibrary::compute_layout_info(e.slot_fields, e.schema_id + ".slot");
    e.flexzone_info = SchemaLibrary::compute_layout_info(e.flexzone_fields, e.schema_id + ".flexzone");
    return e;
}

bool is_zero(const SchemaHash &h) {
    for (uint8_t b : h) {
        if (b != 0) return false;
    }
    return true;
}

} // namespace

SchemaLibrary::SchemaLibrary(std::vector<std::string> search_dirs) : search_dirs_(std::move(search_dirs)) {
    if (search_dirs_.empty()) search_dirs_ = default_search_dirs();
}

// The order is the precedence load_all gives: the environment's directories, then the user's, then
// the system's.
std::vector<std::string> SchemaLibrary::default_search_dirs() {
    std::vector<std::string> dirs;
    if (const char *env = std::getenv("QUORVANE_SCHEMA_PATH"); env != nullptr && *env != '\0') {
        std::string_view rest(env);
        while (true) {
            const auto colon = rest.find(':');
            // With no colon left, substr takes the whole rest, so the last piece is added before
            // the loop ends. Empty pieces are dropped: "/a::/b" gives "/a" and "/b".
            const std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) dirs.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        dirs.push_back(std::string(home) + "/.quorvane/schemas");
    }
    dirs.emplace_back("/usr/share/quorvane/schemas");
    return dirs;
}

// Returns how many new ids this call added, so a second call over unchanged directories returns 0.
uint64_t SchemaLibrary::load_all() {
    uint64_t count = 0;
    for (const std::string &dir : search_dirs_) {
        std::error_code ec;
        const fs::file_status st = fs::status(dir, ec); // follows a link to a directory
        if (ec || !fs::is_directory(st)) continue;

        fs::recursive_directory_iterator it(dir, ec);
        if (ec) continue; // the directory itself cannot be opened: skip quietly
        // Errors further down the walk are not caught: they reach the caller.
        for (const fs::recursive_directory_iterator end; it != end; ++it) {
            // symlink_status describes the link itself, so a link needs a second, following query.
            // A dangling link then fails the regular-file test, as do directories and pipes.
            fs::file_status entry_st = it->symlink_status();
            if (entry_st.type() == fs::file_type::none || entry_st.type() == fs::file_type::unknown ||
                fs::is_symlink(entry_st)) {
                entry_st = fs::status(it->path());
            }
            if (!fs::is_regular_file(entry_st) || it->path().extension() != ".json") continue;

            std::optional<SchemaEntry> entry = load_from_file(it->path().string());
            // Testing the id here keeps the count to new entries; a later file with a known id is
            // passed over without register_schema's warning.
            if (entry && !entries_.contains(entry->schema_id)) {
                register_schema(*entry);
                ++count;
            }
        }
    }
    return count;
}

// Does not register the entry. Unreadable, malformed or invalid files end as a warning and an
// empty result, so one bad file does not stop load_all.
std::optional<SchemaEntry> SchemaLibrary::load_from_file(const std::string &path) {
    const std::optional<std::string> text = platform::read_regular_file(path);
    if (!text) {
        utils::Logger::instance().log_fmt<Level::WARN>("[SchemaLibrary] Cannot open schema file: {}", path);
        return std::nullopt;
    }
    try {
        const json doc = utils::parse_json_bounded(*text);
        return entry_from_json(doc, std::string{});
    } catch (const std::exception &e) {
        utils::Logger::instance().log_fmt<Level::WARN>("[SchemaLibrary] Failed to parse schema file '{}': {}", path,
                                                       e.what());
        return std::nullopt;
    }
}

// Unlike load_from_file, this throws on bad input. An empty schema_id means the document's own id
// is used.
SchemaEntry SchemaLibrary::load_from_string(const std::string &json_text, const std::string &schema_id) {
    return entry_from_json(utils::parse_json_bounded(json_text), schema_id);
}

void SchemaLibrary::register_schema(const SchemaEntry &entry) {
    const std::string hex = hash_to_hex(entry.slot_info.hash);

    if (const auto it = entries_.find(entry.schema_id); it != entries_.end()) {
        // Registering the same id and slot again leaves both maps unchanged and is not reported.
        if (it->second.slot_info.hash != entry.slot_info.hash) {
            utils::Logger::instance().log_fmt<Level::WARN>(
                "[SchemaLibrary] ID '{}' already registered with different hash — keeping first registration",
                entry.schema_id);
        }
        return;
    }
    entries_.emplace(entry.schema_id, entry);

    if (is_zero(entry.slot_info.hash)) return; // reachable by id only

    // Equal slot fields under two ids are enough to get here, since the id is not hashed. Both
    // entries stay reachable through get(), while identify() keeps answering with the first.
    if (const auto it = hash_index_.find(hex); it != hash_index_.end()) {
        if (it->second != entry.schema_id) {
            utils::Logger::instance().log_fmt<Level::WARN>(
                "[SchemaLibrary] Hash collision: schemas '{}' and '{}' have the same slot hash — keeping first",
                it->second, entry.schema_id);
        }
        return;
    }
    hash_index_.emplace(hex, entry.schema_id);
}

std::optional<SchemaEntry> SchemaLibrary::get(const std::string &schema_id) const {
    const auto it = entries_.find(schema_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> SchemaLibrary::identify(const SchemaHash &slot_hash) const {
    const auto it = hash_index_.find(hash_to_hex(slot_hash));
    if (it == hash_index_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SchemaLibrary::list() const {
    std::vector<std::string> ids;
    ids.reserve(entries_.size());
    for (const auto &[id, entry] : entries_) ids.push_back(id);
    return ids;
}

// The first pass sizes the fields like a C struct, the second writes the text to hash. For int8 a,
// float64 b and uint16 c with count 3, the offset goes 1, 16, 22, the size is 24 and the text is
// "a:i8;b:f64;c:u16[3]".
SchemaInfo SchemaLibrary::compute_layout_info(const std::vector<SchemaFieldDef> &fields, const std::string &name) {
    SchemaInfo info;
    info.name = name;
    info.version = SchemaVersion{1, 0, 0};

    uint64_t offset = 0;
    uint64_t max_align = 1;
    for (const SchemaFieldDef &f : fields) {
        check_field_name(f.name);
        const TypeInfo &t = type_info_for(f.type);
        if (t.size > max_align) max_align = t.size;
        // Rounds up to the field's alignment: offset 1 before a float64 becomes (1 + 7) / 8 * 8 =
        // 8.
        offset = (offset + t.size - 1) / t.size * t.size;
        // Widened before multiplying: 4294967295 float64 values take 34359738360 bytes, which does
        // not fit in 32 bits.
        offset += static_cast<uint64_t>(f.count) * t.size;
    }
    // Tail padding to the widest field keeps consecutive slots aligned: 22 becomes 24 when a
    // float64 is present.
    info.struct_size = (offset + max_align - 1) / max_align * max_align;

    for (const SchemaFieldDef &f : fields) {
        if (!info.blds.empty()) info.blds += ';';
        info.blds += f.name;
        info.blds += ':';
        info.blds += type_info_for(f.type).code;
        // A count of 1 writes no suffix, so giving "count": 1 and leaving it out hash the same.
        if (f.count > 1) {
            info.blds += '[';
            info.blds += std::to_string(f.count);
            info.blds += ']';
        }
    }

    // Only field names, type codes, counts and their order reach the hash; units, descriptions,
    // version and the info's name can change without altering it.
    if (!info.blds.empty()) info.hash = crypto::compute_blake2b_array(info.blds.data(), info.blds.size());
    return info;
}

std::string SchemaLibrary::hash_to_hex(const SchemaHash &hash) {
    return format_tools::bytes_to_hex(
        std::string_view(reinterpret_cast<const char *>(hash.data()), hash.size()));
}

} // namespace quorvane::schema
