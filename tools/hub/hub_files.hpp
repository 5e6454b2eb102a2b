#pragma once
// The files of a hub directory that quorvane-hub reads itself (hub.pubkey is
// written by utils::HubVault::publish_public_key).
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::hub_tool {

// "hub"."uid" of hub_dir/hub.json: nullopt when the file cannot be read or
// parsed, or the key is missing, empty or not a string.
std::optional<std::string> read_hub_uid(const std::filesystem::path &hub_dir);

// False, after one line on stderr naming the file (and the line and column
// of a syntax error), when hub_dir/hub.json exists but cannot be read, does
// not parse or is not an object. The hub configuration would fall back to its
// defaults, which listen on every interface: the hub must not start so.
// A missing file or an empty object keeps the defaults.
bool hub_json_usable(const std::filesystem::path &hub_dir);

} // namespace quorvane::hub_tool
