/*
 * Holds the hub's settings in one process-wide object. At module startup load() resets them to the
 * defaults, applies the JSON file, derives the folders still empty, and lets environment variables
 * replace the name and endpoints. The admin token takes a separate way: set_admin_token() puts it
 * into a global that load() copies from. The config path and the token therefore have to be set
 * before startup to count in that load. The getters read without a lock, so no load may overlap
 * with them.
 */
#include "utils/hub_config.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/json_config.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"
#include "utils/platform.hpp"
#include "utils/vault/secret_wipe.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

namespace quorvane {

namespace fs = std::filesystem;
using json = nlohmann::json;
using utils::Logger;
using Level = Logger::Level;

namespace {

// Secrets are overwritten before their memory is emptied, replaced or freed.
void wipe(std::string &secret) noexcept {
    // The overwrite has to come first: clear() only resets the length and would leave the
    // characters in the buffer.
    utils::detail::wipe_string(secret);
    secret.clear();
}

// Wipes on every way out of a scope, an exception included. Because the destructor is declared,
// there is no implicit move: moving a Secret copies its string and leaves the source to its own
// wipe.
struct Secret {
    std::string value;
    ~Secret() { wipe(value); }
};

// Each mutex guards the variable declared after it. Both values live outside HubConfig so that
// they can be set before the first load and survive the reset() in a later one.
std::mutex g_config_path_mu;
fs::path g_config_path_override;
std::mutex g_admin_token_mu;
Secret g_admin_token;

constexpr const char *kDefaultHubName = "local.hub.default";
constexpr int kDefaultTickMs = 1000;
constexpr int kDefaultHealthLogMs = 60000;

// Empty text gives an empty path, which means "not set" here. weakly_canonical accepts a path
// whose last parts do not exist yet. Without symbolic links, base /etc/hub and text "../data" give
// /etc/data.
fs::path resolve_path(const fs::path &base, const std::string &text) {
    if (text.empty()) return {};
    const fs::path p(text);
    return p.has_root_directory() ? fs::weakly_canonical(p) : fs::weakly_canonical(base / p);
}

// A number (or boolean) as int the way the JSON library converts it, refusing
// values that do not fit: the cast would be undefined (floats) or wrap.
int to_int(const json &value, const char *key) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The cast drops the fraction, so the bounds lie one beyond int and are exclusive:
        // 2147483647.9 becomes 2147483647, while 2147483648.0 is refused. Written as a negated
        // "inside", the test refuses NaN too.
        if (!(d > static_cast<double>(INT_MIN) - 1.0 && d < static_cast<double>(INT_MAX) + 1.0))
            throw std::out_of_range(std::string("HubConfig: '") + key + "' is out of range");
    } else if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(INT_MAX))
            throw std::out_of_range(std::string("HubConfig: '") + key + "' is out of range");
    } else if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < INT_MIN || v > INT_MAX)
            throw std::out_of_range(std::string("HubConfig: '") + key + "' is out of range");
    }
    return value.get<int>(); // strings, nulls, objects: the library's type_error
}

// "open" and "" (silently) and any unknown word give Open; `known` tells
// whether the word was one of the four.
broker::ConnectionPolicy policy_of(const std::string &word, bool &known) {
    known = true;
    if (word == "tracked") return broker::ConnectionPolicy::Tracked;
    if (word == "required") return broker::ConnectionPolicy::Required;
    if (word == "verified") return broker::ConnectionPolicy::Verified;
    known = word == "open" || word.empty();
    return broker::ConnectionPolicy::Open;
}

// ASCII letters (upper-cased) and digits count, whatever the locale; any
// other byte is one separator.
std::string uid_name_part(const std::string &name) {
    // At most eight characters are kept, runs of separators become one dash, and none stays at
    // either end: "my hub #1" gives MY-HUB-1, "local.hub.default" gives LOCAL-HU, and "control
    // hub" is cut to CONTROL- and then trimmed to CONTROL. A name without a letter or digit gives
    // NODE.
    std::string part;
    for (const char ch : name) {
        if (part.size() >= 8) break;
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z')
            part += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            part += static_cast<char>(c);
        else if (!part.empty() && part.back() != '-')
            part += '-';
    }
    while (!part.empty() && part.back() == '-') part.pop_back();
    return part.empty() ? "NODE" : part;
}

