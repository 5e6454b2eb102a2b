#pragma once
// Turns SIGINT and SIGTERM into an orderly shutdown request for a console
// program. The signal handler only counts deliveries and wakes a watcher
// thread through a self-pipe; the watcher asks on a terminal ("Shut down?")
// or decides at once without one, and on a confirmed shutdown sets the
// program's flag. The third delivery since install (or since the last resumed
// prompt) ends the process at once with status 1.
//
// Only one handler may be installed in a process at a time: the delivery
// counter, the self-pipe and the watcher's stop flag are process-wide.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "utils/export.hpp"

namespace quorvane::utils {
class ModuleDef; // utils/module_def.hpp, one layer up
}

namespace quorvane {

struct SignalHandlerConfig {
    std::string program_name;           // used in every message
    int32_t prompt_timeout_s = 5;       // how long the prompt waits for an answer
    bool force_interactive = false;     // prompt even without a terminal
    bool force_non_interactive = false; // never prompt; wins over force_interactive
};

class QUORVANE_API InteractiveSignalHandler {
public:
    // Stores the configuration and the flag (may be null); installs nothing.
    InteractiveSignalHandler(SignalHandlerConfig config, std::atomic<bool> *shutdown_flag);
    // Uninstalls when still installed.
    ~InteractiveSignalHandler();

    InteractiveSignalHandler(const InteractiveSignalHandler &) = delete;
    InteractiveSignalHandler &operator=(const InteractiveSignalHandler &) = delete;

    // install/uninstall are meant for one controlling thread; repeated calls
    // do the work once. uninstall returns once the watcher has been joined.
    void install();
    void uninstall();
    bool is_installed() const;

    // The callback runs on the watcher thread with an internal mutex held, so
    // it must not call set_status_callback itself.
    void set_status_callback(std::function<std::string()> callback);

    // The file the third signal's immediate exit removes first (a shared
    // memory segment under /dev/shm), if `path` then still names the file it
    // names now: a name taken over by another process since is left alone.
    // Process-wide; an empty path removes nothing. Call it from one thread.
    static void set_forced_exit_unlink(const std::string &path);

    // Persistent module "SignalHandler" whose shut-down uninstalls this
    // handler; the handler must outlive the lifecycle's finalize.
    utils::ModuleDef make_lifecycle_module();

    struct Impl;

private:
    std::unique_ptr<Impl> pImpl;
};

} // namespace quorvane
