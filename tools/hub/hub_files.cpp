/*
 * Looks into hub.json ahead of the hub configuration, through the reader in utils::RoleDirectory.
 * One function fetches the uid that the vault needs and stays silent on failure, leaving the
 * message to its caller; the other decides whether the hub may go on and prints the reason itself.
 */
#include "hub_files.hpp"

#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/role_directory.hpp"

namespace quorvane::hub_tool {

std::optional<std::string> read_hub_uid(const std::filesystem::path &hub_dir) {
    std::optional<nlohmann::json> doc;
    try {
        doc = utils::RoleDirectory::read_hub_json(hub_dir);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto hub = doc->find("hub");
    if (hub == doc->end() || !hub->is_object()) return std::nullopt;
    const auto uid = hub->find("uid");
    // The type test must come first: get_ref throws when the value is not a string.
    if (uid == hub->end() || !uid->is_string() || uid->get_ref<const std::string &>().empty()) return std::nullopt;
    return uid->get<std::string>();
}

bool hub_json_usable(const std::filesystem::path &hub_dir) {
    try {
        const std::optional<nlohmann::json> doc = utils::RoleDirectory::read_hub_json(hub_dir);
        // An empty optional stands for a missing file and passes. A file holding [] or null
        // parses, but is refused below.
        if (!doc || doc->is_object()) return true;
        std::fprintf(stderr, "quorvane-hub: hub.json at '%s' does not hold a JSON object\n",
                     (hub_dir / "hub.json").c_str());
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "quorvane-hub: %s\n", e.what());
    }
    return false;
}

} // namespace quorvane::hub_tool
