#pragma once
// Helpers of the configuration tests: a scenario child with the FileLock and
// JsonConfig modules, and error values.
#include <filesystem>
#include <functional>
#include <string>

#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {

inline void in_config_child(const std::function<void(const ScenarioLog &)> &body) {
    run_logged_scenario(body, ScenarioSetup().with_file_config().echoing_log(LogEcho::OnFailure));
}

inline std::error_code errno_error(int e) { return {e, std::generic_category()}; }

} // namespace quorvane::test
