// Loading and checking producer.json. The checks run in a fixed order and the
// first failing one throws, so a file with several faults always names the
// same one. Every member is read through utils::ConfigReader: a member of the
// wrong type or out of range is refused by its path, never converted,
// wrapped or skipped.
//
// Invariants, one row each in the member table test:
//  - a member given twice in one object is refused by its path;
//  - every refusal names the member's path and shows the value in printable
//    ASCII, cut after about 80 characters;
//  - producer.uid, producer.name, channel, slot field names, script.type and
//    python_venv are plain text (no control or bidirectional-override
//    character) within their bound; paths hold no NUL and at most 4095 bytes;
//  - what the run could not honour is refused here, for --validate and the
//    run alike: queue depths up to kMaxQueueDepth, names up to
//    kMaxIdentityBytes, a broker_pubkey (without hub_dir) that is a CURVE key.
#include "producer_config.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zmq.h>

#include "producer_uid.hpp"
#include "scripting/python/schema_spec.hpp"
#include "utils/config_reader.hpp"
#include "utils/format_tools.hpp"
#include "utils/platform.hpp"
#include "utils/role_directory.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

namespace quorvane {

namespace {
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error(message); }
} // namespace

LoopTimingPolicy parse_loop_timing_policy(const std::string &value, int target_period_ms,
                                          const std::string &context) {
    if (value == "max_rate") {
        if (target_period_ms != 0)
            fail(context + ": 'loop_timing: max_rate' requires 'target_period_ms' to be 0 or absent");
        return LoopTimingPolicy::Max_rate;
    }
    if (value == "fixed_rate" || value == "fixed_rate_with_compensation") {
        if (target_period_ms == 0) fail(context + ": 'loop_timing: " + value + "' requires 'target_period_ms' > 0");
        return value == "fixed_rate" ? LoopTimingPolicy::Fixed_rate : LoopTimingPolicy::Fixed_rate_with_compensation;
    }
    fail(context + ": invalid 'loop_timing': '" + utils::config_word_text(value) +
         "' (expected 'max_rate', 'fixed_rate', or 'fixed_rate_with_compensation')");
}

ConsumerSyncPolicy parse_consumer_sync_policy(const std::string &value, const char *context) {
    if (value == "latest_only") return ConsumerSyncPolicy::Latest_only;
    if (value == "sequential") return ConsumerSyncPolicy::Sequential;
    fail(std::string(context) + ": invalid 'shm.reader_sync_policy' = '" + utils::config_word_text(value) +
         "' (expected 'latest_only' or 'sequential')");
}

} // namespace quorvane

