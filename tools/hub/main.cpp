// quorvane-hub: runs the broker service of one hub directory until SIGINT or
// SIGTERM, or makes the directory's key vault (--keygen). Its own output is
// plain text: the ready line on stdout, errors on stderr.
#include <malloc.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "broker/broker_service.hpp"
#include "descriptor_limit.hpp"
#include "hub_cli.hpp"
#include "hub_files.hpp"
#include "hub_password.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/file_lock.hpp"
#include "utils/hub_config.hpp"
#include "utils/hub_vault.hpp"
#include "utils/file_size_signal.hpp"
#include "utils/interactive_signal_handler.hpp"
#include "utils/json_config.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"

namespace {

using namespace quorvane;
using hub_tool::HubArgs;
using hub_tool::Secret;
namespace fs = std::filesystem;

// Module names used as dependency keys. A name here has to equal the one its module is registered
// under, or the dependency points at nothing.
constexpr const char *kFileSinkModule = "StartupLogFileSink";
constexpr const char *kLogLevelModule = "quorvane-hub::LogLevel";
// Upper bound on how long the main thread sleeps before it looks again at the shutdown and broker
// flags.
constexpr auto kWaitStep = std::chrono::milliseconds(50);

void print_err(const std::string &line) { std::fprintf(stderr, "quorvane-hub: %s\n", line.c_str()); }

// The bytes are zeroed before clear(), which by itself resets the length and leaves the old
// characters in the buffer. sodium_memzero is used because a plain memset on memory about to be
// dropped may be optimized away.
void wipe(std::string &secret) {
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

// The threshold is set by a module of its own, before HubConfig logs.
void set_log_level(const char *arg) {
    // Undoes the one-digit encoding made in hub_modules, so it works for level numbers 0 to 9.
    utils::Logger::instance().set_level(static_cast<utils::Logger::Level>(arg[0] - '0'));
}

// Builds the module list for the lifecycle guard. Start order is expressed through the
// dependencies, so a module that must see another one's effect has to name it.
std::vector<utils::ModuleDef> hub_modules(const HubArgs &args) {
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    utils::ModuleDef level(kLogLevelModule);
    level.add_dependency("quorvane::utils::Logger");
    // The startup function takes text, so the level travels as a single digit: a level numbered 2
    // is passed as "2" and read back as '2' - '0'.
    level.set_startup(&set_log_level, std::string(1, static_cast<char>('0' + static_cast<int>(args.log_level))));
    modules.push_back(std::move(level));
    modules.push_back(crypto::GetLifecycleModule());
    modules.push_back(utils::FileLock::GetLifecycleModule());
    modules.push_back(utils::JsonConfig::GetLifecycleModule());
    utils::ModuleDef hub_config = HubConfig::GetLifecycleModule();
    hub_config.add_dependency(kLogLevelModule);
    // With a log file, the configuration's lines reach the file.
    if (!args.log_file.empty()) hub_config.add_dependency(kFileSinkModule);
    modules.push_back(std::move(hub_config));
    // Uses the same condition as the dependency above: naming the sink without adding it would
    // leave the configuration waiting on an absent module.
    if (!args.log_file.empty())
        modules.push_back(utils::Logger::GetStartupLogFileSinkModule(args.log_file, std::nullopt));
    return modules;
}

// Creates the vault, then writes its public key beside it. Runs without the lifecycle modules, so
// messages go straight to stderr. The uid and the existing-vault checks come before the password,
// so nobody types one in vain.
int keygen_mode(const fs::path &hub_dir, std::optional<Secret> env_password) {
    const std::optional<std::string> uid = hub_tool::read_hub_uid(hub_dir);
    if (!uid) {
        print_err("hub.vault needs \"hub\".\"uid\" in hub.json");
        return 1;
    }
    const fs::path vault_path = hub_dir / "hub.vault";
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link named hub.vault also counts as
    // existing and is not written through.
    if (fs::exists(fs::symlink_status(vault_path, ec))) {
        print_err("'" + vault_path.string() + "' already exists; remove it to make a new vault");
        return 1;
    }
    // Asks twice at a terminal, since a mistyped password would lock the new vault for good.
    std::optional<Secret> password = hub_tool::get_hub_password(std::move(env_password), true);
    if (!password) return 1;
    if (password->empty()) print_err("warning: empty password — hub.vault is not protected");
    try {
        const utils::HubVault vault = utils::HubVault::create(hub_dir, *uid, password->str());
        // Dropped as soon as the vault exists; publishing the public key does not need it.
        password.reset();
        vault.publish_public_key(hub_dir);
        std::printf("Hub vault written to: %s\n  hub_uid    : %s\n  public_key : %s\n", vault_path.string().c_str(),
                    uid->c_str(), vault.broker_curve_public_key().c_str());
        std::fflush(stdout);
    } catch (const std::exception &e) {
        print_err(e.what());
        return 1;
    }
    return 0;
}

// The broker's keys and the admin token from hub.vault, when there is one.
struct VaultKeys {
    std::string public_key;
    std::string secret_key;
    // Covers each way out of scope, including an exception between filling the keys and handing
    // them over.
    ~VaultKeys() { wipe(secret_key); }
};

// nullopt: no vault (keys are generated); exit code 1 on any failure.
bool load_vault(const fs::path &hub_dir, std::optional<Secret> env_password, std::optional<VaultKeys> &keys) {
    std::error_code ec;
    if (!fs::exists(hub_dir / "hub.vault", ec)) return true;
    const std::optional<std::string> uid = hub_tool::read_hub_uid(hub_dir);
    if (!uid) {
        print_err("hub.vault needs \"hub\".\"uid\" in hub.json");
        return false;
    }
    // One prompt is enough here: a wrong password shows itself when the vault is opened.
    std::optional<Secret> password = hub_tool::get_hub_password(std::move(env_password), false);
    if (!password) return false;
    try {
        const utils::HubVault vault = utils::HubVault::open(hub_dir, *uid, password->str());
        password.reset();
        keys.emplace();
        keys->public_key = vault.broker_curve_public_key();
        keys->secret_key = vault.broker_curve_secret_key();
        // The token goes to HubConfig directly and not into `keys`, so it takes effect with
        // --plain too, where the curve keys go unused.
        HubConfig::set_admin_token(vault.admin_token());
    } catch (const std::exception &e) {
        print_err(e.what());
        return false;
    }
    return true;
}

// Merges the two sources of settings: hub.json by way of HubConfig, and the command line for curve
// use, checksum policy and schema directories. Call it while the lifecycle guard is alive, as it
// reads the loaded configuration.
broker::BrokerService::Config broker_config(const HubArgs &args) {
    const HubConfig &hub = HubConfig::get_instance();
    broker::BrokerService::Config cfg;
    cfg.broker_endpoint = hub.broker_endpoint();
    cfg.use_curve = !args.plain;
    cfg.channel_timeout = hub.channel_timeout();
    cfg.consumer_liveness_check = hub.consumer_liveness_check();
    cfg.channel_shutdown_grace = hub.channel_shutdown_grace();
    cfg.max_connections = hub.max_connections();
    cfg.checksum_error_policy = args.checksum_error_policy;
    cfg.connection_policy = hub.connection_policy();
    cfg.known_actors = hub.known_actors();
    cfg.channel_policies = hub.channel_policies();
    cfg.schema_search_dirs = args.schema_dirs;
    cfg.hub_uid = hub.hub_uid();
    cfg.peers = hub.peers();
    auto &log = utils::Logger::instance();
    // The callbacks hold a reference to the logger singleton itself, so they stay valid after this
    // function returns.
    cfg.on_hub_connected = [&log](const std::string &uid) {
        log.log_fmt<utils::Logger::Level::INFO>("quorvane-hub: peer hub '{}' connected", uid);
    };
    cfg.on_hub_disconnected = [&log](const std::string &uid) {
        log.log_fmt<utils::Logger::Level::INFO>("quorvane-hub: peer hub '{}' disconnected", uid);
    };
    cfg.on_hub_message = [&log](const std::string &channel, const std::string &payload, const std::string &sender) {
        // Logs the payload's size, not its content.
        log.log_fmt<utils::Logger::Level::INFO>("quorvane-hub: message from hub '{}' for channel '{}' ({} bytes)",
                                                sender, channel, payload.size());
    };
    return cfg;
}

// What the status line shows of the bound endpoint; written by on_ready.
struct ReadyState {
    std::mutex mu;
    std::string endpoint;
};

int run_mode(const HubArgs &args, const fs::path &hub_dir, std::optional<Secret> env_password,
             InteractiveSignalHandler &signal_handler, std::atomic<bool> &shutdown_requested) {
    // Runs before the modules start, so a missing uid or a refused password ends the process with
    // nothing to shut down.
    std::optional<VaultKeys> keys;
    if (!load_vault(hub_dir, std::move(env_password), keys)) return 1;

    // Has to precede the guard, whose module list includes HubConfig, so that the configuration
    // starts with this directory's file.
    HubConfig::set_config_path(hub_dir / "hub.json");
    utils::LifecycleGuard lifecycle(hub_modules(args));
    // Needs both the logger and the loaded max_connections, hence its place after the guard.
    hub_tool::raise_and_log_descriptor_limit(HubConfig::get_instance().max_connections());
    utils::LifecycleManager &manager = utils::LifecycleManager::instance();
    if (manager.register_dynamic_module(signal_handler.make_lifecycle_module())) manager.load_module("SignalHandler");

    broker::BrokerService::Config cfg = broker_config(args);
    ReadyState ready;
    // Captures `ready` by reference; it is declared before `service` and therefore destroyed after
    // it.
    cfg.on_ready = [&ready](const std::string &endpoint, const std::string &pubkey) {
        {
            // The status callback reads the endpoint under the same mutex. The inner block
            // releases it before the print, so a slow stdout does not hold up a status request.
            std::lock_guard lock(ready.mu);
            ready.endpoint = endpoint;
        }
        std::printf("quorvane-hub: ready endpoint=%s pubkey=%s\n", endpoint.c_str(), pubkey.c_str());
        std::fflush(stdout);
    };
    // With --plain the vault's keys are left out of the configuration even though the vault was
    // opened.
    if (keys && cfg.use_curve) {
        cfg.server_public_key = keys->public_key;
        cfg.server_secret_key = std::move(keys->secret_key);
    }
    // Destroys the holder now and not at the end of the run, so its secret does not sit in memory
    // while the hub serves.
    keys.reset();

    // Declared after the lifecycle guard, so the service is destroyed first and can still use the
    // logger while it goes. The optional lets construction happen inside the try block.
    std::optional<broker::BrokerService> service;
    try {
        service.emplace(std::move(cfg));
        // Takes the key from the service and not from the vault, because without a vault the pair
        // is made at start. It is published before run() begins.
        utils::HubVault::publish_public_key(hub_dir, service->server_public_key());
    } catch (const std::exception &e) {
        print_err(e.what());
        return 1;
    }
    wipe(cfg.server_secret_key); // moved from; wiped in case the move copied

    // Refers to locals of this function, so it must be cleared before they go out of scope. Three
    // channels of which two read "Ready" give "3 channels, 2 ready".
    signal_handler.set_status_callback([&service, &ready] {
        int ready_count = 0;
        const auto channels = service->query_channel_snapshot();
        for (const auto &row : channels)
            if (row.status == "Ready") ++ready_count;
        std::lock_guard lock(ready.mu);
        return fmt::format("quorvane-hub: {} channels, {} ready, endpoint {}", channels.size(), ready_count,
                           ready.endpoint);
    });

    // Declared before the thread that captures them, and still alive when it is joined.
    std::atomic<bool> broker_done{false};
    std::string broker_error;
    std::thread broker_thread([&] {
        try {
            service->run();
        } catch (const std::exception &e) {
            // An exception leaving a thread function would terminate the process, so the text is
            // kept for the main thread. An empty text is replaced because an empty broker_error
            // means a normal end.
            broker_error = e.what();
            if (broker_error.empty()) broker_error = "unknown error";
        }
        // Set on the error path as well; otherwise the main thread would go on waiting for a
        // broker that has ended.
        broker_done.store(true);
    });
    while (!shutdown_requested.load() && !broker_done.load()) std::this_thread::sleep_for(kWaitStep);
    // Reached both on a shutdown request and after run() has returned by itself, so stop() is also
    // called on a broker that is already done.
    service->stop();
    // After the join broker_error can be read without a lock, since its writer has finished.
    broker_thread.join();
    signal_handler.set_status_callback({});
    if (!broker_error.empty()) {
        // In the log too: a hub started with --log-file is often read there.
        utils::Logger::instance().log_fmt<utils::Logger::Level::ERROR>("quorvane-hub: broker stopped on error: {}",
                                                                       broker_error);
        print_err("broker stopped on error: " + broker_error);
        return 1;
    }
    return 0;
}

} // namespace

namespace {
// 1 << 20 is 1,048,576 bytes: a 3 MiB reply gets a mapping of its own, while a 100 KiB one comes
// from the heap.
constexpr int kLargeBlockBytes = 1 << 20;
} // namespace

int main(int argc, char **argv) {
    // Taken before anything else runs, in every mode.
    std::optional<Secret> env_password = hub_tool::take_password_env();
    // Replies and bodies of megabytes come and go. The allocator raises its
    // mmap threshold after such a block is freed, and later ones then stay in
    // the heap, which keeps their pages after use: a fixed threshold hands
    // every large block back to the system when it is freed.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);

    // Declared before the handler, which keeps a pointer to it, so the flag outlives the handler.
    // run_mode polls it.
    std::atomic<bool> shutdown_requested{false};
    InteractiveSignalHandler signal_handler(SignalHandlerConfig{"quorvane-hub", 5, false, false},
                                            &shutdown_requested);
    signal_handler.install();
    // A log past the file-size limit fails like a full disk, not the hub.
    platform::ignore_file_size_signal();

    // Exit codes from here on: 0 for help, a finished keygen or an orderly stop, 1 for a failure
    // reported on stderr.
    const std::optional<HubArgs> args = hub_tool::parse_hub_args(argc, argv);
    if (!args) return 1;
    if (args->help) {
        std::fputs(hub_tool::hub_usage().c_str(), stdout);
        return 0;
    }
    std::error_code ec;
    // Made absolute once, so the later paths to hub.json, hub.vault and hub.pubkey do not depend
    // on the working directory.
    const fs::path hub_dir = fs::absolute(args->hub_dir, ec);
    if (ec || !fs::is_directory(hub_dir, ec)) {
        print_err("hub directory '" + args->hub_dir + "' not found");
        return 1;
    }
    // Comes before both modes, so when keygen finds no uid the file is absent or lacks a usable
    // one, and a syntax error has already been reported.
    if (!hub_tool::hub_json_usable(hub_dir)) return 1;
    if (args->keygen) return keygen_mode(hub_dir, std::move(env_password));
    return run_mode(*args, hub_dir, std::move(env_password), signal_handler, shutdown_requested);
}
