#pragma once
// QUORVANE_ACTOR_PASSWORD is read once, at the very start of the program, and
// removed from the process: its bytes in the environment block are zeroed
// (so /proc/<pid>/environ no longer shows them) and the variable is unset (so
// no child process or library call sees it).
#include <optional>

#include "password_input.hpp"

namespace quorvane::producer {

using cli::SecretString;

inline constexpr const char *kActorPasswordEnv = "QUORVANE_ACTOR_PASSWORD";

// No value when the variable was not set; an empty value when it was set empty.
// Call before any other thread exists: the environment is not thread-safe.
std::optional<SecretString> take_actor_password_env();

} // namespace quorvane::producer