namespace quorvane::producer {

namespace fs = std::filesystem;
using nlohmann::json;
using utils::ConfigReader;

namespace {

constexpr const char *kContext = kConfigContext;
constexpr int64_t kInt32Max = INT32_MAX;

void check_drop_or_block(const char *key, const std::string &policy) {
    if (policy != "drop" && policy != "block")
        fail(std::string("Producer config: invalid '") + key + "': '" + utils::config_word_text(policy) +
             "' (expected 'drop' or 'block')");
}

// NAME_MAX: the longest name of one folder.
constexpr std::size_t kMaxFileNameBytes = 255;

// 40 characters that decode as Z85 to the 32 bytes of a key.
bool is_curve_key_text(const std::string &text) {
    uint8_t key[32];
    return text.size() == 40 && zmq_z85_decode(key, text.c_str()) != nullptr;
}

// An endpoint member: plain text within kMaxEndpointBytes, then its form.
std::string read_endpoint(const ConfigReader &root, const char *key, std::string fallback, EndpointUse use) {
    std::string endpoint = root.plain_text(key, std::move(fallback), kMaxEndpointBytes);
    if (root.find(key) != nullptr && !endpoint.empty()) {
        const std::string fault = endpoint_fault(endpoint, use);
        if (!fault.empty()) root.refuse(key, fault);
    }
    return endpoint;
}

void read_identity(const ConfigReader &producer, ProducerConfig &cfg) {
    cfg.uid = producer.plain_text("uid", cfg.uid, kMaxIdentityBytes);
    cfg.name = producer.plain_text("name", cfg.name, kMaxIdentityBytes);
    cfg.log_level = producer.word("log_level", cfg.log_level, {"trace", "debug", "info", "warn", "warning", "error"});
    if (cfg.uid.empty()) {
        cfg.uid = uid::generate_producer_uid(cfg.name);
        cfg.uid_generated = true;
    }
    if (const auto auth = producer.object("auth")) cfg.auth.keyfile = auth->path("keyfile", cfg.auth.keyfile);
}

void read_pacing(const ConfigReader &root, ProducerConfig &cfg) {
    cfg.target_period_ms =
        static_cast<int32_t>(root.integer("target_period_ms", cfg.target_period_ms, 0, kInt32Max));
    cfg.slot_acquire_timeout_ms =
        static_cast<int32_t>(root.integer("slot_acquire_timeout_ms", cfg.slot_acquire_timeout_ms, -1, kInt32Max));
    // 0 keeps the control thread's default period; a negative one is a typo.
    cfg.heartbeat_interval_ms =
        static_cast<int32_t>(root.integer("heartbeat_interval_ms", cfg.heartbeat_interval_ms, 0, kInt32Max));
    if (root.find("loop_timing") != nullptr) {
        cfg.loop_timing =
            parse_loop_timing_policy(root.string("loop_timing", std::string()), cfg.target_period_ms, kContext);
    } else {
        cfg.loop_timing = cfg.target_period_ms != 0 ? LoopTimingPolicy::Fixed_rate : LoopTimingPolicy::Max_rate;
    }
}

void read_transport(const ConfigReader &root, ProducerConfig &cfg) {
    const std::string transport = root.string("transport", cfg.transport == Transport::Zmq ? "zmq" : "shm");
    if (transport == "shm") {
        cfg.transport = Transport::Shm;
    } else if (transport == "zmq") {
        cfg.transport = Transport::Zmq;
    } else {
        fail("Producer config: invalid 'transport': '" + utils::config_word_text(transport) +
             "' (expected 'shm' or 'zmq')");
    }
    cfg.zmq_out_bind = root.boolean("zmq_out_bind", cfg.zmq_out_bind);
    cfg.zmq_out_endpoint = read_endpoint(root, "zmq_out_endpoint", cfg.zmq_out_endpoint, output_endpoint_use(cfg));
    cfg.zmq_buffer_depth = root.unsigned_integer("zmq_buffer_depth", cfg.zmq_buffer_depth, 1, kMaxQueueDepth);
    cfg.zmq_packing = root.string("zmq_packing", cfg.zmq_packing);
    cfg.zmq_overflow_policy = root.string("zmq_overflow_policy", cfg.zmq_overflow_policy);
    // Checked for every transport, so a file stays valid when it is switched.
    if (cfg.zmq_packing != "aligned" && cfg.zmq_packing != "packed")
        fail("Producer config: invalid 'zmq_packing': '" + utils::config_word_text(cfg.zmq_packing) +
             "' (expected 'aligned' or 'packed')");
    if (cfg.transport == Transport::Zmq && cfg.zmq_out_endpoint.empty())
        fail("Producer config: 'transport' is 'zmq' but 'zmq_out_endpoint' is missing or empty");
    check_drop_or_block("zmq_overflow_policy", cfg.zmq_overflow_policy);
}

void read_shm(const ConfigReader &root, ProducerConfig &cfg) {
    const auto shm = root.object("shm");
    if (!shm) return;
    cfg.shm_enabled = shm->boolean("enabled", cfg.shm_enabled);
    cfg.shm_secret = shm->unsigned_integer("secret", cfg.shm_secret, 0, UINT64_MAX);
    // A role without a block may leave its count at 0.
    cfg.shm_slot_count = static_cast<uint32_t>(
        shm->unsigned_integer("slot_count", cfg.shm_slot_count, cfg.shm_enabled ? 1 : 0, UINT32_MAX));
    if (shm->find("reader_sync_policy") != nullptr)
        cfg.shm_reader_sync_policy =
            parse_consumer_sync_policy(shm->string("reader_sync_policy", std::string()), kContext);
}

// The channel names the shared-memory segment when there is one: refused
// here, by the member the user wrote, what the broker would refuse as a
// segment name (and what would name a file outside /dev/shm).
void check_channel(const ConfigReader &root, const ProducerConfig &cfg) {
    if (cfg.shm_enabled && !platform::shm_name_valid(cfg.channel))
        root.refuse("channel", "a name of at most 253 bytes without '/' that is not '.' or '..' (it names the "
                               "shared-memory segment)");
}

// An inline schema (an object) is parsed here so that a bad one is refused
// by --validate and the run alike, before the interpreter starts; a named
// schema (a string) is looked up when the role's types are built.
void check_schema(const ConfigReader &root, const char *key, bool empty_allowed) {
    const json *value = root.find(key);
    if (value == nullptr || value->is_null() || value->is_string()) return;
    // An empty inbox schema means no inbox.
    if (empty_allowed && (value->is_array() || value->is_object()) && value->empty()) return;
    if (!value->is_object()) {
        if (empty_allowed) root.refuse(key, "a JSON object (inline schema) or string (named schema reference)");
        root.refuse(key, "a schema object, a schema name or null");
    }
    (void)scripting::parse_schema_json(*value, kContext, root.member_path(key));
}

void read_schemas_and_inbox(const ConfigReader &root, ProducerConfig &cfg) {
    check_schema(root, "slot_schema", false);
    check_schema(root, "flexzone_schema", false);
    check_schema(root, "inbox_schema", true);
    const auto copy_schema = [&root](const char *key, json &out) {
        const json *value = root.find(key);
        if (value != nullptr && !value->is_null()) out = *value;
    };
    copy_schema("slot_schema", cfg.slot_schema_json);
    copy_schema("flexzone_schema", cfg.flexzone_schema_json);
    copy_schema("inbox_schema", cfg.inbox_schema_json);

    cfg.inbox_endpoint = read_endpoint(root, "inbox_endpoint", cfg.inbox_endpoint, EndpointUse::Bind);
    cfg.inbox_buffer_depth = root.unsigned_integer("inbox_buffer_depth", cfg.inbox_buffer_depth, 1, kMaxQueueDepth);
    cfg.inbox_overflow_policy = root.string("inbox_overflow_policy", cfg.inbox_overflow_policy);
    check_drop_or_block("inbox_overflow_policy", cfg.inbox_overflow_policy);
}

void read_startup_waits(const ConfigReader &root, ProducerConfig &cfg) {
    const auto startup = root.object("startup");
    if (!startup) return;
    for (const ConfigReader &entry : startup->objects("wait_for_roles")) {
        StartupWait wait;
        wait.uid = entry.plain_text("uid", std::string(), kMaxIdentityBytes);
        if (wait.uid.empty()) entry.refuse("uid", "a non-empty string");
        wait.timeout_ms = static_cast<int32_t>(
            entry.integer("timeout_ms", kDefaultStartupWaitTimeoutMs, 1, kMaxStartupWaitTimeoutMs));
        cfg.wait_for_roles.push_back(std::move(wait));
    }
}

void read_script_and_validation(const ConfigReader &root, ProducerConfig &cfg) {
    cfg.ctrl_queue_max_depth = root.unsigned_integer("ctrl_queue_max_depth", cfg.ctrl_queue_max_depth, 0, UINT64_MAX);
    // Not positive switches the check off; 0 says so, a negative value is a typo.
    cfg.peer_dead_timeout_ms =
        static_cast<int32_t>(root.integer("peer_dead_timeout_ms", cfg.peer_dead_timeout_ms, 0, kInt32Max));
    if (const auto script = root.object("script")) {
        cfg.script_type_explicit = script->find("type") != nullptr;
        // Names a folder of the script directory.
        cfg.script_type = script->plain_text("type", cfg.script_type, kMaxFileNameBytes);
        cfg.script_path = script->path("path", cfg.script_path);
    }
    // Names a folder of the installation's environments.
    cfg.python_venv = root.plain_text("python_venv", cfg.python_venv, kMaxFileNameBytes);
    if (const auto validation = root.object("validation")) {
        cfg.update_checksum = validation->boolean("update_checksum", cfg.update_checksum);
        cfg.stop_on_script_error = validation->boolean("stop_on_script_error", cfg.stop_on_script_error);
    }
}

} // namespace

namespace {

bool is_ipv4_literal(const std::string &host) {
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// A host name a connect resolves: ASCII letters, digits, '.', '-' and '_'.
bool is_host_name(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

// "[<IPv6 address>]", as a connect takes it.
bool is_bracketed_ipv6(const std::string &host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) == 1;
}

// What is wrong with the host of a tcp:// endpoint. libzmq binds an IPv4
// address, "*" or an interface name only (no DNS, no IPv6 without ZMQ_IPV6,
// which the role leaves off: "localhost" and "[::1]" fail with "No such
// device"); an output's text is handed to consumers as written, so it must
// name one address they can connect to.
bool host_fits(const std::string &host, EndpointUse use) {
    switch (use) {
    case EndpointUse::Connect:
        return host != "*" && (is_host_name(host) || is_bracketed_ipv6(host));
    case EndpointUse::Bind:
        return host == "*" || is_ipv4_literal(host) || (is_host_name(host) && ::if_nametoindex(host.c_str()) != 0);
    case EndpointUse::BindFixed:
        return is_ipv4_literal(host) && host != "0.0.0.0";
    }
    return false;
}

std::string tcp_form(EndpointUse use) {
    switch (use) {
    case EndpointUse::Connect:
        return "a tcp://<host>:<port> endpoint (a host name or an IP address, a port from 1 to 65535) or an "
               "ipc://<path> endpoint";
    case EndpointUse::Bind:
        return "a tcp://<host>:<port> endpoint (an IPv4 address, * or an interface name, a port from 0 to 65535 or "
               "*) or an ipc://<absolute path> endpoint";
    case EndpointUse::BindFixed:
        return "a tcp://<host>:<port> endpoint (an IPv4 address other than 0.0.0.0, a port from 1 to 65535) or an "
               "ipc://<absolute path> endpoint";
    }
    return {};
}

std::string ipc_fault(const std::string &path, EndpointUse use) {
    // sun_path less its terminating NUL.
    constexpr std::size_t kMaxIpcPathBytes = 107;
    if (path.empty() || path.size() > kMaxIpcPathBytes)
        return "an ipc:// endpoint with a path of 1 to " + std::to_string(kMaxIpcPathBytes) + " bytes";
    if (use == EndpointUse::Connect) return {};
    // A relative path or "*" is bound where the role runs but tells a peer
    // in another folder nothing; an abstract address ("@name") is the same
    // everywhere.
    if (path.front() != '/' && path.front() != '@')
        return "an ipc:// endpoint with an absolute path (a peer in another folder must reach it)";
    // libzmq removes whatever the path names before it binds: a file there
    // (the role's own producer.json, a data file) would be lost. A socket,
    // a stale one of an earlier run, may be replaced.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
        return "an ipc:// endpoint whose path is free or a socket (binding would replace the file it names)";
    return {};
}

} // namespace

std::string endpoint_fault(const std::string &endpoint, EndpointUse use) {
    constexpr std::string_view kTcp = "tcp://";
    constexpr std::string_view kIpc = "ipc://";
    const std::string_view text(endpoint);
    if (text.starts_with(kIpc)) return ipc_fault(std::string(text.substr(kIpc.size())), use);
    if (!text.starts_with(kTcp)) return tcp_form(use);
    const std::string_view address = text.substr(kTcp.size());
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return tcp_form(use);
    if (!host_fits(std::string(address.substr(0, colon)), use)) return tcp_form(use);
    const std::string_view port = address.substr(colon + 1);
    if (port == "*") return use == EndpointUse::Bind ? std::string() : tcp_form(use);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return tcp_form(use);
    const int number = std::stoi(std::string(port));
    if (number > 65535 || (number == 0 && use != EndpointUse::Bind)) return tcp_form(use);
    return {};
}

void print_identity_notes(const ProducerConfig &cfg) {
    if (cfg.uid_generated) {
        std::fprintf(stderr,
                     "[prod] No 'producer.uid' in config — generated: %s\n"
                     "  Add this to producer.json to make the UID stable.\n",
                     format_tools::printable(cfg.uid).c_str());
    } else if (cfg.uid.size() <= 8 || cfg.uid.rfind("PROD-", 0) != 0) {
        std::fprintf(stderr, "[prod] Warning: 'producer.uid' = '%s' does not start with 'PROD-'.\n",
                     format_tools::printable(cfg.uid).c_str());
    }
}

ProducerConfig ProducerConfig::from_json_file(const std::string &path, bool identity_notes) {
    // A directory would otherwise fail with a text that names neither the
    // file nor the fault.
    std::error_code ec;
    if (fs::is_directory(path, ec)) fail("Producer config: '" + path + "' is a directory, not a file");
    const std::optional<std::string> text = platform::read_regular_file(path);
    if (!text) fail("Producer config: cannot open '" + path + "'");
    json doc;
    try {
        doc = utils::parse_json_unique_members(*text);
    } catch (const json::parse_error &e) {
        fail("Producer config: JSON parse error in '" + path + "': " + e.what());
    } catch (const utils::DuplicateJsonMember &e) {
        fail(std::string(kContext) + ": " + e.what());
    }

    ProducerConfig cfg;
    if (!doc.is_object() || !doc.contains("producer")) fail("Producer config: missing 'producer' object");
    const ConfigReader root(doc, kContext);
    read_identity(*root.object("producer"), cfg);
    if (identity_notes) print_identity_notes(cfg);

    // Never the built-in broker in place of a hub directory written wrongly.
    cfg.hub_dir = root.path("hub_dir", cfg.hub_dir);
    cfg.broker = read_endpoint(root, "broker", cfg.broker, EndpointUse::Connect);
    cfg.broker_pubkey = root.string("broker_pubkey", cfg.broker_pubkey);
    // A hub directory gives the key in place of this one.
    if (cfg.hub_dir.empty() && !cfg.broker_pubkey.empty() && !is_curve_key_text(cfg.broker_pubkey))
        root.refuse("broker_pubkey", "empty or a CURVE public key of 40 Z85 characters");
    cfg.channel = root.plain_text("channel", cfg.channel, kMaxIdentityBytes);
    if (cfg.channel.empty()) fail("Producer config: missing 'channel'");

    read_pacing(root, cfg);
    read_transport(root, cfg);
    read_shm(root, cfg);
    check_channel(root, cfg);
    read_schemas_and_inbox(root, cfg);
    read_startup_waits(root, cfg);
    read_script_and_validation(root, cfg);
    return cfg;
}

namespace {

// A relative key file belongs to the role, like the script: taken from the
// working directory it would change with where the role (or --keygen) is
// started from and silently fall back to an ephemeral identity.
void resolve_keyfile(ProducerAuthConfig &auth, const fs::path &role_dir) {
    if (auth.keyfile.empty()) return;
    if (!fs::path(auth.keyfile).has_root_directory())
        auth.keyfile = (role_dir / auth.keyfile).lexically_normal().string();
}

} // namespace

ProducerConfig ProducerConfig::from_config_file(const std::string &path, bool identity_notes) {
    ProducerConfig cfg = from_json_file(path, identity_notes);
    resolve_keyfile(cfg.auth, fs::path(path).parent_path());
    return cfg;
}

ProducerConfig ProducerConfig::from_directory(const std::string &dir) {
    const utils::RoleDirectory role_dir = utils::RoleDirectory::open(dir);
    const fs::path &base = role_dir.base();
    ProducerConfig cfg = from_json_file((base / "producer.json").string());
    cfg.role_dir = base.string();

    resolve_keyfile(cfg.auth, base);
    utils::RoleDirectory::warn_if_keyfile_in_role_dir(base, cfg.auth.keyfile);

    try {
        if (const auto hub = role_dir.resolve_hub_dir(cfg.hub_dir)) {
            cfg.hub_dir = hub->string();
            cfg.broker = utils::RoleDirectory::hub_broker_endpoint(*hub);
            cfg.broker_pubkey = utils::RoleDirectory::hub_broker_pubkey(*hub);
        }
    } catch (const std::exception &e) {
        // The cause names paths built from the member: shown escaped, and
        // the member by its path.
        fail(std::string(kContext) + ": 'hub_dir': " + format_tools::printable(e.what()));
    }
    if (!cfg.script_path.empty() && !fs::path(cfg.script_path).has_root_directory())
        cfg.script_path = fs::weakly_canonical(base / cfg.script_path).string();
    return cfg;
}

} // namespace quorvane::producer
