#pragma once
// Password input shared by the programs: a variable taken out of the process
// environment, and a no-echo line from the terminal. Every buffer that held
// the secret is wiped.
#include <optional>

#include "secret_string.hpp"

namespace quorvane::cli {

// Takes the variable `name` out of the process: its bytes in the environment
// block are zeroed (so /proc/<pid>/environ no longer shows them) and it is
// unset (so no child or library call sees it). No value when it was not set;
// an empty value when it was set empty. Call before any other thread exists:
// the environment is not thread-safe.
std::optional<SecretString> take_env_secret(const char *name);

// One line from the terminal with echo off, the prompt on stderr. False (and
// `out` empty) when stdin is not a terminal or the line cannot be read; end of
// input still ends a partial line.
bool read_password_from_terminal(const char *prompt, SecretString &out);

} // namespace quorvane::cli
