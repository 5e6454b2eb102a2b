#pragma once
// The standard layout of a role's directory (logs, run, vault, script/python)
// and the two facts a role reads from its hub directory. A plain value with no
// lifecycle module and no logging, usable before any module has started; its
// two diagnostics go straight to stderr.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::utils {

class QUORVANE_API RoleDirectory {
public:
    // Base = weakly canonical form of dir; nothing is checked.
    static RoleDirectory open(const std::filesystem::path &dir);
    static RoleDirectory from_config_file(const std::filesystem::path &config_file);
    // Creates the layout (existing folders are fine; vault gets 0700);
    // throws std::runtime_error naming the first folder it cannot make.
    static RoleDirectory create(const std::filesystem::path &dir);

    const std::filesystem::path &base() const noexcept { return base_; }
    bool has_standard_layout() const;
    // Empty text: no value. Relative text is taken under the base.
    std::optional<std::filesystem::path> resolve_hub_dir(std::string_view hub_dir) const;
    // <script root>/script/<type>/__init__.py for the type "python", else
    // __init__.lua.
    std::filesystem::path script_entry(std::string_view script_path, std::string_view script_type) const;

    // hub_dir/hub.json parsed (strictly); nullopt when it does not exist.
    // Throws std::runtime_error naming the file when it exists but cannot be
    // read, or does not parse (with the line and column, never the text).
    static std::optional<nlohmann::json> read_hub_json(const std::filesystem::path &hub_dir);
    // hub.json's hub.broker_endpoint; throws when hub.json cannot be opened,
    // and the JSON library's errors for bad JSON or a missing/mistyped key.
    static std::string hub_broker_endpoint(const std::filesystem::path &hub_dir);
    // First line of hub.pubkey as read; empty when the file is missing.
    static std::string hub_broker_pubkey(const std::filesystem::path &hub_dir);
    // Prints the security warning block on stderr when the key file lies
    // inside the role directory; the key file is used all the same.
    static void warn_if_keyfile_in_role_dir(const std::filesystem::path &role_dir, const std::string &keyfile);

private:
    explicit RoleDirectory(std::filesystem::path base) : base_(std::move(base)) {}
    std::filesystem::path base_;
};

} // namespace quorvane::utils
