/*
 * Turns the command line into a HubArgs in one left-to-right pass, and holds the help text. The
 * first fault ends the pass with one line on stderr and no result, so a caller that gets arguments
 * back can rely on each value having been checked for form. Whether the directory or the paths
 * exist is not looked at here. Rules that depend on several arguments are checked after the loop,
 * which lets options and the directory come in any order.
 */
#include "hub_cli.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

namespace quorvane::hub_tool {

namespace {

using Level = utils::Logger::Level;

// Returns nullopt so that a caller can report and leave in one statement; the type converts to
// whichever optional the caller returns.
std::nullopt_t fail(const std::string &reason) {
    std::fprintf(stderr, "quorvane-hub: %s (see --help)\n", reason.c_str());
    return std::nullopt;
}

std::optional<Level> level_of(std::string_view word) {
    static constexpr std::pair<std::string_view, Level> kLevels[] = {
        {"trace", Level::TRACE}, {"debug", Level::DEBUG}, {"info", Level::INFO},
        {"warn", Level::WARN},   {"error", Level::ERROR},
    };
    // The match is exact and case-sensitive: "info" is accepted, "INFO" is not.
    for (const auto &[name, level] : kLevels)
        if (word == name) return level;
    return std::nullopt;
}

} // namespace

std::string hub_usage() {
    return "Usage:\n"
           "  quorvane-hub <hub_dir> [options]   Run the broker of a hub directory\n"
           "  quorvane-hub --keygen <hub_dir>    Create hub.vault and hub.pubkey; exit 0\n"
           "  quorvane-hub --help                Show this message\n"
           "\n"
           "Options:\n"
           "  --plain                                  Serve without CurveZMQ (hub.pubkey is left empty)\n"
           "  --checksum-error-policy log|notify_only  What a checksum error report causes (default log)\n"
           "  --schema-dir <dir>                       Schema directory; repeat for more (default: the\n"
           "                                           library's schema search path)\n"
           "  --log-file <path>                        Write the log to this file instead of stderr\n"
           "  --log-level <level>                      trace, debug, info, warn or error (default info)\n"
           "\n"
           "The hub directory holds hub.json, and hub.vault when the broker's keys are kept there\n"
           "(password from QUORVANE_HUB_PASSWORD or the terminal). Without a vault the broker makes\n"
           "a new key pair at every start. The served public key is written to hub.pubkey.\n";
}

std::optional<HubArgs> parse_hub_args(int argc, char **argv) {
    HubArgs args;
    bool run_options = false; // options that only a run accepts
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The option's value: the next argument.
        const auto value = [&]() -> std::optional<std::string> {
            // Moves the loop's own index on, so the value is not read again as an argument. The
            // word is taken as it stands, even with a leading dash.
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            // Ends the pass at once: a missing directory or a fault further right no longer
            // matters, but a fault further left has already been reported.
            args.help = true;
            return args;
        }
        if (arg == "--keygen") {
            args.keygen = true;
        } else if (arg == "--plain") {
            args.plain = true;
            run_options = true;
        } else if (arg == "--checksum-error-policy") {
            const auto word = value();
            if (!word) return fail("--checksum-error-policy needs a value");
            if (*word == "log") {
                args.checksum_error_policy = broker::ChecksumErrorPolicy::Log;
            } else if (*word == "notify_only") {
                args.checksum_error_policy = broker::ChecksumErrorPolicy::NotifyOnly;
            } else {
                return fail("--checksum-error-policy must be 'log' or 'notify_only', not '" + *word + "'");
            }
            run_options = true;
        } else if (arg == "--schema-dir") {
            const auto dir = value();
            if (!dir || dir->empty()) return fail("--schema-dir needs a directory");
            // Repeats add up in the order given, while a repeated single-valued option keeps its
            // last value.
            args.schema_dirs.push_back(*dir);
            run_options = true;
        } else if (arg == "--log-file") {
            const auto path = value();
            if (!path || path->empty()) return fail("--log-file needs a path");
            args.log_file = *path;
            run_options = true;
        } else if (arg == "--log-level") {
            const auto word = value();
            if (!word) return fail("--log-level needs a value");
            const auto level = level_of(*word);
            if (!level) return fail("unknown log level '" + *word + "'");
            args.log_level = *level;
            run_options = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A directory whose name starts with a dash has to be written with a path before it,
            // such as ./-hub. A lone "-" passes as a directory name.
            return fail("unknown option '" + std::string(arg) + "'");
        } else if (args.hub_dir.empty()) {
            args.hub_dir = arg;
        } else {
            return fail("more than one hub directory given");
        }
    }
    if (args.hub_dir.empty()) return fail("no hub directory given");
    // Checked after the loop because --plain may stand before or after --keygen.
    if (args.keygen && run_options) return fail("--keygen takes only the hub directory");
    return args;
}

} // namespace quorvane::hub_tool
