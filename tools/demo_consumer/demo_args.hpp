#pragma once
// The command line of quorvane-demo-consumer.
#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::demo {

struct DemoArgs {
    std::string hub_dir;         // broker endpoint from hub.json, key from hub.pubkey
    std::string broker;          // or the endpoint itself
    std::string broker_pubkey;   // empty: plain text
    std::string channel;
    std::string producer_config; // producer.json: channel, secret, layouts
    std::string schema_hash_hex; // 64 hex digits; overrides the hash from the layouts
    std::optional<uint64_t> shm_secret;
    uint64_t print = 5;          // records printed in full
    uint64_t count = 0;          // stop after this many records; 0: no limit
    double duration_s = 0;       // stop after this long; 0: no limit
    int timeout_ms = 10000;      // wait for the channel, then discovery and registration
    bool verbose = false;        // library log lines from INFO up (else WARN)
    bool help = false;
};

// Parsed arguments, or nullopt after one line on stderr naming the fault.
// Checks only the command line itself; files are read later.
std::optional<DemoArgs> parse_demo_args(int argc, char **argv);

// The --help text.
std::string demo_usage();

// 64 hexadecimal digits -> 32 raw bytes; nullopt for anything else.
std::optional<std::string> hash_from_hex(const std::string &hex);

} // namespace quorvane::demo
