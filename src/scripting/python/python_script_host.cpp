#include "scripting/python/python_script_host.hpp"

#include <exception>
#include <stdexcept>

#include <pybind11/embed.h>

#include "scripting/python/python_runtime.hpp"
#include "scripting/python/script_gil_release.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::scripting {

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

// How long finalisation waits for threads the script started without
// daemon=True before it stops waiting for them.
constexpr double kScriptThreadJoinSeconds = 5.0;

// How long finalisation waits for script threads inside a blocking call into
// the role (each such call ends soon after the stop) to come back.
constexpr std::chrono::milliseconds kScriptCallReturnBound{2000};

// Finalisation joins every non-daemon thread without a bound, so a script
// thread that never ends would keep the stopped role's process alive for
// good. Such threads get a bounded join; the ones still running then are
// named in the log and left out of the final join (the interpreter ends them
// as it does daemon threads). Relies on threading's private shutdown set of
// CPython 3.11; without it the ordinary unbounded join stays.
constexpr const char *kBoundScriptThreadsSource = R"PY(
def _qv_bound_script_threads(seconds):
    import threading, time
    me = threading.current_thread()
    def running():
        return [t for t in threading.enumerate() if t is not me and not t.daemon and t.is_alive()]
    deadline = time.monotonic() + seconds
    for t in running():
        t.join(max(0.0, deadline - time.monotonic()))
    left = running()
    locks = getattr(threading, "_shutdown_locks", None)
    guard = getattr(threading, "_shutdown_locks_lock", None)
    if left and locks is not None and guard is not None:
        with guard:
            for t in left:
                locks.discard(getattr(t, "_tstate_lock", None))
    return [t.name for t in left]
)PY";

void bound_script_threads() {
    try {
        py::dict ns;
        py::exec(kBoundScriptThreadsSource, py::globals(), ns);
        const py::list left = ns["_qv_bound_script_threads"](kScriptThreadJoinSeconds);
        if (left.empty())
            return;
        std::string names;
        for (const py::handle &name : left)
            names += (names.empty() ? "" : ", ") + py::str(name).cast<std::string>();
        utils::Logger::instance().log_fmt<utils::Logger::Level::ERROR>(
            "Python: {} script thread(s) still running {:.0f} s after stop, not waited for: {}", left.size(),
            kScriptThreadJoinSeconds, names);
    } catch (const std::exception &e) {
        utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(
            "Python: could not bound the wait for script threads: {}", e.what());
    }
}

} // namespace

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
    bound_script_threads();
    if (const int inside = end_script_calls(kScriptCallReturnBound); inside > 0)
        utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(
            "Python: {} script thread(s) still inside a blocking call at finalisation", inside);
    py::finalize_interpreter();
    if (failure)
        std::rethrow_exception(failure);
    return true;
}

} // namespace quorvane::scripting
