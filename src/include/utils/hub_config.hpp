#pragma once
// quorvane::HubConfig: the process-wide, read-only view of a hub's
// configuration: hub.json over built-in defaults, overridden by the
// environment (QUORVANE_HUB_NAME, QUORVANE_BROKER_ENDPOINT,
// QUORVANE_ADMIN_ENDPOINT), the directories derived from where the file (or
// the executable) lies, and the admin token the hub program takes from its
// vault. Loaded by the lifecycle module "quorvane::HubConfig"; every load
// starts again from the defaults.
//
// Calling order: set_config_path (optional) and set_admin_token, then start
// the module, then read the accessors. get_instance must not be called before
// the JsonConfig module has started.
//
// The admin token never reaches a log line or an exception text, and every
// copy this unit keeps is wiped before it is dropped. A token in hub.json is
// reported and ignored.
//
// Threads: set_config_path and set_admin_token may be called from any thread.
// The configuration is written only by the module's start-up; the accessors
// take no lock and are read after the start-up has finished.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker/policy_types.hpp"
#include "utils/export.hpp"

namespace quorvane::utils {
class JsonConfig;
class ModuleDef;
} // namespace quorvane::utils

namespace quorvane {

class QUORVANE_API HubConfig {
public:
    static HubConfig &get_instance();
    // "quorvane::HubConfig", after the Logger and JsonConfig modules.
    static utils::ModuleDef GetLifecycleModule();
    // Used by the next module start-up; empty: QUORVANE_CONFIG_FILE, else none.
    static void set_config_path(const std::filesystem::path &path);
    // Copied into the configuration by the next load; the module's shut-down
    // empties it.
    static void set_admin_token(std::string token);

    HubConfig(const HubConfig &) = delete;
    HubConfig &operator=(const HubConfig &) = delete;

    const std::string &hub_name() const;
    const std::string &hub_description() const;
    const std::string &hub_uid() const;
    const std::string &broker_endpoint() const;
    const std::string &admin_endpoint() const;
    const std::string &admin_token() const;
    const std::string &script_type() const;

    const std::filesystem::path &root_dir() const;
    const std::filesystem::path &config_dir() const;
    const std::filesystem::path &hub_dir() const; // the same as config_dir
    const std::filesystem::path &scripts_python_dir() const;
    const std::filesystem::path &scripts_lua_dir() const;
    const std::filesystem::path &data_dir() const;
    const std::filesystem::path &hub_script_dir() const;
    const std::filesystem::path &python_requirements() const;

    std::chrono::seconds channel_timeout() const;
    std::chrono::seconds consumer_liveness_check() const;
    std::chrono::seconds channel_shutdown_grace() const;
    // "broker"."max_connections": clients served at once (at least 1).
    std::size_t max_connections() const;
    static constexpr std::size_t kDefaultMaxConnections = 1024;
    int tick_interval_ms() const;
    int health_log_interval_ms() const;

    broker::ConnectionPolicy connection_policy() const;
    std::vector<broker::KnownActor> known_actors() const;
    std::vector<broker::ChannelPolicy> channel_policies() const;
    const std::vector<HubPeerConfig> &peers() const;

    // hub dir / "hub.pubkey"; empty without a hub directory.
    std::filesystem::path hub_pubkey_path() const;
    // The loaded hub.json bound to its file (unbound when none was read).
    const utils::JsonConfig &json_config() const;

    struct Impl;

private:
    friend void do_hub_config_startup(const char *);
    HubConfig();
    ~HubConfig();
    // Resets to the defaults, then reads the file, the environment and the
    // process-wide token. Throws the JSON library's type_error for a value of
    // the wrong type.
    void load_(const std::filesystem::path &path);

    std::unique_ptr<Impl> pImpl;
};

} // namespace quorvane
