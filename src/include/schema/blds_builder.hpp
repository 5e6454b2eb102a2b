#pragma once
// Builds a layout text of members "name:type@offset:size" joined by ';'.
#include <cstddef>
#include <string>

#include "utils/export.hpp"

namespace quorvane::schema {

class QUORVANE_API BLDSBuilder {
public:
    void add_member(const std::string &name, const std::string &type, size_t offset, size_t size);
    const std::string &text() const noexcept { return text_; }

private:
    std::string text_;
};

} // namespace quorvane::schema
