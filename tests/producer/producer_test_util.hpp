#pragma once
// Helpers for the producer program's tests: configuration files and the
// line validate and run print when no script is there.
#include <filesystem>
#include <string>

#include "support/program_runner.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {

// What validate and run print when the role directory has no script: the
// host was reached.
inline constexpr const char *kScriptLoadFailed = "Script load failed.";
inline constexpr const char *kUidPattern = "^PROD-[A-Z0-9-]{1,8}-[0-9A-F]{8}$";

// Writes `text` as <dir>/<name> and returns the path as text.
inline std::string write_config(const std::filesystem::path &dir, const std::string &text,
                                const std::string &name = "producer.json") {
    write_file(dir / name, text);
    return (dir / name).string();
}

} // namespace quorvane::test
