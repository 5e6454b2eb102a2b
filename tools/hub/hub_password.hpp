#pragma once
// The hub vault's password: QUORVANE_HUB_PASSWORD, else a no-echo prompt on
// the terminal. Every buffer that held it is wiped.
#include <optional>

#include "password_input.hpp"

namespace quorvane::hub_tool {

inline constexpr const char *kHubPasswordEnv = "QUORVANE_HUB_PASSWORD";

using Secret = cli::SecretString;

// Takes the variable out of the process: its bytes in the environment are
// zeroed and it is unset. No value when it was not set. Call before any other
// thread runs.
std::optional<Secret> take_password_env();

// The password from `from_env`, else from the terminal (asked twice when
// `confirm`), else nullopt after the line that says how to pass it.
std::optional<Secret> get_hub_password(std::optional<Secret> from_env, bool confirm);

} // namespace quorvane::hub_tool
