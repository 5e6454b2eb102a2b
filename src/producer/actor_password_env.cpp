#include "actor_password_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quorvane::producer {

std::optional<SecretString> take_actor_password_env() {
    const std::size_t name_len = std::strlen(kActorPasswordEnv);
    std::optional<SecretString> taken;
    // A hand-made environment may name the variable twice: getenv reads the
    // first entry, and every entry's value is wiped.
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        char *e = *entry;
        if (std::strncmp(e, kActorPasswordEnv, name_len) != 0 || e[name_len] != '=') continue;
        char *value = e + name_len + 1;
        const std::size_t len = std::strlen(value);
        if (!taken) taken.emplace(value, len);
        sodium_memzero(value, len);
    }
    if (taken) ::unsetenv(kActorPasswordEnv);
    return taken;
}

} // namespace quorvane::producer
