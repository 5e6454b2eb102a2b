// quorvane-producer: one producer role process. Chooses one of four modes
// (init, keygen, validate, run) from the command line; all its own output is
// plain text on stdout and stderr.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "actor_password_env.hpp"
#include "log_file_check.hpp"
#include "producer_config.hpp"
#include "producer_script_host.hpp"
#include "role_cli.hpp"
#include "role_lifecycle.hpp"
#include "role_setup.hpp"
#include "utils/file_size_signal.hpp"
#include "utils/format_tools.hpp"
#include "utils/interactive_signal_handler.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace {

using namespace quorvane;
using producer::ProducerConfig;
using producer::SecretString;

constexpr const char *kRoleName = "producer";

// A write to a pipe whose reader left (`| tee` ended by Ctrl-C) is an error
// the writer handles, not a reason to die with the segment and registration
// left behind. A closed terminal or ssh session (SIGHUP) stops the role like
// SIGTERM; SIGQUIT keeps its default, a deliberate core dump. A log past the
// file-size limit fails like a full disk instead of ending the role.
void handle_terminal_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    platform::ignore_file_size_signal();
    struct sigaction term {};
    if (::sigaction(SIGTERM, nullptr, &term) == 0) ::sigaction(SIGHUP, &term, nullptr);
}

// The directory shown in the status text: the role directory as given, else
// the directory part of --config.
std::string config_dir_text(const role_cli::RoleArgs &args) {
    if (!args.role_dir.empty()) return args.role_dir;
    return std::filesystem::path(args.config_path).parent_path().string();
}

std::string status_text(const producer::ProducerScriptHost &host, producer::ProducerAPI &api,
                        const std::string &config_dir, std::chrono::steady_clock::time_point started) {
    const int64_t s = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                           started)
                          .count() /
                      1000000000;
    const int64_t hours = s / 3600;
    const int64_t minutes = (s - hours * 3600) / 60;
    return fmt::format("  Quorvane {} (quorvane-producer)\n  Config:    {}\n  UID:       {}\n  Channel:   {}\n"
                       "  Status:    running ({} slots written, {} drops, {} errors)\n  Uptime:    {}h {}m {}s",
                       platform::get_version_string(), config_dir, host.config().uid, host.config().channel,
                       api.out_slots_written(), api.out_drop_count(), api.script_error_count(), hours, minutes,
                       s % 60);
}

// Where a POSIX shared memory name lives as a file.
std::string shm_file_path(const std::string &name) {
    const std::size_t first = name.find_first_not_of('/');
    return first == std::string::npos ? std::string() : "/dev/shm/" + name.substr(first);
}

// A closing verdict on stderr, after the queued log lines that explain it.
void print_verdict(const char *line) {
    utils::Logger::instance().flush();
    std::fputs(line, stderr);
}

// The script host from start to stop; the exit status.
int run_host(const role_cli::RoleArgs &args, ProducerConfig config, std::atomic<bool> &shutdown_flag,
             InteractiveSignalHandler &signal_handler) {
    producer::ProducerScriptHost host;
    host.set_config(std::move(config));
    host.core_.shutdown_flag = &shutdown_flag;
    host.core_.validate_only = args.validate;
    // The third signal's immediate exit removes the segment's name first, so
    // a role stuck in its script (on_init included) leaves nothing in
    // /dev/shm (the hub times its registration out). Armed as soon as the
    // block exists, before on_init runs. A producer's segment is named after
    // its channel.
    host.on_block_made = [&host] {
        InteractiveSignalHandler::set_forced_exit_unlink(shm_file_path(host.config().channel));
    };
    // Disarmed on every way out, once the host has stopped and its block is gone.
    struct DisarmForcedExitUnlink {
        ~DisarmForcedExitUnlink() { InteractiveSignalHandler::set_forced_exit_unlink({}); }
    } disarm;
    try {
        host.startup_();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Interpreter startup failed: %s\n", e.what());
        return 1;
    }
    if (!host.core_.script_loaded) {
        print_verdict("Script load failed.\n");
        host.shutdown_();
        return 1;
    }
    if (args.validate) {
        std::fputs("\nValidation passed.\n", stdout);
        std::fflush(stdout);
        host.shutdown_();
        return 0;
    }
    if (!host.core_.role_start_succeeded) {
        // With a log file the cause went only there, and that file may be
        // what could not be written: the user sees it here.
        const std::string cause = producer::ProducerScriptHost::first_start_error();
        if (!args.log_file.empty() && !cause.empty()) {
            utils::Logger::instance().flush();
            std::fprintf(stderr, "%s\n", format_tools::printable(cause).c_str());
        }
        print_verdict("Failed to start producer \xe2\x80\x94 loop did not start.\n");
        host.shutdown_();
        return 1;
    }

    const auto started = std::chrono::steady_clock::now();
    const std::string config_dir = config_dir_text(args);
    signal_handler.set_status_callback(
        [&host, &config_dir, started] { return status_text(host, host.api(), config_dir, started); });
    while (!shutdown_flag.load()) {
        host.core_.wait_for_incoming(100);
        if (!host.core_.role_started.load()) break;
    }
    shutdown_flag.store(true);
    // Waits for a status callback that is running: none may read the host
    // once it stops.
    signal_handler.set_status_callback({});
    const bool dropped = host.dropped_by_hub();
    host.shutdown_();
    // An orderly end (status 0), but not one the user asked for: say why.
    if (dropped) {
        print_verdict(("Channel '" + format_tools::printable(host.config().channel) +
                       "' was dropped by the hub (FORCE_SHUTDOWN: no heartbeat within its channel_timeout, or "
                       "taken over by another producer); stopped.\n")
                          .c_str());
    }
    // A supervisor restarts a role that failed, not one that was stopped.
    return host.stopped_by_script_error() ? 1 : 0;
}