uint32_t uid_digits() {
    try {
        std::random_device rd("default");
        // An entropy of zero means the device does not claim to be non-deterministic; then, as
        // when it throws, the clock supplies the digits.
        if (rd.entropy() > 0) return static_cast<uint32_t>(rd());
    } catch (...) {
    }
    const auto t = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // Folds the high bits of the time into the low ones, then multiplies. The factor is odd, so
    // modulo 2^32 the multiplication maps different inputs to different results.
    return static_cast<uint32_t>(t ^ (t >> 17)) * 0x9E3779B1U;
}

// Gives a form such as HUB-LOCAL-HU-0000BEEF. The result is not written to the config file here,
// so a hub whose file names no uid gets a new one at each load.
std::string generate_hub_uid(const std::string &hub_name) {
    char digits[9];
    // Eight hexadecimal digits, padded with zeros, and the terminating NUL fill the nine bytes
    // exactly.
    std::snprintf(digits, sizeof digits, "%08X", uid_digits());
    return "HUB-" + uid_name_part(hub_name) + "-" + digits;
}

void override_from_env(const char *name, std::string &field) {
    if (const char *value = std::getenv(name)) field = value; // set but empty still replaces
}

} // namespace

struct HubConfig::Impl {
    std::string hub_name;
    std::string hub_description;
    std::string hub_uid;
    std::string broker_endpoint;
    std::string admin_endpoint;
    std::string admin_token;
    std::chrono::seconds channel_timeout{};
    std::size_t max_connections = 0;
    std::chrono::seconds consumer_liveness_check{};
    std::chrono::seconds channel_shutdown_grace{};
    fs::path root_dir;
    // Base for the relative paths in the file. While it is empty, apply_json() skips the settings
    // that need a folder.
    fs::path config_dir;
    fs::path scripts_python_dir;
    fs::path scripts_lua_dir;
    fs::path data_dir;
    fs::path hub_script_dir;
    std::string script_type;
    fs::path python_requirements;
    int tick_interval_ms = kDefaultTickMs;
    int health_log_interval_ms = kDefaultHealthLogMs;
    broker::ConnectionPolicy connection_policy = broker::ConnectionPolicy::Open;
    std::vector<broker::KnownActor> known_actors;
    std::vector<broker::ChannelPolicy> channel_policies;
    std::vector<HubPeerConfig> peers;
    utils::JsonConfig json_config;

    // Gives the getters the defaults even before the first load.
    Impl() { reset(); }
    ~Impl() { wipe(admin_token); }

    void reset();
    void load(const fs::path &path);
    void apply_json(const json &doc);
    void apply_hub_section(const json &hub);
    void apply_peers(const json &peers_json);
};

// Puts back every field, so nothing from an earlier load shows through. A new field has to be
// added here as well, since its member initializer runs only once.
void HubConfig::Impl::reset() {
    hub_name = kDefaultHubName;
    hub_description = "Quorvane instance";
    hub_uid.clear();
    broker_endpoint = "tcp://0.0.0.0:5570";
    admin_endpoint = "tcp://127.0.0.1:5600";
    // Wiped and not just cleared, because a second load may find the former token here.
    wipe(admin_token);
    channel_timeout = std::chrono::seconds(10);
    max_connections = kDefaultMaxConnections;
    consumer_liveness_check = std::chrono::seconds(5);
    channel_shutdown_grace = std::chrono::seconds(5);
    root_dir.clear();
    config_dir.clear();
    scripts_python_dir.clear();
    scripts_lua_dir.clear();
    data_dir.clear();
    hub_script_dir.clear();
    script_type.clear();
    python_requirements.clear();
    tick_interval_ms = kDefaultTickMs;
    health_log_interval_ms = kDefaultHealthLogMs;
    connection_policy = broker::ConnectionPolicy::Open;
    known_actors.clear();
    channel_policies.clear();
    peers.clear();
    // A fresh object drops the tie to the file of an earlier load.
    json_config = utils::JsonConfig();
}

