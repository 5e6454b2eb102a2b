#pragma once
// Messenger scenarios of the channel, query and report tests: each runs in a
// forked child with the Logger and ZMQContext modules, logging at TRACE to a
// file that the scenario reads back and that is shown when it fails.
#include "support/logged_scenario.hpp"
#include "utils/logger.hpp"

namespace quorvane::test {

inline void run_messaging_scenario(const Scenario &scenario) {
    run_logged_scenario(scenario, ScenarioSetup()
                                      .with_zmq_context()
                                      .at_level(utils::Logger::Level::TRACE)
                                      .echoing_log(LogEcho::OnFailure));
}

} // namespace quorvane::test
