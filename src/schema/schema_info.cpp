/*
 * Supplies the out-of-line parts of the schema types: version text, a builder that appends one
 * member at a time to a layout string, and the exception that carries both hashes of a mismatch.
 */
#include "schema/schema_info.hpp"

#include <string>

#include "schema/blds_builder.hpp"
#include "schema/schema_validation_exception.hpp"

namespace quorvane::schema {

std::string SchemaVersion::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

void BLDSBuilder::add_member(const std::string &name, const std::string &type, size_t offset, size_t size) {
    // The separator goes in front of each later member, so two calls give "a:f32@0:4;b:u8@4:1"
    // with no trailing ';'.
    if (!text_.empty()) text_ += ';';
    text_ += name;
    text_ += ':';
    text_ += type;
    text_ += '@';
    text_ += std::to_string(offset);
    text_ += ':';
    text_ += std::to_string(size);
}

SchemaValidationException::SchemaValidationException(const std::string &message, const SchemaHash &expected,
                                                     const SchemaHash &actual)
    : std::runtime_error(message), expected_hash(expected), actual_hash(actual) {}

// Out of line so the vtable and type info live once, in the library.
SchemaValidationException::~SchemaValidationException() = default;

} // namespace quorvane::schema