// The file comes from the argument, else from the environment, else there is none. The order of
// the steps below matters: the file's values must be in place before the empty folders are
// derived, and the name must be final before a uid is made from it.
void HubConfig::Impl::load(const fs::path &path) {
    reset();
    fs::path config_path = path;
    if (config_path.empty()) {
        // Set but empty counts as unset here, unlike in override_from_env.
        const char *env = std::getenv("QUORVANE_CONFIG_FILE");
        if (env != nullptr && *env != '\0') config_path = env;
    }

    if (!config_path.empty()) {
        config_dir = config_path.parent_path();
        // The root is the parent of the file's folder: /opt/hub/config/hub.json gives /opt/hub.
        root_dir = fs::weakly_canonical(config_dir / "..");
        json doc;
        // A token written into the file is wiped with the document.
        struct WipeFileToken {
            json &doc;
            // The guard is declared after doc and so destroyed before it, while the token's string
            // still exists. It also runs when apply_json() throws.
            ~WipeFileToken() {
                if (!doc.is_object()) return;
                const auto admin = doc.find("admin");
                if (admin == doc.end() || !admin->is_object()) return;
                const auto token = admin->find("token");
                if (token != admin->end() && token->is_string()) wipe(token->get_ref<std::string &>());
            }
        } wipe_file_token{doc};
        try {
            std::optional<std::string> text = platform::read_regular_file(config_path);
            if (text) {
                // Holds the raw text, which may contain the token too, and wipes it once parsing
                // ends, even by an exception.
                const Secret wipe_text{std::move(*text)};
                // Text after the value is not parsed; a NUL byte anywhere refuses the file.
                doc = utils::parse_json_bounded(wipe_text.value, /*strict=*/false);
            }
        } catch (...) {
            // The parser's text may quote the file: only the path is reported.
            doc = json();
        }
        // A file that cannot be read or parsed leaves a null document and is treated like an empty
        // one: defaults and a warning. A non-empty value that is no object, such as [1], gets past
        // this test, but apply_json() ignores it.
        if (doc.is_null() || (doc.is_object() && doc.empty()) || (doc.is_array() && doc.empty())) {
            Logger::instance().log_fmt<Level::WARN>("HubConfig: '{}' not readable — using built-in defaults",
                                                    config_path.string());
        } else {
            Logger::instance().log_fmt<Level::INFO>("HubConfig: loading '{}'", config_path.string());
            // Stands outside the try block: a wrong type or an out-of-range number leaves load()
            // as an exception and reaches the startup callback's caller. Fields set before the
            // throw keep their new values.
            apply_json(doc);
            // The outcome is dropped: the settings applied above stand whatever init() reports.
            std::error_code ec;
            (void)json_config.init(config_path, false, &ec);
        }
    } else {
        try {
            const std::string exe = platform::get_executable_name(true);
            const fs::path exe_path(exe);
            // The fallback texts ("unknown", "unknown_linux") name no folder.
            if (exe != "unknown" && exe_path.has_parent_path()) {
                // With the program at /opt/hub/bin/prog the root is /opt/hub, and the same folder
                // then serves as config_dir.
                root_dir = fs::weakly_canonical(exe_path.parent_path() / "..");
                config_dir = root_dir;
            }
        } catch (...) {
            // Resolving the path can throw. Both folders are then emptied together, and those
            // derived from the root below stay empty as well.
            root_dir.clear();
            config_dir.clear();
        }
        Logger::instance().log_fmt<Level::INFO>("HubConfig: no hub.json specified — using built-in defaults");
    }

    // Fills only what the file left empty, so a folder set under "paths" wins over the standard
    // layout.
    if (!root_dir.empty()) {
        if (scripts_python_dir.empty()) scripts_python_dir = root_dir / "share" / "scripts" / "python";
        if (scripts_lua_dir.empty()) scripts_lua_dir = root_dir / "share" / "scripts" / "lua";
        if (data_dir.empty()) data_dir = root_dir / "data";
    }
    // Follows the block above because it builds on scripts_python_dir, which may just have been
    // derived.
    if (python_requirements.empty() && !scripts_python_dir.empty())
        python_requirements = scripts_python_dir / "requirements.txt";

    // The environment wins over the file. This comes before the uid is made, so a generated uid
    // carries the overridden name.
    override_from_env("QUORVANE_HUB_NAME", hub_name);
    override_from_env("QUORVANE_BROKER_ENDPOINT", broker_endpoint);
    override_from_env("QUORVANE_ADMIN_ENDPOINT", admin_endpoint);

    {
        std::lock_guard lock(g_admin_token_mu);
        // Wiped before the assignment, which may free the old buffer with the former token still
        // in it. The global keeps its own copy for a later load.
        wipe(admin_token);
        admin_token = g_admin_token.value;
    }

    if (hub_uid.empty()) {
        hub_uid = generate_hub_uid(hub_name);
    } else if (hub_uid.size() < 8 || hub_uid.rfind("HUB-", 0) != 0) {
        // Such a uid is kept and only reported. The length counts as well: "HUB-ABC" has the
        // prefix but just seven characters, so it is reported too.
        Logger::instance().log_fmt<Level::WARN>(
            "HubConfig: hub.uid '{}' does not start with 'HUB-'; recommend using generate_hub_uid() format.", hub_uid);
    }

    auto &log = Logger::instance();
    log.log_fmt<Level::INFO>("HubConfig: hub_name          = {}", hub_name);
    log.log_fmt<Level::INFO>("HubConfig: hub_uid           = {}", hub_uid);
    log.log_fmt<Level::INFO>("HubConfig: broker_endpoint   = {}", broker_endpoint);
    log.log_fmt<Level::INFO>("HubConfig: admin_endpoint    = {}", admin_endpoint);
    log.log_fmt<Level::INFO>("HubConfig: root_dir          = {}", root_dir.string());
    log.log_fmt<Level::INFO>("HubConfig: config_dir        = {}", config_dir.string());
    log.log_fmt<Level::INFO>("HubConfig: scripts_python    = {}", scripts_python_dir.string());
    log.log_fmt<Level::INFO>("HubConfig: data_dir          = {}", data_dir.string());
}

