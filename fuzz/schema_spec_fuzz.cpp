// An inline record schema (producer.json's "slot_schema", or another role's
// inbox schema as the broker hands it over) on arbitrary text. Properties: no
// crash; a document is either parsed or refused with std::runtime_error,
// never with the JSON library's own errors (every member goes through the
// typed reader); a parsed spec has fields with a count of at least 1 and
// "string"/"bytes" fields with a length; a refusal of a member's type or
// range is printable ASCII, whatever the value held.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "scripting/python/schema_spec.hpp"
#include "utils/bounded_json.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool printable_ascii(const std::string &text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nlohmann::json doc;
    try {
        doc = quorvane::utils::parse_json_bounded(std::string(reinterpret_cast<const char *>(data), size));
    } catch (const nlohmann::json::exception &) {
        return 0;
    }
    try {
        const quorvane::scripting::SchemaSpec spec =
            quorvane::scripting::parse_schema_json(doc, "Producer config", "slot_schema");
        check(spec.has_schema);
        for (const quorvane::scripting::FieldDef &f : spec.fields) {
            check(f.count >= 1);
            check((f.type_str != "string" && f.type_str != "bytes") || f.length > 0);
        }
    } catch (const nlohmann::json::exception &) {
        std::abort();
    } catch (const std::runtime_error &e) {
        // A typed refusal names a fixed member path and shows the value
        // escaped; the other refusals quote the author's own field names.
        const std::string text = e.what();
        if (text.rfind("Producer config: 'slot_schema", 0) == 0 &&
            text.rfind("Producer config: 'slot_schema': ", 0) != 0)
            check(printable_ascii(text));
    }
    return 0;
}
