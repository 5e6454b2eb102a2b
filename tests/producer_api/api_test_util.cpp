/*
 * Runs test bodies in a scenario child with an embedded Python interpreter and lets them execute
 * snippets against a ProducerAPI. Both ways of starting a scenario wrap the body in the same start
 * and finalise steps and use the same setup. Snippets see the API by reference, so it must outlive
 * the Python objects that refer to it.
 */
#include "api_test_util.hpp"

#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "scripting/python/python_runtime.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace py = pybind11;

namespace quorvane::test {

namespace {

Scenario with_interpreter(const std::function<void(const ScenarioLog &)> &body) {
    return [body](const ScenarioLog &log) {
        scripting::start_interpreter(scripting::find_python_home(scripting::installation_prefix()));
        // The error is caught inside these braces because it holds references to Python objects,
        // which must be released before the interpreter is finalised. Catching it here also means
        // that finalising still happens after a failed snippet.
        try {
            body(log);
        } catch (const py::error_already_set &e) {
            ADD_FAILURE() << "Python error: " << e.what();
        }
        py::finalize_interpreter();
    };
}

ScenarioSetup python_setup() { return ScenarioSetup().with_zmq_context().with_hub().echoing_log(LogEcho::OnFailure); }

} // namespace

void run_python_scenario(const std::function<void(const ScenarioLog &)> &body) {
    run_logged_scenario(with_interpreter(body), python_setup());
}

pid_t spawn_python_scenario(const std::function<void(const ScenarioLog &)> &body) {
    return spawn_logged_scenario(with_interpreter(body), python_setup());
}

py::object wrap_api(producer::ProducerAPI &api) {
    py::module_::import("quorvane_producer"); // registers the classes
    return py::cast(&api, py::return_value_policy::reference);
}

py::dict run_py(producer::ProducerAPI &api, const std::string &code) {
    py::dict scope;
    scope["api"] = wrap_api(api);
    scope["qp"] = py::module_::import("quorvane_producer");
    scope["scale"] = time_scale();
    try {
        py::exec(code, scope);
    } catch (const py::error_already_set &e) {
        ADD_FAILURE() << "Python error: " << e.what() << "\nin:\n" << code;
    }
    return scope;
}

void set_identity(producer::ProducerAPI &api) {
    api.uid_ = kApiUid;
    api.name_ = "api-test";
    api.channel_ = "api.chan";
    api.log_level_ = "info";
    api.script_dir_ = "/r/script";
    api.role_dir_ = "/r";
}

} // namespace quorvane::test
