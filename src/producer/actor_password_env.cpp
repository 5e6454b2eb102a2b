/*
 * Binds the shared environment-secret helper to the actor password variable.
 */
#include "actor_password_env.hpp"

namespace quorvane::producer {

// Nothing is cached here: the caller must keep the result.
std::optional<SecretString> take_actor_password_env() { return cli::take_env_secret(kActorPasswordEnv); }

} // namespace quorvane::producer
