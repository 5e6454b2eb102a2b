#pragma once
// Command line and password prompts shared by role programs. The parser ends
// the process itself for --help (0) and every usage error (1).
#include <optional>
#include <string>

#include "password_input.hpp"

namespace quorvane::role_cli {

struct RoleArgs {
    std::string config_path; // --config
    std::string role_dir;    // positional argument, or the directory of --init
    std::string init_name;   // --name
    std::string log_file;    // --log-file
    bool validate = false;
    bool keygen = false;
    bool init = false;
};

// Returns only when --init, a config path or a role directory was given.
RoleArgs parse_role_args(int argc, char **argv, const char *role_name);

// Vault password of an existing vault: the password taken from
// QUORVANE_ACTOR_PASSWORD when there was one (also when empty), else one
// terminal entry (a failed read counts as empty). No value when stdin is no
// terminal (the reason is printed on stderr).
std::optional<cli::SecretString> get_role_password(const char *role_name, const char *prompt,
                                                        std::optional<cli::SecretString> from_env);

// New vault password: the password taken from QUORVANE_ACTOR_PASSWORD when
// there was one, else two entries on the terminal that must match. No value
// when none could be had (the reason is printed on stderr).
std::optional<cli::SecretString> get_new_role_password(const char *role_name, const char *prompt,
                                                            const char *confirm_prompt,
                                                            std::optional<cli::SecretString> from_env);

// `text` as one shell word that can be pasted into a command: unchanged when
// it holds only characters no shell treats specially, else in single quotes.
std::string shell_quoted(const std::string &text);

// Ends the process with `status` after flushing stdout and stderr, without
// unwinding or running static destructors (other threads may be running).
[[noreturn]] void exit_process(int status);

namespace detail {
void print_role_usage(const char *program, const char *role_name);
} // namespace detail

} // namespace quorvane::role_cli
