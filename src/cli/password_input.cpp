#include "password_input.hpp"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace quorvane::cli {

namespace {
// Prompts must not fail the program when stderr is closed.
void write_stderr(const char *text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}
} // namespace

std::optional<SecretString> take_env_secret(const char *name) {
    const std::size_t name_len = std::strlen(name);
    std::optional<SecretString> taken;
    // A hand-made environment may name the variable twice: getenv reads the
    // first entry, and every entry's value is wiped.
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        char *e = *entry;
        if (std::strncmp(e, name, name_len) != 0 || e[name_len] != '=') continue;
        char *value = e + name_len + 1;
        const std::size_t len = std::strlen(value);
        if (!taken) taken.emplace(value, len);
        sodium_memzero(value, len);
    }
    if (taken) ::unsetenv(name);
    return taken;
}

bool read_password_from_terminal(const char *prompt, SecretString &out) {
    out.wipe();
    termios saved{};
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    write_stderr(prompt);

    bool ok = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;                // read error
        if (n == 0) {                    // end of input: a partial line still counts
            ok = !out.empty();
            break;
        }
        if (c == '\n') {
            ok = true;
            break;
        }
        out.push_back(c);
        c = 0;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    write_stderr("\n");
    if (!ok) out.wipe();
    return ok;
}

} // namespace quorvane::cli
