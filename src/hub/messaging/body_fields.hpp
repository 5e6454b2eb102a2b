#pragma once
// Small helpers of the body builders on both sides of the control protocol.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::hub::protocol::detail {

inline std::string str(std::string_view s) { return std::string(s); }

// Writes `key` only when `value` is not empty.
inline void put_if_set(nlohmann::json &body, const char *key, std::string_view value) {
    if (!value.empty()) {
        body[key] = str(value);
    }
}

} // namespace quorvane::hub::protocol::detail