// Strict and lenient by turns: the plain text fields throw on a wrong type, while a policy or list
// of the wrong type is passed over and keeps its former value.
void HubConfig::Impl::apply_hub_section(const json &hub) {
    for (auto [key, field] : {std::pair{"name", &hub_name}, std::pair{"description", &hub_description},
                              std::pair{"uid", &hub_uid}, std::pair{"broker_endpoint", &broker_endpoint},
                              std::pair{"admin_endpoint", &admin_endpoint}}) {
        // An absent key leaves the default; a present value that is not a string, null included,
        // throws the library's type_error.
        if (hub.contains(key)) *field = hub.at(key).get<std::string>();
    }
    if (const auto it = hub.find("connection_policy"); it != hub.end() && it->is_string()) {
        const std::string word = it->get<std::string>();
        bool known = true;
        connection_policy = policy_of(word, known);
        if (!known)
            Logger::instance().log_fmt<Level::WARN>("HubConfig: unknown connection_policy '{}' — defaulting to "
                                                    "'open'. Valid values: open, tracked, required, verified.",
                                                    word);
    }
    if (const auto it = hub.find("known_actors"); it != hub.end() && it->is_array()) {
        known_actors.clear();
        for (const json &el : *it) {
            broker::KnownActor actor;
            // value() gives the default only for an absent key. An element that is no object, or a
            // member that is no string, throws and ends the load.
            actor.name = el.value("name", std::string());
            actor.uid = el.value("uid", std::string());
            actor.role = el.value("role", std::string("any"));
            // An actor needs both a name and a uid; one without either is dropped without a log
            // line.
            if (!actor.name.empty() && !actor.uid.empty()) known_actors.push_back(std::move(actor));
        }
    }
    if (const auto it = hub.find("channel_policies"); it != hub.end() && it->is_array()) {
        channel_policies.clear();
        for (const json &el : *it) {
            broker::ChannelPolicy policy;
            policy.channel = el.value("channel", std::string());
            const std::string word = el.value("connection_policy", std::string("open"));
            bool known = true;
            policy.connection_policy = policy_of(word, known);
            if (!known)
                Logger::instance().log_fmt<Level::WARN>(
                    "HubConfig: unknown channel_policy '{}' for glob '{}' — defaulting to 'open'.", word,
                    policy.channel);
            // An entry without a channel is dropped, though an unknown policy word in it has been
            // reported by then.
            if (!policy.channel.empty()) channel_policies.push_back(std::move(policy));
        }
    }
}

