#pragma once
// The hub vault's password: QUORVANE_HUB_PASSWORD, else a no-echo prompt on
// the terminal. Every buffer that held it is wiped.
#include <cstddef>
#include <optional>
#include <string>

namespace quorvane::hub_tool {

inline constexpr const char *kHubPasswordEnv = "QUORVANE_HUB_PASSWORD";

// A secret text on the heap (never in the string's inline buffer), wiped on
// growth, on wipe() and when dropped; a move hands over the only copy.
class Secret {
public:
    Secret();
    ~Secret() { wipe(); }
    Secret(Secret &&other) noexcept;
    Secret &operator=(Secret &&other) noexcept;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    void append(const char *data, std::size_t len);
    void wipe() noexcept;
    const std::string &str() const noexcept { return s_; }
    bool empty() const noexcept { return s_.empty(); }

private:
    std::string s_;
};

// Takes the variable out of the process: its bytes in the environment are
// zeroed and it is unset. No value when it was not set. Call before any other
// thread runs.
std::optional<Secret> take_password_env();

// The password from `from_env`, else from the terminal (asked twice when
// `confirm`), else nullopt after the line that says how to pass it.
std::optional<Secret> get_hub_password(std::optional<Secret> from_env, bool confirm);

} // namespace quorvane::hub_tool
