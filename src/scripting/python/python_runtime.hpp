#pragma once
// Finding and starting the embedded CPython: the Python home, the
// interpreter configuration and an optional virtual environment. Used by
// PythonScriptHost on its interpreter thread.
#include <filesystem>
#include <string>

namespace quorvane::scripting {

// The parent of the running executable's directory, weakly canonical.
std::filesystem::path installation_prefix();

// The Python home, tried in this order: $QUORVANE_PYTHON_HOME (relative to
// `prefix` when it has no root), "python_home" of <prefix>/config/quorvane.json
// (relative to `prefix` likewise), <prefix>/opt/python. The first that names a
// directory wins; anything unusable is skipped silently. Throws
// std::runtime_error with the multi-line "cannot locate" text when none does.
std::filesystem::path find_python_home(const std::filesystem::path &prefix);

// Sets PYTHONUNBUFFERED=1 and starts the interpreter with `home`, without
// signal handlers of its own, without argv parsing and with safe_path, so
// neither '' nor the working directory is on sys.path. The calling thread
// holds the GIL afterwards. Throws std::runtime_error.
void start_interpreter(const std::filesystem::path &home);

// Adds the site-packages of <venvs_dir>/<name> with site.addsitedir. Throws
// std::runtime_error when the environment or its site-packages is missing,
// pybind11::error_already_set when `site` fails. GIL held.
void activate_venv(const std::string &name, const std::filesystem::path &venvs_dir);

} // namespace quorvane::scripting
