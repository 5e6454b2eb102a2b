#pragma once
// Thrown when a layout hash found in shared memory differs from the one this
// process computes; carries both digests for the caller's diagnostics.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "schema/schema_info.hpp"
#include "utils/export.hpp"

namespace quorvane::schema {

class QUORVANE_API SchemaValidationException : public std::runtime_error {
public:
    SchemaValidationException(const std::string &message, const SchemaHash &expected, const SchemaHash &actual);
    ~SchemaValidationException() override;

    SchemaHash expected_hash; // this process's digest
    SchemaHash actual_hash;   // the digest found in the segment
};

} // namespace quorvane::schema