// Replaces the whole list. Only the broker endpoint is required of a peer; a missing uid or key is
// left as an empty string, and an entry without an endpoint is skipped with a warning.
void HubConfig::Impl::apply_peers(const json &peers_json) {
    peers.clear();
    for (const json &el : peers_json) {
        HubPeerConfig peer;
        peer.hub_uid = el.value("hub_uid", std::string());
        peer.broker_endpoint = el.value("broker_endpoint", std::string());
        peer.pubkey_z85 = el.value("pubkey_z85", std::string());
        // The value() calls above have already thrown if the element is no object, so find() is
        // used on an object here. Channels that are not strings are passed over.
        if (const auto ch = el.find("channels"); ch != el.end() && ch->is_array()) {
            for (const json &c : *ch)
                if (c.is_string()) peer.channels.push_back(c.get<std::string>());
        }
        if (peer.broker_endpoint.empty()) {
            Logger::instance().log_fmt<Level::WARN>("HubConfig: peers[] entry missing 'broker_endpoint' — skipped");
            continue;
        }
        peers.push_back(std::move(peer));
    }
}

// Applies the sections in a fixed order. "script" has to come before "python", because the latter
// only fills in what the former left open.
void HubConfig::Impl::apply_json(const json &doc) {
    if (!doc.is_object()) return;
    // A config file named without a folder has an empty parent path; "paths", "script" and
    // "python" are then not applied.
    const bool has_dir = !config_dir.empty();
    // Gives null for an absent section and for one that is not an object, so the two are treated
    // alike. The pointer leads into doc.
    const auto section = [&doc](const char *name) -> const json * {
        const auto it = doc.find(name);
        return it != doc.end() && it->is_object() ? &*it : nullptr;
    };

    if (const json *hub = section("hub")) apply_hub_section(*hub);

    if (const json *admin = section("admin")) {
        // The value is never read into memory of ours, let alone logged.
        const auto it = admin->find("token");
        if (it != admin->end() && it->is_string() && !it->get_ref<const std::string &>().empty())
            Logger::instance().log_fmt<Level::ERROR>(
                "HubConfig: 'admin.token' found in hub.json — this is a SECURITY VIOLATION. hub.json is "
                "world-readable (0644). Remove 'admin.token' from hub.json. The admin token is stored exclusively "
                "in the encrypted vault (hub.vault, 0600) and injected at runtime via "
                "HubConfig::set_admin_token(). The value is IGNORED.");
    }

    if (const json *brk = section("broker")) {
        for (auto [key, field] : {std::pair{"channel_timeout_s", &channel_timeout},
                                  std::pair{"consumer_liveness_check_s", &consumer_liveness_check},
                                  std::pair{"channel_shutdown_grace_s", &channel_shutdown_grace}}) {
            // The key itself is handed on for the error text. A fraction is cut off, so 2.9 gives
            // 2 seconds.
            if (brk->contains(key)) *field = std::chrono::seconds(to_int(brk->at(key), key));
        }
        if (brk->contains("max_connections")) {
            const int max = to_int(brk->at("max_connections"), "max_connections");
            // Has to precede the cast, which would turn a negative number into a huge limit.
            if (max < 1) throw std::out_of_range("HubConfig: 'max_connections' must be at least 1");
            max_connections = static_cast<std::size_t>(max);
        }
    }

    if (has_dir) {
        const json *paths = section("paths");
        for (auto [key, field] : {std::pair{"scripts_python", &scripts_python_dir},
                                  std::pair{"scripts_lua", &scripts_lua_dir}, std::pair{"data_dir", &data_dir}}) {
            // No section, no key and an empty string all come out as empty text, which leaves the
            // folder for load() to derive.
            const std::string text = paths != nullptr ? paths->value(key, std::string()) : std::string();
            if (!text.empty()) *field = resolve_path(config_dir, text);
        }
    }

    // With only_defaults set, an interval is taken only while the field still holds its default:
    // after 250 from "script", a 500 under "python" is ignored. Each of the two intervals is
    // decided by itself.
    const auto read_intervals = [this](const json &s, bool only_defaults) {
        const auto tick = s.find("tick_interval_ms");
        // Only JSON integers count. A text or a number with a fraction, even 500.0, is ignored,
        // while an integer that does not fit int throws in to_int.
        if (tick != s.end() && tick->is_number_integer() && (!only_defaults || tick_interval_ms == kDefaultTickMs))
            tick_interval_ms = to_int(*tick, "tick_interval_ms");
        const auto health = s.find("health_log_interval_ms");
        if (health != s.end() && health->is_number_integer() &&
            (!only_defaults || health_log_interval_ms == kDefaultHealthLogMs))
            health_log_interval_ms = to_int(*health, "health_log_interval_ms");
    };

    if (const json *script = section("script"); script != nullptr && has_dir) {
        // Read before the path, which is used only when a type is known.
        if (const auto t = script->find("type"); t != script->end() && t->is_string()) script_type = t->get<std::string>();
        // The type is appended as a folder: path "scripts" with type "python" gives scripts/python
        // below config_dir.
        if (const auto p = script->find("path"); p != script->end() && !p->is_null() && !script_type.empty())
            hub_script_dir = resolve_path(config_dir, p->get<std::string>()) / script_type;
        read_intervals(*script, false);
    }

    if (const auto it = doc.find("peers"); it != doc.end() && it->is_array()) apply_peers(*it);

    if (const json *python = section("python"); python != nullptr && has_dir) {
        // Null counts as not set, and load() then derives the file from the Python script folder.
        // Any other value that is not a string throws.
        if (const auto r = python->find("requirements"); r != python->end() && !r->is_null())
            python_requirements = resolve_path(config_dir, r->get<std::string>());
        // Used only when "script" gave no folder. The path is taken as it stands, with no type
        // appended.
        if (const auto s = python->find("script"); hub_script_dir.empty() && s != python->end() && !s->is_null())
            hub_script_dir = resolve_path(config_dir, s->get<std::string>());
        read_intervals(*python, true);
    }
}

