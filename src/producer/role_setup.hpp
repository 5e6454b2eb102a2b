#pragma once
// The set-up commands of the producer program: --init writes a new role
// directory with working templates, --keygen writes the role's key vault.
// Both run before any lifecycle module starts and return the exit status.
#include <cstdint>
#include <optional>
#include <string>

#include "producer_config.hpp"
#include "role_cli.hpp"
#include "actor_password_env.hpp"

namespace quorvane::producer {

int run_init_mode(const role_cli::RoleArgs &args);
int run_keygen_mode(const ProducerConfig &config, std::optional<SecretString> env_password);

// The two templates --init writes (exposed for tests).
std::string producer_json_template_text(const std::string &uid, const std::string &name, uint64_t shm_secret);
std::string script_template_text(const std::string &name);

} // namespace quorvane::producer
