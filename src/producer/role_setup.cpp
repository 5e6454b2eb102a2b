/*
 * Carries out the two set-up modes of the producer program: creating a role directory and creating
 * a key vault. Init settles the name, derives the uid from it, builds the whole config text in
 * memory and only then writes producer.json and the script, so a bad name or a missing random
 * source leaves no config behind. Files are created exclusively, which keeps existing ones intact
 * even when two inits race. Keygen works from a loaded config and passes its uid and a password to
 * the vault. Helpers print their own error line and return an empty or false result, which the
 * modes turn into exit status 1.
 */
#include "role_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "producer_uid.hpp"
#include "utils/actor_vault.hpp"
#include "utils/config_reader.hpp"
#include "utils/role_directory.hpp"

namespace quorvane::producer {

namespace fs = std::filesystem;

namespace {

constexpr const char *kRoleName = "producer";

// Exists is kept apart from Failed because the callers differ: for producer.json it is an error,
// for the script it means the user's file stays.
enum class WriteResult { Written, Exists, Failed };

// Creates `path` and writes `text`; never replaces or follows anything that
// is already there (a second init racing this one included). A file that
// could not be written whole is removed again.
WriteResult write_new_file(const fs::path &path, const std::string &text, mode_t mode) {
    // O_EXCL makes the test for an existing file and the creation one step, so no other process
    // can slip in between. The umask can still narrow the mode: 0644 under umask 077 gives 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno == EEXIST ? WriteResult::Exists : WriteResult::Failed;
    const char *p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    // write may take only part of the text: if 10 of 25 bytes go out, p moves on by 10 and 15 are
    // left for the next pass. An interrupted call is repeated; a result of 0 counts as failure, so
    // the loop cannot spin without progress.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result decides too.
    if (::close(fd) != 0) ok = false;
    // A partial producer.json left here would make the next init refuse the directory.
    if (!ok) {
        ::unlink(path.c_str());
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

// A random secret for the channel's shared memory: non-zero (zero means no
// secret) and below 2^63, so readers that take it as a signed number agree.
uint64_t new_shm_secret() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The exception passes through init_config_text, which catches JSON type errors
    // only, and is printed by run_init_mode.
    if (sodium_init() < 0) throw std::runtime_error("cannot initialise the random number source");
    uint64_t secret = 0;
    while (secret == 0) {
        randombytes_buf(&secret, sizeof secret);
        // Clears bit 63. A draw with only that bit set turns into 0 here, and the loop draws
        // again.
        secret &= ~(uint64_t{1} << 63);
    }
    return secret;
}

// Anything at all at `path`, a dangling link included; throws
// std::filesystem::filesystem_error when the path cannot be examined.
bool anything_at(const fs::path &path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// Shared by the early check in run_init_mode and by write_init_config, which meets the file when
// it appeared after that check.
void print_already_exists(const fs::path &path) {
    std::fprintf(stderr,
                 "Error: producer.json already exists at '%s'. Remove it first or choose a different directory.\n",
                 path.c_str());
}

void ask_role_name(std::string &name) {
    std::fputs("Producer name (human-readable, e.g. 'TempSensor'): ", stdout);
    std::fflush(stdout);
    char *line = nullptr;
    std::size_t cap = 0;
    // On end of input or an error n is -1 and the name stays as it was. The last line of the input
    // may lack its newline, hence the test before pop_back.
    const ssize_t n = ::getline(&line, &cap, stdin);
    if (n > 0) {
        name.assign(line, static_cast<std::size_t>(n));
        if (name.back() == '\n') name.pop_back();
    }
    // getline may have allocated the buffer even when it failed; free accepts the null pointer
    // otherwise.
    std::free(line);
}

} // namespace

// The keys come out in alphabetical order, not in the order written here, because nlohmann::json
// keeps its objects sorted. The empty keyfile has to be filled in before --keygen, which refuses
// it. The single slot field "value" is the one the script template assigns, so the two templates
// have to change together.
std::string producer_json_template_text(const std::string &uid, const std::string &name, uint64_t shm_secret) {
    const nlohmann::json doc = {
        {"hub_dir", "<replace with hub directory path, e.g. /var/quorvane/my_hub>"},
        {"producer", {{"uid", uid}, {"name", name}, {"log_level", "info"}, {"auth", {{"keyfile", ""}}}}},
        {"channel", "lab.my.channel"},
        {"target_period_ms", 100},
        {"shm", {{"enabled", true}, {"secret", shm_secret}, {"slot_count", 8}}},
        {"slot_schema", {{"fields", nlohmann::json::array({{{"name", "value"}, {"type", "float32"}}})}}},
        {"flexzone_schema", nullptr},
        {"script", {{"path", "."}, {"type", "python"}}},
        {"validation", {{"update_checksum", true}, {"stop_on_script_error", false}}},
    };
    return doc.dump(2) + "\n"; // throws json::type_error for a name that is not UTF-8
}

// The name ends up in the first line of the module's docstring. The rest is a raw string with its
// own delimiter, so the Python quotes and backslashes need no escaping.
std::string script_template_text(const std::string &name) {
    return "\"\"\"Producer: " + name + R"TEMPLATE(

Script callbacks for the quorvane-producer host.
Edit this file to implement your data-production logic.

Directory layout:
  script/python/         <- this Python package
    __init__.py          <- entry point (this file)

Import siblings with relative imports:
  from . import helpers  <- loads ./helpers.py
"""
import quorvane_producer as prod


def on_init(api: prod.ProducerAPI) -> None:
    """Called once before the production loop starts."""
    api.log('info', f"on_init: uid={api.uid()}")


def on_produce(out_slot, flexzone, messages, api: prod.ProducerAPI) -> bool:
    """
    Called on each production interval.

    out_slot: ctypes/numpy writable view of the output SHM slot, or None
              when no slot was free this cycle (readers are behind).
    flexzone: persistent ctypes struct for the output flexzone, or None.
    messages: list of (sender: str, data: bytes) from ZMQ consumers, and
              dicts for events, e.g. {'event': 'consumer_joined', ...}.
    api:      ProducerAPI — log, broadcast, stop, etc.

    Return True or None to commit the slot and publish it.
    Return False to discard without publishing.
    """
    for msg in messages:
        if isinstance(msg, dict):
            api.log('debug', f"event: {msg}")
            continue
        sender, data = msg
        api.log('debug', f"msg from {sender}: {data!r}")

    if out_slot is None:
        return False  # nothing to fill this cycle

    # TODO: replace with real data production
    out_slot.value = 0.0
    return True


def on_stop(api: prod.ProducerAPI) -> None:
    """Called once after the production loop exits."""
    api.log('info', f"on_stop: uid={api.uid()}")
)TEMPLATE";
}

namespace {

// The name goes into producer.json as "producer"."name": refused, with the
// reader's own line, when the reader would refuse the file for it.
bool name_readable(const std::string &name) {
    // Wraps the name in an object shaped like the "producer" section, so that the config reader
    // applies its own text rules and the kMaxIdentityBytes limit. The value read is dropped; only
    // whether the reader throws matters.
    const nlohmann::json producer = {{"name", name}};
    try {
        (void)utils::ConfigReader(producer, kConfigContext, "producer").plain_text("name", {}, kMaxIdentityBytes);
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Config error: %s\n", e.what());
        return false;
    }
}

// --name, or on a terminal the answer to a prompt; nullopt after its error line.
std::optional<std::string> init_role_name(const std::string &given) {
    // An empty --name counts as none given and leads to the prompt. The check after it is needed
    // for a typed answer, which run_init_mode has not seen; a name from the command line is merely
    // checked twice.
    std::string name = given;
    if (name.empty()) {
        if (::isatty(STDIN_FILENO) != 1) {
            std::fputs("Error: --name is required in non-interactive mode\n", stderr);
            return std::nullopt;
        }
        ask_role_name(name);
    }
    if (!name_readable(name)) return std::nullopt;
    return name;
}

// producer.json's text with a new secret; nullopt after its error line.
std::optional<std::string> init_config_text(const std::string &uid, const std::string &name) {
    // The secret is drawn anew on each call and is not returned separately: it exists only inside
    // the text. Errors other than a JSON type error go on to the caller.
    try {
        return producer_json_template_text(uid, name, new_shm_secret());
    } catch (const nlohmann::json::type_error &) {
        std::fputs("Error: the role name is not valid UTF-8 text\n", stderr);
        return std::nullopt;
    }
}

// A file (or a link, never followed) there is the user's script; a
// directory would leave a role that cannot run.
bool script_path_usable(const fs::path &script_path) {
    // symlink_status looks at the link itself, so a link counts as present whatever it points to,
    // even nothing.
    const fs::file_type type = fs::symlink_status(script_path).type();
    if (type == fs::file_type::not_found || type == fs::file_type::regular || type == fs::file_type::symlink)
        return true;
    std::fprintf(stderr, "Error: cannot write '%s'\n", script_path.c_str());
    return false;
}

bool write_init_config(const fs::path &config_path, const std::string &text) {
    // Owner only: the file holds the channel's shared-memory secret.
    switch (write_new_file(config_path, text, 0600)) {
    case WriteResult::Written: return true;
    // Reached when another process created the file after run_init_mode had looked; that file is
    // left alone.
    case WriteResult::Exists: print_already_exists(config_path); return false;
    case WriteResult::Failed: break;
    }
    std::fprintf(stderr, "Error: cannot write '%s'\n", config_path.c_str());
    return false;
}

// Whether a script already in place was kept; nullopt after an error line.
std::optional<bool> write_init_script(const fs::path &script_path, const std::string &name) {
    // A script already in place is the user's work: it is never replaced.
    if (anything_at(script_path)) return true;
    switch (write_new_file(script_path, script_template_text(name), 0644)) {
    case WriteResult::Written: return false;
    // The script appeared between the check above and the creation: it is kept, just as if it had
    // been there from the start.
    case WriteResult::Exists: return true;
    case WriteResult::Failed: break;
    }
    std::fprintf(stderr, "Error: cannot write '%s'\n", script_path.c_str());
    return std::nullopt;
}

// The user's home folder for an example path; a placeholder without one.
std::string home_text() {
    const char *home = std::getenv("HOME");
    // Only an absolute HOME makes a usable example path; an unset, empty or relative one gives the
    // placeholder.
    if (home == nullptr || home[0] != '/') return "<your home folder>";
    return home;
}

void print_init_summary(const fs::path &base, const fs::path &config_path, const fs::path &script_path,
                        const std::string &uid, const std::string &name, bool script_kept) {
    const std::string b = base.string();
    const std::string c = config_path.string();
    // The arguments follow the order of the %s marks, so a changed line of text means checking
    // both. Paths inside commands go through shell_quoted because they are meant to be pasted; the
    // others are printed as they are. The strings returned by home_text and shell_quoted are
    // temporaries that live until printf has returned, which keeps their c_str pointers valid.
    std::printf("\nProducer directory initialised: %s\n"
                "  prod_uid  : %s\n"
                "  prod_name : %s\n"
                "  producer.json : %s\n"
                "  script    : %s%s\n\n"
                "Next steps:\n"
                "  1. Edit producer.json — set 'hub_dir' to your hub directory path\n"
                "  2. Edit producer.json — set 'channel'\n"
                "  3. (Optional) Set 'producer.auth.keyfile' to a path outside this directory, e.g.\n"
                "       %s/.quorvane/vault/%s.vault\n"
                "     (the script can read this directory: a key file inside it draws a security\n"
                "     warning at every start), then generate keypair:\n"
                "       quorvane-producer --config %s --keygen\n"
                "  4. Edit script/python/__init__.py — implement on_produce\n"
                "  5. Run: quorvane-producer %s\n",
                b.c_str(), uid.c_str(), name.c_str(), c.c_str(), script_path.c_str(),
                script_kept ? " (existing file kept)" : "", home_text().c_str(), uid.c_str(), role_cli::shell_quoted(c).c_str(),
                role_cli::shell_quoted(b).c_str());
    std::printf("\nThe channel's shared-memory secret is 'shm.secret' in %s (readable by you only).\n"
                "A consumer attaches to the channel's shared memory only with this secret.\n",
                c.c_str());
}

} // namespace

// Returns the exit status: 0 once both files are in place, an already existing script included,
// else 1 after an error line. The steps run from those that cannot leave a file behind to those
// that write one.
int run_init_mode(const role_cli::RoleArgs &args) {
    // Nothing is made for a name given that the file could not hold.
    if (!args.init_name.empty() && !name_readable(args.init_name)) return 1;
    try {
        // Without a directory after --init the role is made in the working directory.
        const fs::path base = args.role_dir.empty() ? fs::current_path() : fs::path(args.role_dir);
        try {
            utils::RoleDirectory::create(base);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "Error: %s\n", e.what());
            return 1;
        }
        const fs::path config_path = base / "producer.json";
        // Looks early so that the user is not asked for a name in vain. It does not replace the
        // exclusive creation in write_init_config, which covers a file that appears later.
        if (anything_at(config_path)) {
            print_already_exists(config_path);
            return 1;
        }
        const std::optional<std::string> name = init_role_name(args.init_name);
        if (!name) return 1;
        // The tag comes from the first usable characters of the name: "TempSensor" gives
        // PROD-TEMPSENS- and "Lab 2 probe" gives PROD-LAB-2-PR-, each followed by 8 random
        // hexadecimal digits.
        const std::string uid = uid::generate_producer_uid(*name);
        const std::optional<std::string> config_text = init_config_text(uid, *name);
        if (!config_text) return 1;
        const fs::path script_path = base / "script" / "python" / "__init__.py";
        // The order matters: the script path is examined before producer.json is written. With a
        // directory in the script's place init stops while no config exists, so it can be run
        // again once that is cleared.
        if (!script_path_usable(script_path) || !write_init_config(config_path, *config_text)) return 1;
        const std::optional<bool> script_kept = write_init_script(script_path, *name);
        if (!script_kept) return 1;
        print_init_summary(base, config_path, script_path, uid, *name, *script_kept);
        return 0;
    } catch (const std::exception &e) {
        // The working directory or a path could not be examined.
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
}

// Both config checks come before the password prompt, so nobody types a password for a vault that
// cannot be made. The environment's password is moved on and must not be used here afterwards.
int run_keygen_mode(const ProducerConfig &config, std::optional<SecretString> env_password) {
    const std::string &keyfile = config.auth.keyfile;
    if (keyfile.empty()) {
        std::fputs("Error: --keygen requires 'producer.auth.keyfile' in config\n", stderr);
        return 1;
    }
    if (config.uid_generated) {
        std::fputs("Error: --keygen requires 'producer.uid' in config (a vault opens only with the uid it was "
                   "made for)\n",
                   stderr);
        return 1;
    }
    const std::optional<SecretString> password =
        role_cli::get_new_role_password(kRoleName, "Producer vault password (empty = no encryption): ",
                                        "Confirm password: ", std::move(env_password));
    // The reason, no terminal or two different entries, has already been printed.
    if (!password) return 1;
    // An empty password is allowed, as the prompt says, and only draws a warning; it differs from
    // no password at all, which ended the function above.
    if (password->empty()) {
        std::fprintf(stderr,
                     "Warning: the vault password is empty; the secret key in '%s' is protected only by the "
                     "file's permissions.\n",
                     keyfile.c_str());
    }
    try {
        // The vault is tied to config.uid. Only its public key is printed; a failure arrives as an
        // exception and gives status 1.
        const utils::ActorVault vault = utils::ActorVault::create(keyfile, config.uid, password->str());
        std::printf("Producer vault written to: %s\n"
                    "  producer_uid : %s\n"
                    "  public_key   : %s\n",
                    keyfile.c_str(), config.uid.c_str(), vault.public_key().c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace quorvane::producer