// Validate and run mode: process services, the signal handler's module, the
// role's key pair, then the script host.
int run_role(const role_cli::RoleArgs &args, ProducerConfig config, std::optional<SecretString> env_password,
             std::atomic<bool> &shutdown_flag, InteractiveSignalHandler &signal_handler) {
    utils::LifecycleGuard lifecycle(scripting::role_lifecycle_modules(args.log_file));
    scripting::register_signal_handler_lifecycle(signal_handler, "prod");

    // A missing key file is not an error: the role then runs with an
    // ephemeral identity, and no password is asked for a vault not there.
    bool missing = false;
    try {
        missing = config.auth.keyfile_missing();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (!config.auth.keyfile.empty() && !missing) {
        const std::optional<SecretString> password =
            role_cli::get_role_password(kRoleName, "Producer vault password: ", std::move(env_password));
        if (!password) return 1;
        try {
            config.auth.load_keypair(config.uid, password->str());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    env_password.reset();
    return run_host(args, std::move(config), shutdown_flag, signal_handler);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. CPython does not free everything when it finalises,
// numpy's extension modules keep their allocations for the life of the
// process, and pybind11 2.10 leaves one 8-byte record of its local internals:
// none of them is the program's own leak, so LeakSanitizer is told to skip
// allocations made inside them and nothing else.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:libpython3.11.so\n"
           "leak:_multiarray_umath\n"
           "leak:_multiarray_tests\n"
           "leak:pybind11::detail::local_internals::local_internals\n";
}
#endif

int main(int argc, char **argv) {
    // Taken before anything else runs, in every mode.
    std::optional<SecretString> env_password = producer::take_actor_password_env();

    std::atomic<bool> shutdown_requested{false};
    InteractiveSignalHandler signal_handler(
        SignalHandlerConfig{"quorvane-producer", 5, false, false}, &shutdown_requested);
    signal_handler.install();
    handle_terminal_signals();

    const role_cli::RoleArgs args = role_cli::parse_role_args(argc, argv, kRoleName);
    if (args.init) return producer::run_init_mode(args);

    ProducerConfig config;
    try {
        config = args.role_dir.empty() ? ProducerConfig::from_config_file(args.config_path)
                                       : ProducerConfig::from_directory(args.role_dir);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Config error: %s\n", e.what());
        return 1;
    }
    if (args.keygen) return producer::run_keygen_mode(config, std::move(env_password));
    if (!args.log_file.empty()) {
        const std::string config_path =
            args.role_dir.empty() ? args.config_path : (std::filesystem::path(args.role_dir) / "producer.json").string();
        if (const auto refusal = producer::log_file_refusal(args.log_file, config_path, config)) {
            std::fprintf(stderr, "%s\n", refusal->c_str());
            return 1;
        }
        utils::set_log_file_guard(producer::log_file_guard(args.log_file, config_path, config));
    }
    return run_role(args, std::move(config), std::move(env_password), shutdown_requested, signal_handler);
}