// Module callbacks.

void do_hub_config_startup(const char *) {
    fs::path path;
    {
        // The lock covers the copy alone, so it is not held while load() reads the file and logs.
        std::lock_guard lock(g_config_path_mu);
        path = g_config_path_override;
    }
    HubConfig::get_instance().load_(path);
}

namespace {

// Wipes the global token. The copy inside the HubConfig instance stays until a later load or the
// instance's destruction wipes it.
void do_hub_config_shutdown(const char *) {
    std::lock_guard lock(g_admin_token_mu);
    wipe(g_admin_token.value);
}

} // namespace

HubConfig &HubConfig::get_instance() {
    // Built on first use, which the language makes thread-safe, and destroyed at program exit.
    static HubConfig instance;
    return instance;
}

// Constructor and destructor are defined here because unique_ptr needs the complete Impl to delete
// it.
HubConfig::HubConfig() : pImpl(std::make_unique<Impl>()) {}
HubConfig::~HubConfig() = default;

utils::ModuleDef HubConfig::GetLifecycleModule() {
    utils::ModuleDef def("quorvane::HubConfig");
    // load() writes log lines and sets up a JsonConfig, hence the two dependencies.
    def.add_dependency("quorvane::utils::Logger");
    def.add_dependency("quorvane::utils::JsonConfig");
    def.set_startup(&do_hub_config_startup);
    def.set_shutdown(&do_hub_config_shutdown, std::chrono::milliseconds(1000));
    return def;
}

