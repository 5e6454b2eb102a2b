#pragma once
// Fixtures of the script API tests: a scenario child with the embedded
// interpreter running, a ProducerAPI wrapped for Python the way the script
// host wraps it, and Python snippets run against it.
#include <functional>
#include <string>

#include <pybind11/pybind11.h>

#include "producer_api.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test {

inline constexpr const char *kApiUid = "PROD-API-0000ABCD";

// Runs `body` in a forked scenario child (ZMQ context and hub module up) with
// the interpreter started and the GIL held; the interpreter is finalised
// after `body` returned. A Python error leaving `body` fails the test.
void run_python_scenario(const std::function<void(const ScenarioLog &)> &body);

// The same, but forked without waiting: wait with wait_child_for.
pid_t spawn_python_scenario(const std::function<void(const ScenarioLog &)> &body);

// `api` as a Python object that refers to it (the host keeps ownership).
pybind11::object wrap_api(producer::ProducerAPI &api);

// Runs `code` with the names `api` (wrapped), `qp` (the module) and `scale`
// (the factor for bounds on waits, see test_timing.hpp) bound; a Python error
// becomes a test failure that shows it. Returns the names the code left behind.
pybind11::dict run_py(producer::ProducerAPI &api, const std::string &code);

// An API with the identity fields set, nothing else wired.
void set_identity(producer::ProducerAPI &api);

} // namespace quorvane::test
