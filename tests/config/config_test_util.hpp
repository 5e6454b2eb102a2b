#pragma once
// Helpers of the configuration tests: a scenario child with the FileLock and
// JsonConfig modules, and looks at files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/logged_scenario.hpp"

namespace quorvane::test {

inline void in_config_child(const std::function<void(const ScenarioLog &)> &body) {
    run_logged_scenario(body, ScenarioSetup().with_file_config().echoing_log(LogEcho::OnFailure));
}

inline unsigned file_mode(const std::filesystem::path &p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Temporaries ("<name>.tmp.XXXXXX") in a folder.
inline int temporaries_in(const std::filesystem::path &dir) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
    }
    return n;
}

inline void write_text(const std::filesystem::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
}

inline std::error_code errno_error(int e) { return {e, std::generic_category()}; }

} // namespace quorvane::test
