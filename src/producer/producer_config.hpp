#pragma once
// The validated content of producer.json: identity, broker, channel, loop
// pacing, output transport, record schemas, inbox, script, key pair,
// validation switches and start-up waits. Read once at start; a plain value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/data_block_config.hpp"

namespace quorvane {

enum class LoopTimingPolicy : uint8_t {
    Max_rate = 0,
    Fixed_rate = 1,
    Fixed_rate_with_compensation = 2,
};

using hub::ConsumerSyncPolicy;

// Throws std::runtime_error "<context>: ..." for an unknown word or a word
// that does not fit the period.
LoopTimingPolicy parse_loop_timing_policy(const std::string &value, int target_period_ms,
                                          const std::string &context);
// Accepts "latest_only" and "sequential" only.
ConsumerSyncPolicy parse_consumer_sync_policy(const std::string &value, const char *context);

} // namespace quorvane

namespace quorvane::producer {

// The context of every refusal of producer.json.
inline constexpr const char *kConfigContext = "Producer config";
// Depth of a ZeroMQ item queue and of an inbox queue when none is configured.
inline constexpr uint64_t kDefaultQueueDepth = 64;
// The deepest such queue: each holds depth x record size bytes, allocated at
// start, so a depth the run could not allocate is refused with the file.
inline constexpr uint64_t kMaxQueueDepth = 65536;
// The longest producer.uid, producer.name and channel. The hub drops a message
// whose body passes 1 MiB, and a registration carries these with the schema:
// a name far below that never costs the role its registration.
inline constexpr std::size_t kMaxIdentityBytes = 256;
// The longest endpoint: "tcp://", a DNS name of 253 bytes, ":" and a port.
inline constexpr std::size_t kMaxEndpointBytes = 265;
inline constexpr int32_t kDefaultStartupWaitTimeoutMs = 10000;
inline constexpr int32_t kMaxStartupWaitTimeoutMs = 3600000;

enum class Transport : uint8_t {
    Shm = 0,
    Zmq = 1,
};

// The role's key file and, once load_keypair has run, its CURVE key pair.
// The secret key is wiped whenever this record lets go of it.
struct ProducerAuthConfig {
    std::string keyfile;
    std::string client_pubkey;
    std::string client_seckey;

    ProducerAuthConfig() = default;
    ~ProducerAuthConfig();
    ProducerAuthConfig(ProducerAuthConfig &&other) noexcept;
    ProducerAuthConfig &operator=(ProducerAuthConfig &&other) noexcept;
    ProducerAuthConfig(const ProducerAuthConfig &other) = default;
    ProducerAuthConfig &operator=(const ProducerAuthConfig &other);

    // Opens the vault at `keyfile` and copies its key pair. False (nothing
    // loaded) when no key file is configured or none exists; throws when the
    // file cannot be examined or the vault cannot be opened.
    bool load_keypair(const std::string &uid, const std::string &password);
    // True, after one WARN line on stderr, when a key file is configured and
    // none exists: the role then runs with an ephemeral identity. Throws
    // when the path cannot be examined.
    bool keyfile_missing() const;
};

struct StartupWait {
    std::string uid;
    int32_t timeout_ms = kDefaultStartupWaitTimeoutMs;
};

// The defaults of every member are the initialisers below, and only there:
// the reader falls back to them.
struct ProducerConfig {
    std::string uid;
    std::string name;
    std::string log_level = "info";
    std::string hub_dir;
    std::string broker = "tcp://127.0.0.1:5570";
    std::string broker_pubkey;
    std::string channel;
    int32_t target_period_ms = 100;
    LoopTimingPolicy loop_timing = LoopTimingPolicy::Fixed_rate;
    int32_t slot_acquire_timeout_ms = -1;
    int32_t heartbeat_interval_ms = 0;
    Transport transport = Transport::Shm;
    std::string zmq_out_endpoint;
    bool zmq_out_bind = true;
    uint64_t zmq_buffer_depth = kDefaultQueueDepth;
    std::string zmq_overflow_policy = "drop";
    std::string zmq_packing = "aligned";
    bool shm_enabled = true;
    uint64_t shm_secret = 0;
    uint32_t shm_slot_count = 8;
    ConsumerSyncPolicy shm_reader_sync_policy = ConsumerSyncPolicy::Sequential;
    nlohmann::json slot_schema_json;
    nlohmann::json flexzone_schema_json;
    nlohmann::json inbox_schema_json;
    std::string inbox_endpoint;
    uint64_t inbox_buffer_depth = kDefaultQueueDepth;
    std::string inbox_overflow_policy = "drop";
    std::string script_type = "python";
    std::string script_path = ".";
    std::string role_dir;
    bool script_type_explicit = false;
    std::string python_venv;
    ProducerAuthConfig auth;
    bool update_checksum = true;
    bool stop_on_script_error = false;
    std::vector<StartupWait> wait_for_roles;
    uint64_t ctrl_queue_max_depth = 256;
    int32_t peer_dead_timeout_ms = 30000;
    // True when the file gave no uid and `uid` was generated while loading:
    // such a uid changes on every load.
    bool uid_generated = false;

    // Reads and checks the file; throws on the first error. `identity_notes`:
    // print_identity_notes once the identity is read.
    static ProducerConfig from_json_file(const std::string &path, bool identity_notes = true);
    // producer.json of a role directory, with the hub directory, broker and
    // script path completed from the directory.
    static ProducerConfig from_directory(const std::string &dir);
    // The file given by --config: its folder is the role directory that a
    // relative key file is taken from.
    static ProducerConfig from_config_file(const std::string &path, bool identity_notes = true);
};

// How the program uses an endpoint member.
enum class EndpointUse {
    Connect,   // the role connects to it (the broker, an output with zmq_out_bind false)
    Bind,      // the role binds it and hands peers the address it got (the inbox)
    BindFixed, // the role binds it and peers get the text as written (the output)
};

inline EndpointUse output_endpoint_use(const ProducerConfig &cfg) {
    return cfg.zmq_out_bind ? EndpointUse::BindFixed : EndpointUse::Connect;
}

// What is wrong with `endpoint` as libzmq and a consumer in another process
// use it ("tcp://<host>:<port>" or "ipc://<path>"); empty when nothing is.
// Only a Bind endpoint may take a port of 0 or "*" (any free one).
std::string endpoint_fault(const std::string &endpoint, EndpointUse use);

// The notes on the identity read, on stderr: a uid generated for this run,
// or a uid that does not start with "PROD-".
void print_identity_notes(const ProducerConfig &cfg);

} // namespace quorvane::producer
