#pragma once
// Producer uids: "PROD-" + a tag of at most 8 characters made from the role
// name + "-" + 8 upper-case hexadecimal digits of a random 32-bit value.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::uid {

std::string generate_producer_uid(std::string_view name);

namespace detail {
// The tag part of a producer uid; "NODE" when the name has no letter or digit.
std::string producer_uid_tag(std::string_view name);
uint32_t random_u32();
} // namespace detail

} // namespace quorvane::uid
