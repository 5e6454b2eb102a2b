/*
 * Turns the demo consumer's command line into a DemoArgs, and supplies the usage text and the
 * conversion of a hex hash to raw bytes. Arguments are read from left to right and each value is
 * checked as it is met, with a repeated option replacing the earlier value. Rules that involve
 * several options are checked after the loop, since options may come in any order. The first
 * problem prints one line to stderr and ends the parse with an empty result.
 */
#include "demo_args.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorvane::demo {

namespace {

// Returns nullopt so that a caller can report and leave in one statement: nullopt converts to
// whatever optional the caller returns.
std::nullopt_t fail(const std::string &reason) {
    std::fprintf(stderr, "quorvane-demo-consumer: %s (see --help)\n", reason.c_str());
    return std::nullopt;
}

// Accepts decimal digits and nothing else. from_chars skips no spaces and takes no sign for an
// unsigned type, so " 5", "+5" and "-1" fail; "12x" stops before the end of the text, and
// 18446744073709551616 is out of range.
std::optional<uint64_t> to_u64(const std::string &text) {
    uint64_t v = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

// strtod must use up the whole text, so "5s" fails while "1.5" and "1e2" pass. It also understands
// "inf" and "nan", which isfinite turns away together with values too large for a double.
std::optional<double> to_seconds(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers must check for that before
// they calculate with it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// The defaults and limits in this text are written out by hand, so a change to the parser or to
// the defaults in DemoArgs has to be repeated here.
std::string demo_usage() {
    return "Usage:\n"
           "  quorvane-demo-consumer --hub-dir <dir> --producer-config <producer.json> [options]\n"
           "  quorvane-demo-consumer --broker <endpoint> --channel <name> [options]\n"
           "\n"
           "Attaches to one channel as a consumer, prints the first records and the rate, and\n"
           "stops on SIGINT or SIGTERM, at --count records or after --duration seconds.\n"
           "\n"
           "Options:\n"
           "  --hub-dir <dir>            Hub directory: broker endpoint from hub.json, key from\n"
           "                             hub.pubkey (default: the producer config's hub_dir)\n"
           "  --broker <endpoint>        Broker endpoint instead of a hub directory\n"
           "  --broker-pubkey <key>      Broker CURVE key (Z85) for --broker; none: plain text\n"
           "  --channel <name>           Channel (default: the producer config's channel)\n"
           "  --producer-config <path>   The producer's producer.json: channel, shm.secret and the\n"
           "                             slot and flexzone layouts, from which the expected schema\n"
           "                             hash is computed and records are decoded\n"
           "  --schema-hash <hex>        Expected channel schema hash (64 hex digits) instead\n"
           "  --shm-secret <n>           Data block secret (default: the producer config's)\n"
           "  --print <n>                Records printed in full (default 5)\n"
           "  --count <n>                Stop after n records (default 0: no limit)\n"
           "  --duration <seconds>       Stop after this time (default 0: no limit)\n"
           "  --timeout-ms <ms>          Wait for the channel to be registered, then for discovery\n"
           "                             and registration, each up to this long (default 10000)\n"
           "  --verbose                  Library log lines from INFO up (default: warnings)\n"
           "  --help                     Show this message\n"
           "\n"
           "Exit status: 0 when stopped as asked or when the producer closed the channel;\n"
           "1 on a bad command line, when the channel cannot be attached or when the\n"
           "broker connection is lost.\n";
}

// Two digits make one byte, the high half first: "a5" gives 10 * 16 + 5 = 165. The result is
// always 32 raw bytes and may contain zeros, so it must be handled by size and not as a C string.
std::optional<std::string> hash_from_hex(const std::string &hex) {
    if (hex.size() != 64) return std::nullopt;
    std::string out(32, '\0');
    for (size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::optional<DemoArgs> parse_demo_args(int argc, char **argv) {
    DemoArgs args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The option's value: the next argument, which must not be empty.
        std::string value;
        // Moves i on to the value, so the loop does not read it again as an option. A value that
        // begins with '-' is taken as it is: "--duration -1" gets the message about the range, not
        // one about a missing value.
        const auto take = [&]() {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
            value = argv[++i];
            return true;
        };
        // Leaves out unchanged when the text is no number.
        const auto number = [&](uint64_t &out) -> bool {
            const auto v = to_u64(value);
            if (v) out = *v;
            return v.has_value();
        };
        // Returns at once, so "--help" works without a channel or broker. A mistake before it on
        // the command line is still reported first.
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            return args;
        }
        if (arg == "--verbose") {
            args.verbose = true;
            continue;
        }
        // An option with a value needs both an entry here and a branch below. Without the entry it
        // is reported as unknown; without the branch its value would be taken and silently
        // ignored.
        static constexpr std::string_view kValued[] = {"--hub-dir",   "--broker",      "--broker-pubkey",
                                                       "--channel",   "--producer-config", "--schema-hash",
                                                       "--shm-secret", "--print",      "--count",
                                                       "--duration",  "--timeout-ms"};
        bool valued = false;
        for (std::string_view v : kValued) valued = valued || arg == v;
        if (!valued) {
            // A single "-" is too short to be an option and is reported as an unexpected argument.
            if (arg.size() > 1 && arg[0] == '-') return fail("unknown option '" + std::string(arg) + "'");
            return fail("unexpected argument '" + std::string(arg) + "'");
        }
        if (!take()) return fail(std::string(arg) + " needs a value");
        if (arg == "--hub-dir") {
            args.hub_dir = value;
        } else if (arg == "--broker") {
            args.broker = value;
        } else if (arg == "--broker-pubkey") {
            args.broker_pubkey = value;
        } else if (arg == "--channel") {
            args.channel = value;
        } else if (arg == "--producer-config") {
            args.producer_config = value;
        } else if (arg == "--schema-hash") {
            // The conversion serves only as a check here; what is kept is the hex text.
            if (!hash_from_hex(value)) return fail("--schema-hash needs 64 hexadecimal digits");
            args.schema_hash_hex = value;
        } else if (arg == "--shm-secret") {
            uint64_t secret = 0;
            if (!number(secret)) return fail("--shm-secret needs an unsigned number, not '" + value + "'");
            args.shm_secret = secret;
        } else if (arg == "--print") {
            if (!number(args.print)) return fail("--print needs an unsigned number, not '" + value + "'");
        } else if (arg == "--count") {
            if (!number(args.count)) return fail("--count needs an unsigned number, not '" + value + "'");
        } else if (arg == "--duration") {
            const auto s = to_seconds(value);
            if (!s) return fail("--duration needs a number of seconds >= 0, not '" + value + "'");
            args.duration_s = *s;
        } else if (arg == "--timeout-ms") {
            uint64_t ms = 0;
            // The upper limit is one hour in milliseconds, which also keeps the cast to int within
            // range. Zero is refused, so there is no way to ask for no wait.
            if (!number(ms) || ms == 0 || ms > 3600000)
                return fail("--timeout-ms needs a number from 1 to 3600000, not '" + value + "'");
            args.timeout_ms = static_cast<int>(ms);
        }
    }
    if (!args.hub_dir.empty() && !args.broker.empty()) return fail("give --hub-dir or --broker, not both");
    if (!args.broker_pubkey.empty() && args.broker.empty()) return fail("--broker-pubkey needs --broker");
    // An empty key means that none was given. Only the length is checked: Z85 writes 4 bytes as 5
    // characters, so a 32-byte key has 40.
    if (args.broker_pubkey.size() != 0 && args.broker_pubkey.size() != 40)
        return fail("--broker-pubkey needs a 40-character Z85 key");
    // A producer config can supply both the channel and the hub directory, so nothing is missing
    // when one is given. Without it both must be on the command line: "--channel x" alone ends
    // with "no broker given".
    if (args.producer_config.empty()) {
        if (args.channel.empty()) return fail("no channel given (--channel or --producer-config)");
        if (args.hub_dir.empty() && args.broker.empty())
            return fail("no broker given (--hub-dir, --broker or --producer-config)");
    }
    return args;
}

} // namespace quorvane::demo
