// Loading and checking producer.json. The checks run in a fixed order and the
// first failing one throws, so a file with several faults always names the
// same one. Numbers convert as the JSON library converts them; a member of a
// type it cannot convert raises the library's own type error.
#include "producer_config.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "producer_uid.hpp"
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
    fail(context + ": invalid 'loop_timing': '" + value +
         "' (expected 'max_rate', 'fixed_rate', or 'fixed_rate_with_compensation')");
}

ConsumerSyncPolicy parse_consumer_sync_policy(const std::string &value, const char *context) {
    if (value == "latest_only") return ConsumerSyncPolicy::Latest_only;
    if (value == "sequential") return ConsumerSyncPolicy::Sequential;
    fail(std::string(context) + ": invalid 'reader_sync_policy' = '" + value +
         "' (expected 'latest_only' or 'sequential')");
}

} // namespace quorvane

namespace quorvane::producer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kContext = "Producer config";

// The member as an object, or null when it is absent or of another type.
const json *object_member(const json &parent, const char *key) {
    const auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

bool is_drop_or_block(const std::string &policy) { return policy == "drop" || policy == "block"; }

void read_identity(const json &producer, ProducerConfig &cfg) {
    cfg.uid = producer.value("uid", std::string());
    cfg.name = producer.value("name", std::string());
    cfg.log_level = producer.value("log_level", std::string("info"));
    if (cfg.uid.empty()) {
        cfg.uid = uid::generate_producer_uid(cfg.name);
        cfg.uid_generated = true;
        std::fprintf(stderr,
                     "[prod] No 'producer.uid' in config — generated: %s\n"
                     "  Add this to producer.json to make the UID stable.\n",
                     cfg.uid.c_str());
    } else if (cfg.uid.size() <= 8 || cfg.uid.rfind("PROD-", 0) != 0) {
        std::fprintf(stderr, "[prod] Warning: 'producer.uid' = '%s' does not start with 'PROD-'.\n", cfg.uid.c_str());
    }
    if (const json *auth = object_member(producer, "auth")) cfg.auth.keyfile = auth->value("keyfile", std::string());
}

void read_pacing(const json &root, ProducerConfig &cfg) {
    cfg.target_period_ms = root.value("target_period_ms", 100);
    cfg.slot_acquire_timeout_ms = root.value("slot_acquire_timeout_ms", -1);
    cfg.heartbeat_interval_ms = root.value("heartbeat_interval_ms", 0);
    if (cfg.target_period_ms < 0) fail("Producer config: 'target_period_ms' must be >= 0");
    if (cfg.slot_acquire_timeout_ms < -1)
        fail("Producer config: 'slot_acquire_timeout_ms' must be >= -1 (-1=derive, 0=non-blocking, >0=ms)");
    if (root.contains("loop_timing")) {
        cfg.loop_timing =
            parse_loop_timing_policy(root.at("loop_timing").get<std::string>(), cfg.target_period_ms, kContext);
    } else {
        cfg.loop_timing = cfg.target_period_ms != 0 ? LoopTimingPolicy::Fixed_rate : LoopTimingPolicy::Max_rate;
    }
}

void read_transport(const json &root, ProducerConfig &cfg) {
    const std::string transport = root.value("transport", std::string("shm"));
    if (transport == "shm") {
        cfg.transport = Transport::Shm;
    } else if (transport == "zmq") {
        cfg.transport = Transport::Zmq;
    } else {
        fail("Producer config: invalid 'transport': '" + transport + "' (expected 'shm' or 'zmq')");
    }
    cfg.zmq_out_endpoint = root.value("zmq_out_endpoint", std::string());
    cfg.zmq_out_bind = root.value("zmq_out_bind", true);
    cfg.zmq_buffer_depth = root.value("zmq_buffer_depth", kDefaultQueueDepth);
    cfg.zmq_packing = root.value("zmq_packing", std::string("aligned"));
    cfg.zmq_overflow_policy = root.value("zmq_overflow_policy", std::string("drop"));
    // Checked for every transport, so a file stays valid when it is switched.
    if (cfg.zmq_packing != "aligned" && cfg.zmq_packing != "packed")
        fail("Producer config: invalid 'zmq_packing': '" + cfg.zmq_packing + "' (expected 'aligned' or 'packed')");
    if (cfg.transport == Transport::Zmq && cfg.zmq_out_endpoint.empty())
        fail("Producer config: 'transport' is 'zmq' but 'zmq_out_endpoint' is missing or empty");
    if (cfg.zmq_buffer_depth == 0) fail("Producer config: 'zmq_buffer_depth' must be > 0");
    if (!is_drop_or_block(cfg.zmq_overflow_policy))
        fail("Producer config: invalid 'zmq_overflow_policy': '" + cfg.zmq_overflow_policy +
             "' (expected 'drop' or 'block')");
}

void read_shm(const json &root, ProducerConfig &cfg) {
    const json *shm = object_member(root, "shm");
    if (shm == nullptr) return;
    cfg.shm_enabled = shm->value("enabled", true);
    cfg.shm_secret = shm->value("secret", uint64_t{0});
    cfg.shm_slot_count = shm->value("slot_count", uint32_t{8});
    if (cfg.shm_enabled && cfg.shm_slot_count == 0) fail("Producer config: 'shm.slot_count' must be > 0");
    cfg.shm_reader_sync_policy =
        parse_consumer_sync_policy(shm->value("reader_sync_policy", std::string("sequential")), kContext);
}

void read_schemas_and_inbox(const json &root, ProducerConfig &cfg) {
    const auto copy_schema = [&root](const char *key, json &out) {
        const auto it = root.find(key);
        if (it != root.end() && !it->is_null()) out = *it;
    };
    copy_schema("slot_schema", cfg.slot_schema_json);
    copy_schema("flexzone_schema", cfg.flexzone_schema_json);
    copy_schema("inbox_schema", cfg.inbox_schema_json);

    cfg.inbox_endpoint = root.value("inbox_endpoint", std::string());
    cfg.inbox_buffer_depth = root.value("inbox_buffer_depth", kDefaultQueueDepth);
    cfg.inbox_overflow_policy = root.value("inbox_overflow_policy", std::string("drop"));
    if (cfg.inbox_buffer_depth == 0) fail("Producer config: 'inbox_buffer_depth' must be > 0");
    if (!is_drop_or_block(cfg.inbox_overflow_policy))
        fail("Producer config: invalid 'inbox_overflow_policy': '" + cfg.inbox_overflow_policy +
             "' (expected 'drop' or 'block')");
    const json &inbox = cfg.inbox_schema_json;
    const bool inbox_ok = inbox.is_null() || (inbox.is_array() && inbox.empty()) || inbox.is_object() ||
                          inbox.is_string();
    if (!inbox_ok)
        fail("Producer config: 'inbox_schema' must be a JSON object (inline schema) or string (named schema "
             "reference)");
}

void read_startup_waits(const json &root, ProducerConfig &cfg) {
    const json *startup = object_member(root, "startup");
    if (startup == nullptr) return;
    const auto waits = startup->find("wait_for_roles");
    if (waits == startup->end() || !waits->is_array()) return;
    for (const json &entry : *waits) {
        if (!entry.is_object() || !entry.contains("uid") || !entry.at("uid").is_string())
            fail("startup.wait_for_roles: each entry must have a string 'uid'");
        StartupWait wait;
        wait.uid = entry.at("uid").get<std::string>();
        if (wait.uid.empty()) fail("startup.wait_for_roles: 'uid' must not be empty");
        // Read wide so a value beyond 32 bits cannot wrap into the valid range.
        const int64_t timeout = entry.value("timeout_ms", int64_t{kDefaultStartupWaitTimeoutMs});
        if (timeout < 1) fail("startup.wait_for_roles: timeout_ms must be > 0 for uid='" + wait.uid + "'");
        if (timeout > kMaxStartupWaitTimeoutMs)
            fail("startup.wait_for_roles: timeout_ms exceeds maximum (3600000 ms) for uid='" + wait.uid + "'");
        wait.timeout_ms = static_cast<int32_t>(timeout);
        cfg.wait_for_roles.push_back(std::move(wait));
    }
}

void read_script_and_validation(const json &root, ProducerConfig &cfg) {
    cfg.ctrl_queue_max_depth = root.value("ctrl_queue_max_depth", uint64_t{256});
    cfg.peer_dead_timeout_ms = root.value("peer_dead_timeout_ms", 30000);
    if (const json *script = object_member(root, "script")) {
        cfg.script_type_explicit = script->contains("type");
        cfg.script_type = script->value("type", std::string("python"));
        cfg.script_path = script->value("path", std::string("."));
    }
    cfg.python_venv = root.value("python_venv", std::string());
    if (const json *validation = object_member(root, "validation")) {
        cfg.update_checksum = validation->value("update_checksum", true);
        cfg.stop_on_script_error = validation->value("stop_on_script_error", false);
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
    json root;
    try {
        root = utils::parse_json_bounded(*text);
    } catch (const json::parse_error &e) {
        fail("Producer config: JSON parse error in '" + path + "': " + e.what());
    }

    ProducerConfig cfg;
    const json *producer = root.is_object() ? object_member(root, "producer") : nullptr;
    if (producer == nullptr) fail("Producer config: missing 'producer' object");
    read_identity(*producer, cfg);

    if (const auto it = root.find("hub_dir"); it != root.end() && it->is_string()) cfg.hub_dir = it->get<std::string>();
    cfg.broker = root.value("broker", std::string("tcp://127.0.0.1:5570"));
    cfg.broker_pubkey = root.value("broker_pubkey", std::string());
    cfg.channel = root.value("channel", std::string());
    if (cfg.channel.empty()) fail("Producer config: missing 'channel'");
    // The name becomes part of shared-memory names and of log lines.
    if (std::any_of(cfg.channel.begin(), cfg.channel.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        fail("Producer config: 'channel' must not contain control characters");

    read_pacing(root, cfg);
    read_transport(root, cfg);
    read_shm(root, cfg);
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
