// Loading and checking producer.json. The checks run in a fixed order and the
// first failing one throws, so a file with several faults always names the
// same one. Every member is read through utils::ConfigReader: a member of the
// wrong type or out of range is refused by its path, never converted,
// wrapped or skipped.
#include "producer_config.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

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
    fail(context + ": invalid 'loop_timing': '" + format_tools::printable(value) +
         "' (expected 'max_rate', 'fixed_rate', or 'fixed_rate_with_compensation')");
}

ConsumerSyncPolicy parse_consumer_sync_policy(const std::string &value, const char *context) {
    if (value == "latest_only") return ConsumerSyncPolicy::Latest_only;
    if (value == "sequential") return ConsumerSyncPolicy::Sequential;
    fail(std::string(context) + ": invalid 'reader_sync_policy' = '" + format_tools::printable(value) +
         "' (expected 'latest_only' or 'sequential')");
}

} // namespace quorvane

namespace quorvane::producer {

namespace fs = std::filesystem;
using nlohmann::json;
using utils::ConfigReader;

namespace {

constexpr const char *kContext = "Producer config";
constexpr int64_t kInt32Max = INT32_MAX;

bool is_drop_or_block(const std::string &policy) { return policy == "drop" || policy == "block"; }

void read_identity(const ConfigReader &producer, ProducerConfig &cfg) {
    cfg.uid = producer.string("uid", std::string());
    cfg.name = producer.string("name", std::string());
    cfg.log_level = producer.word("log_level", "info", {"trace", "debug", "info", "warn", "warning", "error"});
    if (cfg.uid.empty()) {
        cfg.uid = uid::generate_producer_uid(cfg.name);
        cfg.uid_generated = true;
        std::fprintf(stderr,
                     "[prod] No 'producer.uid' in config — generated: %s\n"
                     "  Add this to producer.json to make the UID stable.\n",
                     cfg.uid.c_str());
    } else if (cfg.uid.size() <= 8 || cfg.uid.rfind("PROD-", 0) != 0) {
        std::fprintf(stderr, "[prod] Warning: 'producer.uid' = '%s' does not start with 'PROD-'.\n",
                     format_tools::printable(cfg.uid).c_str());
    }
    if (const auto auth = producer.object("auth")) cfg.auth.keyfile = auth->string("keyfile", std::string());
}

void read_pacing(const ConfigReader &root, ProducerConfig &cfg) {
    cfg.target_period_ms = static_cast<int32_t>(root.integer("target_period_ms", 100, 0, kInt32Max));
    cfg.slot_acquire_timeout_ms = static_cast<int32_t>(root.integer("slot_acquire_timeout_ms", -1, -1, kInt32Max));
    // 0 keeps the control thread's default period; a negative one is a typo.
    cfg.heartbeat_interval_ms = static_cast<int32_t>(root.integer("heartbeat_interval_ms", 0, 0, kInt32Max));
    if (root.find("loop_timing") != nullptr) {
        cfg.loop_timing =
            parse_loop_timing_policy(root.string("loop_timing", std::string()), cfg.target_period_ms, kContext);
    } else {
        cfg.loop_timing = cfg.target_period_ms != 0 ? LoopTimingPolicy::Fixed_rate : LoopTimingPolicy::Max_rate;
    }
}

void read_transport(const ConfigReader &root, ProducerConfig &cfg) {
    const std::string transport = root.string("transport", "shm");
    if (transport == "shm") {
        cfg.transport = Transport::Shm;
    } else if (transport == "zmq") {
        cfg.transport = Transport::Zmq;
    } else {
        fail("Producer config: invalid 'transport': '" + format_tools::printable(transport) +
             "' (expected 'shm' or 'zmq')");
    }
    cfg.zmq_out_endpoint = root.string("zmq_out_endpoint", std::string());
    cfg.zmq_out_bind = root.boolean("zmq_out_bind", true);
    cfg.zmq_buffer_depth = root.unsigned_integer("zmq_buffer_depth", kDefaultQueueDepth, 1, UINT64_MAX);
    cfg.zmq_packing = root.string("zmq_packing", "aligned");
    cfg.zmq_overflow_policy = root.string("zmq_overflow_policy", "drop");
    // Checked for every transport, so a file stays valid when it is switched.
    if (cfg.zmq_packing != "aligned" && cfg.zmq_packing != "packed")
        fail("Producer config: invalid 'zmq_packing': '" + format_tools::printable(cfg.zmq_packing) +
             "' (expected 'aligned' or 'packed')");
    if (cfg.transport == Transport::Zmq && cfg.zmq_out_endpoint.empty())
        fail("Producer config: 'transport' is 'zmq' but 'zmq_out_endpoint' is missing or empty");
    if (!is_drop_or_block(cfg.zmq_overflow_policy))
        fail("Producer config: invalid 'zmq_overflow_policy': '" + format_tools::printable(cfg.zmq_overflow_policy) +
             "' (expected 'drop' or 'block')");
}

void read_shm(const ConfigReader &root, ProducerConfig &cfg) {
    const auto shm = root.object("shm");
    if (!shm) return;
    cfg.shm_enabled = shm->boolean("enabled", true);
    cfg.shm_secret = shm->unsigned_integer("secret", 0, 0, UINT64_MAX);
    // A role without a block may leave its count at 0.
    cfg.shm_slot_count =
        static_cast<uint32_t>(shm->unsigned_integer("slot_count", 8, cfg.shm_enabled ? 1 : 0, UINT32_MAX));
    cfg.shm_reader_sync_policy = parse_consumer_sync_policy(shm->string("reader_sync_policy", "sequential"), kContext);
}

// The channel names the shared-memory segment when there is one: refused
// here, by the member the user wrote, what the broker would refuse as a
// segment name (and what would name a file outside /dev/shm).
void check_channel(const ConfigReader &root, const ProducerConfig &cfg) {
    if (std::any_of(cfg.channel.begin(), cfg.channel.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        fail("Producer config: 'channel' must not contain control characters");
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
        if (empty_allowed)
            fail("Producer config: 'inbox_schema' must be a JSON object (inline schema) or string (named schema "
                 "reference), got " + utils::config_value_text(*value));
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

    cfg.inbox_endpoint = root.string("inbox_endpoint", std::string());
    cfg.inbox_buffer_depth = root.unsigned_integer("inbox_buffer_depth", kDefaultQueueDepth, 1, UINT64_MAX);
    cfg.inbox_overflow_policy = root.string("inbox_overflow_policy", "drop");
    if (!is_drop_or_block(cfg.inbox_overflow_policy))
        fail("Producer config: invalid 'inbox_overflow_policy': '" +
             format_tools::printable(cfg.inbox_overflow_policy) +
             "' (expected 'drop' or 'block')");
}

void read_startup_waits(const ConfigReader &root, ProducerConfig &cfg) {
    const auto startup = root.object("startup");
    if (!startup) return;
    for (const ConfigReader &entry : startup->objects("wait_for_roles")) {
        StartupWait wait;
        wait.uid = entry.string("uid", std::string());
        if (wait.uid.empty()) entry.refuse("uid", "a non-empty string");
        wait.timeout_ms = static_cast<int32_t>(
            entry.integer("timeout_ms", kDefaultStartupWaitTimeoutMs, 1, kMaxStartupWaitTimeoutMs));
        cfg.wait_for_roles.push_back(std::move(wait));
    }
}

void read_script_and_validation(const ConfigReader &root, ProducerConfig &cfg) {
    cfg.ctrl_queue_max_depth = root.unsigned_integer("ctrl_queue_max_depth", 256, 0, UINT64_MAX);
    // Not positive switches the check off; 0 says so, a negative value is a typo.
    cfg.peer_dead_timeout_ms = static_cast<int32_t>(root.integer("peer_dead_timeout_ms", 30000, 0, kInt32Max));
    if (const auto script = root.object("script")) {
        cfg.script_type_explicit = script->find("type") != nullptr;
        cfg.script_type = script->string("type", "python");
        cfg.script_path = script->string("path", ".");
    }
    cfg.python_venv = root.string("python_venv", std::string());
    if (const auto validation = root.object("validation")) {
        cfg.update_checksum = validation->boolean("update_checksum", true);
        cfg.stop_on_script_error = validation->boolean("stop_on_script_error", false);
    }
}

} // namespace

ProducerConfig ProducerConfig::from_json_file(const std::string &path) {
    // A directory would otherwise fail with a text that names neither the
    // file nor the fault.
    std::error_code ec;
    if (fs::is_directory(path, ec)) fail("Producer config: '" + path + "' is a directory, not a file");
    const std::optional<std::string> text = platform::read_regular_file(path);
    if (!text) fail("Producer config: cannot open '" + path + "'");
    json doc;
    try {
        doc = utils::parse_json_bounded(*text);
    } catch (const json::parse_error &e) {
        fail("Producer config: JSON parse error in '" + path + "': " + e.what());
    }

    ProducerConfig cfg;
    if (!doc.is_object() || !doc.contains("producer")) fail("Producer config: missing 'producer' object");
    const ConfigReader root(doc, kContext);
    read_identity(*root.object("producer"), cfg);

    // Never the built-in broker in place of a hub directory written wrongly.
    cfg.hub_dir = root.string("hub_dir", std::string());
    cfg.broker = root.string("broker", "tcp://127.0.0.1:5570");
    cfg.broker_pubkey = root.string("broker_pubkey", std::string());
    cfg.channel = root.string("channel", std::string());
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

ProducerConfig ProducerConfig::from_config_file(const std::string &path) {
    ProducerConfig cfg = from_json_file(path);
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

    if (const auto hub = role_dir.resolve_hub_dir(cfg.hub_dir)) {
        cfg.hub_dir = hub->string();
        cfg.broker = utils::RoleDirectory::hub_broker_endpoint(*hub);
        cfg.broker_pubkey = utils::RoleDirectory::hub_broker_pubkey(*hub);
    }
    if (!cfg.script_path.empty() && !fs::path(cfg.script_path).has_root_directory())
        cfg.script_path = fs::weakly_canonical(base / cfg.script_path).string();
    return cfg;
}

} // namespace quorvane::producer
