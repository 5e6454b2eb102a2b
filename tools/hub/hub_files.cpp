#include "hub_files.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::hub_tool {

std::optional<std::string> read_hub_uid(const std::filesystem::path &hub_dir) {
    const std::optional<std::string> text = platform::read_regular_file(hub_dir / "hub.json");
    if (!text) return std::nullopt;
    nlohmann::json doc;
    try {
        doc = utils::parse_json_bounded(*text);
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    const auto hub = doc.find("hub");
    if (hub == doc.end() || !hub->is_object()) return std::nullopt;
    const auto uid = hub->find("uid");
    if (uid == hub->end() || !uid->is_string() || uid->get_ref<const std::string &>().empty()) return std::nullopt;
    return uid->get<std::string>();
}

} // namespace quorvane::hub_tool
