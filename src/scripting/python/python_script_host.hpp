#pragma once
// scripting::PythonScriptHost: runs an embedded CPython on its own interpreter
// thread. do_initialize finds the Python home, starts the interpreter,
// activates the configured virtual environment, runs do_python_work (which
// holds the interpreter until the role stops) and finalises the interpreter
// on the same thread, on every path.
#include <filesystem>
#include <string>

#include "utils/script_host.hpp"

// pybind11 keeps its types hidden; a class holding pybind11 objects must be
// hidden as well (it derives from the exported ScriptHost, which would make it
// default-visible). Role hosts derived from PythonRoleHostBase use it too.
#define QUORVANE_PYTHON_LOCAL __attribute__((visibility("hidden")))

namespace quorvane::scripting {

class QUORVANE_PYTHON_LOCAL PythonScriptHost : public utils::ScriptHost {
public:
    ~PythonScriptHost() override = default;

protected:
    PythonScriptHost() = default;

    bool owns_dedicated_thread() const override { return true; }
    // Interpreter thread: home, interpreter, venv, do_python_work, finalise.
    // A failure after the interpreter started finalises it first; a Python
    // error leaves as std::runtime_error carrying its text, because the error
    // object cannot outlive the interpreter.
    bool do_initialize(const std::filesystem::path &script_path) override;
    // Finalisation happens inside do_initialize.
    void do_finalize() override {}

    // The role's Python work, on the interpreter thread with the GIL held.
    // Must release every Python reference it keeps before it returns or throws.
    virtual void do_python_work(const std::filesystem::path &script_path) = 0;

    std::string python_venv_; // virtual environment to activate; empty: none
};

} // namespace quorvane::scripting
