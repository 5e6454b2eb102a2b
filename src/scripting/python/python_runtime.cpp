/*
 * Finds a Python installation, starts the embedded interpreter from it and adds a virtual
 * environment's packages. installation_prefix gives the root against which find_python_home
 * resolves relative paths, and the directory found is what start_interpreter takes as home.
 * activate_venv imports a Python module, so it needs a running interpreter and the GIL. Failures
 * to find or start something are thrown as exceptions whose text tells the user what was tried.
 */
#include "scripting/python/python_runtime.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <pybind11/embed.h>

#include "utils/format_tools.hpp"
#include "utils/platform.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

namespace quorvane::scripting {

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

// The error_code form makes a missing or unreadable path count as no directory instead of
// throwing.
bool is_dir(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Falls back to the path as given when it cannot be resolved, so callers get a usable path and no
// filesystem exception.
fs::path weakly_canonical_or_same(const fs::path &p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? p : out;
}

// "python_home" of the installation file, or empty when the file is absent,
// unreadable, not JSON, not an object, or the key is not a non-empty string.
fs::path home_from_config(const fs::path &config_file, const fs::path &prefix) {
    const std::optional<std::string> text = platform::read_regular_file(config_file);
    if (!text)
        return {};
    nlohmann::json doc;
    try {
        doc = utils::parse_json_bounded(*text);
    } catch (const nlohmann::json::exception &) {
        return {};
    }
    if (!doc.is_object())
        return {};
    const auto it = doc.find("python_home");
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return {};
    fs::path home = it->get<std::string>();
    // A relative entry is taken from the installation, not from the working directory: "opt/py"
    // under the prefix /srv/q becomes /srv/q/opt/py.
    if (!home.has_root_directory())
        home = prefix / home;
    return weakly_canonical_or_same(home);
}

// Copies the message, frees the config and then throws. The fallback text is used when the status
// is an exit request or carries no message.
[[noreturn]] void throw_status(PyStatus status, PyConfig &config, const char *fallback) {
    const std::string text = PyStatus_IsError(status) != 0 && status.err_msg ? status.err_msg : fallback;
    PyConfig_Clear(&config);
    throw std::runtime_error(text);
}

} // namespace

fs::path installation_prefix() {
    const fs::path exe = platform::get_executable_name(true);
    // Goes one level up from the executable's directory: /srv/q/bin/host gives /srv/q.
    return weakly_canonical_or_same(exe.parent_path() / "..");
}

// Tries the environment variable, the configuration file and the bundled directory in that order,
// and the first existing directory wins. A candidate that is set but is not a directory does not
// stop the search; it falls through to the next.
fs::path find_python_home(const fs::path &prefix) {
    // A variable that is set but empty counts as not set.
    if (const char *env = std::getenv("QUORVANE_PYTHON_HOME"); env && *env) {
        fs::path home = env;
        if (!home.has_root_directory())
            home = weakly_canonical_or_same(prefix / home);
        if (is_dir(home))
            return home;
    }
    const fs::path config_file = prefix / "config" / "quorvane.json";
    if (fs::path home = home_from_config(config_file, prefix); !home.empty() && is_dir(home))
        return home;
    const fs::path bundled = prefix / "opt" / "python";
    if (is_dir(bundled))
        return bundled;

    throw std::runtime_error(
        "PythonScriptHost: cannot locate a Python installation.\n"
        "  Checked:\n"
        "    1. $QUORVANE_PYTHON_HOME (not set or invalid)\n"
        "    2. " + config_file.string() + " (missing or no python_home)\n"
        "    3. " + bundled.string() + " (not found)\n"
        "\n"
        "  For standalone builds:  place a Python runtime under " + bundled.string() +
        " (the build bundles none)\n"
        "  For system Python:      create " + config_file.string() + " with:\n"
        "    {\"python_home\": \"/usr/local\"}\n");
}

void start_interpreter(const fs::path &home) {
    // CPython reads this variable while it initialises, so it must be set before then. It replaces
    // a value already in the environment and keeps Python's standard output from being buffered.
    setenv("PYTHONUNBUFFERED", "1", 1);

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The interpreter must not read program arguments as its own command-line options.
    config.parse_argv = 0;
    // SIGINT and SIGTERM stay with the program's own handler.
    config.install_signal_handlers = 0;
    // Neither '' nor the script's directory goes first on sys.path: a json.py
    // or numpy/ in the working directory must not shadow what the host imports.
    config.safe_path = 1;

    // Py_DecodeLocale allocates the wide string, which has to go back through PyMem_RawFree.
    // PyConfig_SetString stores a copy, so the string is freed before the status is tested and
    // neither outcome leaks it.
    wchar_t *whome = Py_DecodeLocale(home.c_str(), nullptr);
    if (!whome) {
        PyConfig_Clear(&config);
        throw std::runtime_error("PythonScriptHost: Py_DecodeLocale failed for path '" + home.string() + "'");
    }
    const PyStatus status = PyConfig_SetString(&config, &config.home, whome);
    PyMem_RawFree(whome);
    if (PyStatus_Exception(status) != 0)
        throw_status(status, config, "Failed to prepare CPython");

    // PyConfig owns its strings and has no destructor, so it is cleared before this throw as
    // before the earlier ones.
    if (Py_IsInitialized() != 0) {
        PyConfig_Clear(&config);
        throw std::runtime_error("The interpreter is already running");
    }
    // Clears the config on every path past its own check above.
    py::initialize_interpreter(&config, 0, nullptr, /*add_program_dir_to_path=*/false);
}

namespace {
// No venv tool ships with this build; Debian's interpreter makes a venv that
// the embedded one can read (it needs no pip of its own).
std::string venv_command_hint(const char *action, const fs::path &env_dir) {
    return std::string(". Here, ") + action + " with: python3.11 -m venv --without-pip " + env_dir.string();
}
} // namespace

void activate_venv(const std::string &name, const fs::path &venvs_dir) {
    const fs::path env_dir = venvs_dir / name;
    if (!is_dir(env_dir))
        throw std::runtime_error("PythonScriptHost: virtual environment '" + format_tools::printable(name) +
                                 "' not found at '" + format_tools::printable(env_dir.string()) +
                                 "'. Create it with: quorvane-pyenv create-venv " + format_tools::printable(name) +
                                 venv_command_hint("create it", env_dir));
    fs::path site_packages;
    if (is_dir(env_dir / "lib")) {
        std::error_code ec;
        // Takes the first directory whose name begins with "python", such as lib/python3.11, and
        // looks no further even if it lacks site-packages. If lib cannot be opened the loop body
        // does not run, and the error below reports env_dir.
        for (const auto &entry : fs::directory_iterator(env_dir / "lib", ec)) {
            const std::string dir_name = entry.path().filename().string();
            if (dir_name.size() >= 6 && dir_name.rfind("python", 0) == 0 && is_dir(entry.path())) {
                site_packages = entry.path() / "site-packages";
                break;
            }
        }
    }
    if (site_packages.empty() || !is_dir(site_packages))
        throw std::runtime_error("PythonScriptHost: venv '" + format_tools::printable(name) +
                                 "' exists but site-packages not found at '" +
                                 format_tools::printable((site_packages.empty() ? env_dir : site_packages).string()) +
                                 "'. The venv may be corrupted \xe2\x80\x94 recreate with: quorvane-pyenv "
                                 "remove-venv " +
                                 name + " && quorvane-pyenv create-venv " + name +
                                 venv_command_hint("remove it and create it again", env_dir));
    // addsitedir also processes the .pth files found there. It appends to sys.path, so a module
    // present in both places is taken from the home installation.
    py::module_::import("site").attr("addsitedir")(site_packages.string());
}

} // namespace quorvane::scripting
