/*
 * Obtains the vault password from the environment or by a prompt. Taking the variable and using
 * its value are separate steps, so the first can run at process start and the second when a vault
 * is really at hand.
 */
#include "hub_password.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvane::hub_tool {

namespace {
void write_stderr(const char *text) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}
} // namespace

std::optional<Secret> take_password_env() { return cli::take_env_secret(kHubPasswordEnv); }

std::optional<Secret> get_hub_password(std::optional<Secret> from_env, bool confirm) {
    // A variable set to an empty string still counts as an answer, so no prompt follows.
    if (from_env) return from_env;
    if (::isatty(STDIN_FILENO) != 1) {
        write_stderr("quorvane-hub: vault password required; set QUORVANE_HUB_PASSWORD for non-interactive use\n");
        return std::nullopt;
    }
    Secret first;
    if (!cli::read_password_from_terminal("Hub vault password: ", first)) {
        write_stderr("quorvane-hub: failed to read password from terminal\n");
        return std::nullopt;
    }
    if (confirm) {
        Secret second;
        // Sizes are compared first because sodium_memcmp looks at a fixed number of bytes: over
        // three bytes, "abc" and "abcd" would be equal.
        if (!cli::read_password_from_terminal("Confirm hub vault password: ", second) || first.str().size() != second.str().size() ||
            sodium_memcmp(first.str().data(), second.str().data(), first.str().size()) != 0) {
            write_stderr("quorvane-hub: passwords do not match\n");
            return std::nullopt;
        }
    }
    return first;
}

} // namespace quorvane::hub_tool
