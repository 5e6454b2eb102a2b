#pragma once
// The files of a hub directory that quorvane-hub reads or writes itself.
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::hub_tool {

// "hub"."uid" of hub_dir/hub.json: nullopt when the file cannot be read or
// parsed, or the key is missing, empty or not a string.
std::optional<std::string> read_hub_uid(const std::filesystem::path &hub_dir);

// Replaces hub_dir/hub.pubkey atomically with `key` (no line end), mode 0644.
// Throws std::runtime_error naming the path and the reason.
void write_pubkey_file(const std::filesystem::path &hub_dir, const std::string &key);

} // namespace quorvane::hub_tool
