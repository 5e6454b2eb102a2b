#pragma once
// Messenger scenarios of the channel, query and report tests: each runs in a
// forked child with the Logger and ZMQContext modules, logging at TRACE to a
// file that the scenario reads back and that is shown when it fails.
#include "support/logged_scenario.hpp"
#include "utils/logger.hpp"

namespace quorvane::test {

inline ScenarioSetup messaging_setup() {
    return ScenarioSetup().with_zmq_context().at_level(utils::Logger::Level::TRACE).echoing_log(LogEcho::OnFailure);
}

inline void run_messaging_scenario(const Scenario &scenario) { run_logged_scenario(scenario, messaging_setup()); }

// The same with the library's own waits for the broker's answers stretched
// with the test's scale: for rows whose broker answers every registration.
inline void run_answered_messaging_scenario(const Scenario &scenario) {
    run_logged_scenario(scenario, messaging_setup().with_library_waits_scaled());
}

} // namespace quorvane::test
