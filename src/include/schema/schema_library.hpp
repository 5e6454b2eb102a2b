#pragma once
// Named record layouts loaded from JSON schema files, indexed by schema id
// ("<id>@<version>") and by the hash of their slot block.
//
// No internal locking: the owner serialises all calls on one instance. The
// static members touch no shared state and may run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "schema/schema_info.hpp"
#include "utils/export.hpp"

namespace quorvane::schema {

class QUORVANE_API SchemaLibrary {
public:
    // An empty list is replaced by default_search_dirs(); nothing is loaded yet.
    explicit SchemaLibrary(std::vector<std::string> search_dirs);

    // QUORVANE_SCHEMA_PATH pieces (split at ':', empties dropped), then
    // $HOME/.quorvane/schemas, then /usr/share/quorvane/schemas.
    static std::vector<std::string> default_search_dirs();

    // Walks the search directories in order and registers every schema id not
    // yet present; returns how many this call registered. Missing directories
    // and bad files are skipped; a file-system error below a search directory
    // propagates.
    uint64_t load_all();

    // Reads one schema file; empty after a WARN line on any failure.
    static std::optional<SchemaEntry> load_from_file(const std::string &path);

    // Parses a schema document. A non-empty schema_id is imposed: the
    // document's "id" and "version" are then not read and the version is the
    // number after the id's last '@' (1 when there is none). Throws.
    static SchemaEntry load_from_string(const std::string &json_text, const std::string &schema_id);

    // First registration of an id wins, and so does the first id of a slot hash.
    void register_schema(const SchemaEntry &entry);

    std::optional<SchemaEntry> get(const std::string &schema_id) const;
    std::optional<std::string> identify(const SchemaHash &slot_hash) const;
    std::vector<std::string> list() const;

    // Natural-alignment size, BLDS text and hash of a field list. Throws
    // std::invalid_argument for an unknown type word or a field name holding
    // ':', ';', '[' or ']' (the text writes names unescaped).
    static SchemaInfo compute_layout_info(const std::vector<SchemaFieldDef> &fields, const std::string &name);

    // 64 lower-case hex digits.
    static std::string hash_to_hex(const SchemaHash &hash);

private:
    std::vector<std::string> search_dirs_;
    std::unordered_map<std::string, SchemaEntry> entries_;
    std::unordered_map<std::string, std::string> hash_index_; // slot hash hex -> schema_id
};

} // namespace quorvane::schema
