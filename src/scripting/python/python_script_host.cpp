#include "scripting/python/python_script_host.hpp"

#include <exception>
#include <stdexcept>

#include <pybind11/embed.h>

#include "scripting/python/python_runtime.hpp"
#include "utils/platform.hpp"

namespace quorvane::scripting {

namespace fs = std::filesystem;
namespace py = pybind11;

bool PythonScriptHost::do_initialize(const fs::path &script_path) {
    const fs::path home = find_python_home(installation_prefix());
    start_interpreter(home);

    std::exception_ptr failure;
    try {
        if (!python_venv_.empty()) {
            const fs::path exe_dir = fs::path(platform::get_executable_name(true)).parent_path();
            std::error_code ec;
            fs::path venvs = fs::weakly_canonical(exe_dir / ".." / "opt" / "python" / "venvs", ec);
            if (ec)
                venvs = exe_dir / ".." / "opt" / "python" / "venvs";
            activate_venv(python_venv_, venvs);
        }
        do_python_work(script_path);
    } catch (const py::error_already_set &e) {
        // The error holds Python objects: turn it into text while the
        // interpreter is alive, and drop it here, with the GIL.
        failure = std::make_exception_ptr(std::runtime_error(e.what()));
    } catch (...) {
        failure = std::current_exception();
    }
    py::finalize_interpreter();
    if (failure)
        std::rethrow_exception(failure);
    return true;
}

} // namespace quorvane::scripting
