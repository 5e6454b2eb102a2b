/*
 * Turns the command line of a role program into a RoleArgs, obtains vault passwords and quotes
 * text for a shell. Parsing is one pass over argv that ends the process on --help or a usage
 * error, so a caller that gets a result back has a mode or a path to work with. Both password
 * functions let a value from the environment win over the terminal, and the one for new passwords
 * builds on the one for existing ones. No state is shared; results travel in return values.
 */
#include "role_cli.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvane::role_cli {

std::string shell_quoted(const std::string &text) {
    const auto plain = [](char c) {
        // strchr also finds the terminating zero of its list, so '\0' has to be ruled out first or
        // it would count as plain.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != '\0' && std::strchr("_-./:@%+=,", c) != nullptr);
    };
    // all_of is true for an empty range: without the first test an empty text would vanish from
    // the command instead of becoming ''.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}


using cli::SecretString;

namespace {

bool is_option(const char *arg) { return arg[0] == '-'; }

[[noreturn]] void usage_error(const char *program, const char *role_name, const std::string &message) {
    std::fputs(message.c_str(), stderr);
    detail::print_role_usage(program, role_name);
    exit_process(1);
}

} // namespace

void exit_process(int status) {
    // _Exit does not write out stdio buffers; a message still held there, as when stdout is a
    // pipe, would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

void detail::print_role_usage(const char *program, const char *role_name) {
    const std::string p = program;
    const std::string r = role_name;
    std::fputs(("Usage:\n"
                "  " + p + " --init [<" + r + "_dir>]            # Create role directory\n"
                "  " + p + " <" + r + "_dir>                     # Run from directory\n"
                "  " + p + " --config <path.json> [--validate | --keygen | --run]\n"
                "\n"
                "Options:\n"
                "  --init [dir]    Create role directory with config template; exit 0\n"
                "  --name <name>   Role name for --init (skips interactive prompt)\n"
                "  <role_dir>      Role directory containing <role>.json\n"
                "  --config <path> Path to role JSON config file\n"
                "  --validate      Validate config + script; exit 0 on success\n"
                "  --keygen        Generate NaCl keypair at auth.keyfile path; exit 0\n"
                "  --log-file <p>  Redirect log output to file instead of stderr\n"
                "  --run           Explicit run mode (default when no other mode given)\n"
                "  --help          Show this message\n")
                   .c_str(),
               stdout);
}

RoleArgs parse_role_args(int argc, char **argv, const char *role_name) {
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    RoleArgs args;
    // Values are taken with argv[++i], which steps over them so that the next pass does not read
    // them as arguments. An option that needs a value but comes last fails its has_next test and
    // ends as an unknown argument.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_next = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            detail::print_role_usage(program, role_name);
            exit_process(0);
        } else if (arg == "--init") {
            args.init = true;
            if (!has_next) break;
            // An option after --init is read on its own: no directory given.
            if (!is_option(argv[i + 1])) args.role_dir = argv[++i];
        } else if (arg == "--name" && has_next) {
            args.init_name = argv[++i];
        } else if (arg == "--config" && has_next) {
            args.config_path = argv[++i];
        } else if (arg == "--log-file" && has_next) {
            args.log_file = argv[++i];
        } else if (arg == "--keygen") {
            args.keygen = true;
        } else if (arg == "--validate") {
            args.validate = true;
        } else if (arg == "--run") {
            // run mode is the default
        } else if (is_option(arg.c_str())) {
            usage_error(program, role_name, "Unknown argument: " + arg + "\n");
        } else if (!args.role_dir.empty()) {
            // The directory after --init fills the same field, so "--init a b" ends here too.
            usage_error(program, role_name, "Error: multiple positional arguments not supported\n\n");
        } else {
            args.role_dir = arg;
        }
    }
    if (!args.init && args.config_path.empty() && args.role_dir.empty())
        usage_error(program, role_name, "Error: specify a role directory, --init, or --config <path>\n\n");
    return args;
}

namespace {
// One terminal entry; a failed read is reported and counts as empty.
SecretString read_entry(const char *role_name, const char *prompt) {
    SecretString entry;
    if (!cli::read_password_from_terminal(prompt, entry))
        std::fprintf(stderr, "%s: failed to read password from terminal\n", role_name);
    return entry;
}
} // namespace

std::optional<SecretString> get_role_password(const char *role_name, const char *prompt,
                                              std::optional<SecretString> from_env) {
    if (from_env) return from_env;
    // With piped input the function gives up instead of reading a password from the pipe.
    if (::isatty(STDIN_FILENO) != 1) {
        std::fprintf(stderr, "%s: vault password required; set QUORVANE_ACTOR_PASSWORD for non-interactive use\n",
                     role_name);
        return std::nullopt;
    }
    return read_entry(role_name, prompt);
}

std::optional<SecretString> get_new_role_password(const char *role_name, const char *prompt,
                                                  const char *confirm_prompt,
                                                  std::optional<SecretString> from_env) {
    // Fixed before from_env is moved from. A password from the environment is not confirmed, since
    // nobody typed it here.
    const bool asks = !from_env && ::isatty(STDIN_FILENO) == 1;
    std::optional<SecretString> first = get_role_password(role_name, prompt, std::move(from_env));
    if (!first || !asks) return first;
    const SecretString second = read_entry(role_name, confirm_prompt);
    // A failed second read arrives as an empty entry, so after a non-empty first one it counts as
    // a mismatch.
    if (!(*first == second)) {
        std::fprintf(stderr, "%s: passwords do not match\n", role_name);
        return std::nullopt;
    }
    return first;
}

} // namespace quorvane::role_cli
