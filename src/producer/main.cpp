// quorvane-producer: one producer role process. Chooses one of four modes
// (init, keygen, validate, run) from the command line; all its own output is
// plain text on stdout and stderr.
#include <atomic>
#include <cstdio>
#include <optional>

#include "actor_password_env.hpp"
#include "producer_config.hpp"
#include "role_cli.hpp"
#include "role_lifecycle.hpp"
#include "role_setup.hpp"
#include "utils/interactive_signal_handler.hpp"
#include "utils/lifecycle.hpp"

namespace {

using namespace quorvane;
using producer::ProducerConfig;
using producer::SecretString;

constexpr const char *kRoleName = "producer";

// Validate and run mode up to the script host: process services, the signal
// handler's module, the role's key pair.
int run_role(const role_cli::RoleArgs &args, ProducerConfig config, std::optional<SecretString> env_password,
             InteractiveSignalHandler &signal_handler) {
    utils::LifecycleGuard lifecycle(scripting::role_lifecycle_modules(args.log_file));
    scripting::register_signal_handler_lifecycle(signal_handler, "prod");

    if (!config.auth.keyfile.empty()) {
        const std::optional<SecretString> password =
            role_cli::get_role_password(kRoleName, "Producer vault password: ", std::move(env_password));
        if (!password) return 1;
        try {
            // A missing key file is not an error: the role then runs with an
            // ephemeral identity.
            config.auth.load_keypair(config.uid, password->str());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    env_password.reset();

    std::fputs("quorvane-producer: the script host is not built yet; validate and run stop after the start-up "
               "checks\n",
               stderr);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Taken before anything else runs, in every mode.
    std::optional<SecretString> env_password = producer::take_actor_password_env();

    std::atomic<bool> shutdown_requested{false};
    InteractiveSignalHandler signal_handler(
        SignalHandlerConfig{"quorvane-producer", 5, false, false}, &shutdown_requested);
    signal_handler.install();

    const role_cli::RoleArgs args = role_cli::parse_role_args(argc, argv, kRoleName);
    if (args.init) return producer::run_init_mode(args);

    ProducerConfig config;
    try {
        config = args.role_dir.empty() ? ProducerConfig::from_json_file(args.config_path)
                                       : ProducerConfig::from_directory(args.role_dir);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Config error: %s\n", e.what());
        return 1;
    }
    if (args.keygen) return producer::run_keygen_mode(config, std::move(env_password));
    return run_role(args, std::move(config), std::move(env_password), signal_handler);
}
