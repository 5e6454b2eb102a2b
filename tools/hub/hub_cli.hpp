#pragma once
// The command line of quorvane-hub.
#include <optional>
#include <string>
#include <vector>

#include "broker/broker_service.hpp"
#include "utils/logger.hpp"

namespace quorvane::hub_tool {

struct HubArgs {
    std::string hub_dir;
    bool keygen = false;
    bool help = false;
    bool plain = false;
    broker::ChecksumErrorPolicy checksum_error_policy = broker::ChecksumErrorPolicy::Log;
    std::vector<std::string> schema_dirs;
    std::string log_file;
    utils::Logger::Level log_level = utils::Logger::Level::INFO;
};

// Parsed arguments, or nullopt after one line on stderr naming the fault.
std::optional<HubArgs> parse_hub_args(int argc, char **argv);

// The --help text.
std::string hub_usage();

} // namespace quorvane::hub_tool