// Only stores the path; it takes effect when the startup callback next runs. An empty path leaves
// the choice to QUORVANE_CONFIG_FILE.
void HubConfig::set_config_path(const fs::path &path) {
    std::lock_guard lock(g_config_path_mu);
    g_config_path_override = path;
}

void HubConfig::set_admin_token(std::string token) {
    std::lock_guard lock(g_admin_token_mu);
    // Wiped before the move, which may free or swap away the buffer with the former token. The
    // token that admin_token() returns does not change until the next load.
    wipe(g_admin_token.value);
    g_admin_token.value = std::move(token);
}

void HubConfig::load_(const fs::path &path) { pImpl->load(path); }

// The getters that return a reference point into Impl: a later load changes what the caller sees,
// so a value that has to last must be copied.
const std::string &HubConfig::hub_name() const { return pImpl->hub_name; }
const std::string &HubConfig::hub_description() const { return pImpl->hub_description; }
const std::string &HubConfig::hub_uid() const { return pImpl->hub_uid; }
const std::string &HubConfig::broker_endpoint() const { return pImpl->broker_endpoint; }
const std::string &HubConfig::admin_endpoint() const { return pImpl->admin_endpoint; }
const std::string &HubConfig::admin_token() const { return pImpl->admin_token; }
const std::string &HubConfig::script_type() const { return pImpl->script_type; }
const fs::path &HubConfig::root_dir() const { return pImpl->root_dir; }
const fs::path &HubConfig::config_dir() const { return pImpl->config_dir; }
// The hub's folder is the config folder; no separate value is kept.
const fs::path &HubConfig::hub_dir() const { return pImpl->config_dir; }
const fs::path &HubConfig::scripts_python_dir() const { return pImpl->scripts_python_dir; }
const fs::path &HubConfig::scripts_lua_dir() const { return pImpl->scripts_lua_dir; }
const fs::path &HubConfig::data_dir() const { return pImpl->data_dir; }
const fs::path &HubConfig::hub_script_dir() const { return pImpl->hub_script_dir; }
const fs::path &HubConfig::python_requirements() const { return pImpl->python_requirements; }
std::chrono::seconds HubConfig::channel_timeout() const { return pImpl->channel_timeout; }
std::chrono::seconds HubConfig::consumer_liveness_check() const { return pImpl->consumer_liveness_check; }
std::chrono::seconds HubConfig::channel_shutdown_grace() const { return pImpl->channel_shutdown_grace; }
std::size_t HubConfig::max_connections() const { return pImpl->max_connections; }
int HubConfig::tick_interval_ms() const { return pImpl->tick_interval_ms; }
int HubConfig::health_log_interval_ms() const { return pImpl->health_log_interval_ms; }
broker::ConnectionPolicy HubConfig::connection_policy() const { return pImpl->connection_policy; }
// This list and the channel policies are returned as copies, which a later load does not touch,
// while peers() returns a reference.
std::vector<broker::KnownActor> HubConfig::known_actors() const { return pImpl->known_actors; }
std::vector<broker::ChannelPolicy> HubConfig::channel_policies() const { return pImpl->channel_policies; }
const std::vector<HubPeerConfig> &HubConfig::peers() const { return pImpl->peers; }

// Stays empty without a config folder; joining would give a bare "hub.pubkey", relative to the
// working directory.
fs::path HubConfig::hub_pubkey_path() const {
    return pImpl->config_dir.empty() ? fs::path() : pImpl->config_dir / "hub.pubkey";
}

// Still the fresh object from reset() when no file was given or its content was not usable.
const utils::JsonConfig &HubConfig::json_config() const { return pImpl->json_config; }

} // namespace quorvane
