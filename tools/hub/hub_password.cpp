#include "hub_password.hpp"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace quorvane::hub_tool {

namespace {

constexpr std::size_t kMinCapacity = 64;

void write_stderr(const char *text) {
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

// One line from the terminal with echo off; false when it cannot be read.
bool read_from_terminal(const char *prompt, Secret &out) {
    out.wipe();
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    write_stderr(prompt);
    bool ok = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0 && !out.empty(); // end of input ends a partial line
            break;
        }
        if (c == '\n') {
            ok = true;
            break;
        }
        out.append(&c, 1);
        c = 0;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    write_stderr("\n");
    if (!ok) out.wipe();
    return ok;
}

} // namespace

Secret::Secret() { s_.reserve(kMinCapacity); }

Secret::Secret(Secret &&other) noexcept : s_(std::move(other.s_)) {}

Secret &Secret::operator=(Secret &&other) noexcept {
    if (this != &other) {
        wipe();
        s_ = std::move(other.s_);
    }
    return *this;
}

void Secret::append(const char *data, std::size_t len) {
    if (s_.size() + len > s_.capacity()) {
        std::string bigger;
        bigger.reserve(2 * (s_.size() + len));
        bigger.append(s_);
        wipe();
        s_ = std::move(bigger);
    }
    s_.append(data, len);
}

void Secret::wipe() noexcept {
    if (s_.capacity() > 0) sodium_memzero(s_.data(), s_.capacity());
    s_.clear();
}

std::optional<Secret> take_password_env() {
    const std::size_t name_len = std::strlen(kHubPasswordEnv);
    std::optional<Secret> taken;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        char *e = *entry;
        if (std::strncmp(e, kHubPasswordEnv, name_len) != 0 || e[name_len] != '=') continue;
        char *value = e + name_len + 1;
        const std::size_t len = std::strlen(value);
        if (!taken) {
            taken.emplace();
            taken->append(value, len);
        }
        sodium_memzero(value, len);
    }
    if (taken) ::unsetenv(kHubPasswordEnv);
    return taken;
}

std::optional<Secret> get_hub_password(std::optional<Secret> from_env, bool confirm) {
    if (from_env) return from_env;
    if (::isatty(STDIN_FILENO) != 1) {
        write_stderr("quorvane-hub: vault password required; set QUORVANE_HUB_PASSWORD for non-interactive use\n");
        return std::nullopt;
    }
    Secret first;
    if (!read_from_terminal("Hub vault password: ", first)) {
        write_stderr("quorvane-hub: failed to read password from terminal\n");
        return std::nullopt;
    }
    if (confirm) {
        Secret second;
        if (!read_from_terminal("Confirm hub vault password: ", second) || first.str().size() != second.str().size() ||
            sodium_memcmp(first.str().data(), second.str().data(), first.str().size()) != 0) {
            write_stderr("quorvane-hub: passwords do not match\n");
            return std::nullopt;
        }
    }
    return first;
}

} // namespace quorvane::hub_tool
