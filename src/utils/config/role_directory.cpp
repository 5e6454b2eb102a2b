// Role directory layout and the hub directory facts a role reads. No logger:
// the producer program uses this before its modules start.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/role_directory.hpp"
#include "utils/bounded_json.hpp"
#include "utils/format_tools.hpp"
#include "utils/regular_file.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;

// Resolves links and dot segments as far as the path exists, so the directory need not be there
// yet. create and from_config_file both end here.
RoleDirectory RoleDirectory::open(const fs::path &dir) { return RoleDirectory(fs::weakly_canonical(dir)); }

RoleDirectory RoleDirectory::from_config_file(const fs::path &config_file) {
    return open(config_file.parent_path());
}

// Directories that already exist are no error, so a second call is harmless. When one cannot be
// made, those made before it stay.
RoleDirectory RoleDirectory::create(const fs::path &dir) {
    for (const fs::path &sub : {dir / "logs", dir / "run", dir / "vault", dir / "script" / "python"}) {
        std::error_code ec;
        fs::create_directories(sub, ec);
        if (ec) {
            throw std::runtime_error("RoleDirectory: cannot create directory '" + sub.string() +
                                     "': " + ec.message());
        }
    }
    // create_directories leaves the mode to the umask, so the vault is narrowed to its owner
    // afterwards, even if it existed before. A failure here only costs a warning.
    const fs::path vault = dir / "vault";
    if (::chmod(vault.c_str(), 0700) != 0)
        std::fprintf(stderr, "[role_dir] Warning: could not set 0700 on vault '%s'\n", vault.c_str());
    return open(dir);
}

// Follows links, so a link to a directory counts as one.
bool RoleDirectory::has_standard_layout() const {
    for (const fs::path &sub : {base_ / "logs", base_ / "run", base_ / "vault", base_ / "script" / "python"}) {
        if (!fs::is_directory(fs::status(sub))) return false;
    }
    return true;
}

// A relative value starts from the role directory, not the working directory: with base_
// /srv/role, "../hub" gives /srv/hub. An empty value gives nullopt. The result may name a
// directory that does not exist.
std::optional<fs::path> RoleDirectory::resolve_hub_dir(std::string_view hub_dir) const {
    if (hub_dir.empty()) return std::nullopt;
    const fs::path p(hub_dir);
    if (p.has_root_directory()) return fs::weakly_canonical(p);
    return fs::weakly_canonical(base_ / p);
}

// With base_ /srv/role, "." and "python" give /srv/role/script/python/__init__.py. Any type other
// than "python" gets the .lua ending. Whether the file exists is not checked.
fs::path RoleDirectory::script_entry(std::string_view script_path, std::string_view script_type) const {
    const fs::path p(script_path);
    const fs::path root = p.has_root_directory() ? p : fs::weakly_canonical(base_ / p);
    const std::string entry = std::string("__init__") + (script_type == "python" ? ".py" : ".lua");
    return root / "script" / fs::path(script_type) / entry;
}

// Every failure names the file and what is wrong with it: the role's user
// did not write this file and has to know where to look. A syntax error
// gives its line and column but never the text (a token may be in it).
std::optional<nlohmann::json> RoleDirectory::read_hub_json(const fs::path &hub_dir) {
    const fs::path path = hub_dir / "hub.json";
    const std::string where = "RoleDirectory: hub.json at '" + path.string() + "'";
    std::error_code ec;
    // Tested first so that a directory gets its own message; an error of the test itself is left
    // for the read below to report.
    if (fs::is_directory(path, ec)) throw std::runtime_error(where + " is a directory, not a file");
    std::error_code read_ec;
    const std::optional<std::string> text = platform::read_regular_file(path, &read_ec);
    if (!text) {
        // A link whose target is gone is not a file left out on purpose.
        if (read_ec == std::errc::no_such_file_or_directory) {
            // symlink_status looks at the link and not its target, which tells a dangling link
            // from a name that is not there. A missing hub_dir also gives nullopt.
            if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
            throw std::runtime_error(where + " is a link to a missing file");
        }
        const std::string why =
            read_ec == std::errc::invalid_argument ? std::string("not a regular file") : read_ec.message();
        throw std::runtime_error("RoleDirectory: cannot open hub.json at '" + path.string() + "': " + why);
    }
    try {
        return utils::parse_json_bounded(*text);
    } catch (const nlohmann::json::parse_error &e) {
        throw std::runtime_error(where + " is not valid JSON: " + parse_error_without_text(e));
    }
}

std::string RoleDirectory::hub_broker_endpoint(const fs::path &hub_dir) {
    const fs::path path = hub_dir / "hub.json";
    const std::string where = "RoleDirectory: hub.json at '" + path.string() + "'";
    const std::optional<nlohmann::json> doc = read_hub_json(hub_dir);
    // A missing file is an error here, though read_hub_json accepts it: there is no endpoint to
    // return.
    if (!doc) throw std::runtime_error("RoleDirectory: cannot open hub.json at '" + path.string() + "'");
    // A top-level array or number has no keys, so it takes end() and fails the same test as a
    // missing "hub".
    const auto hub = doc->is_object() ? doc->find("hub") : doc->end();
    if (hub == doc->end() || !hub->is_object())
        throw std::runtime_error(where + " has no \"hub\" object (it needs \"hub\": {\"broker_endpoint\": ...})");
    // Checking the type first keeps get from throwing nlohmann's type error, which would not name
    // the file.
    const auto endpoint = hub->find("broker_endpoint");
    if (endpoint == hub->end() || !endpoint->is_string())
        throw std::runtime_error(where + " has no \"broker_endpoint\" text in its \"hub\" object (the endpoint "
                                          "roles connect to, e.g. \"tcp://127.0.0.1:5570\")");
    return endpoint->get<std::string>();
}

// Returns the first line without its newline, or the whole text if it has none. Unlike hub.json, a
// file that cannot be read gives an empty string and no error.
std::string RoleDirectory::hub_broker_pubkey(const fs::path &hub_dir) {
    // Never waits on a FIFO or device put where the key should be.
    const std::optional<std::string> text = platform::read_regular_file(hub_dir / "hub.pubkey");
    if (!text) return {};
    return text->substr(0, text->find('\n'));
}

// Only prints a warning. Both paths are resolved first, so a link or ".." that leads into the role
// directory is noticed too.
void RoleDirectory::warn_if_keyfile_in_role_dir(const fs::path &role_dir, const std::string &keyfile) {
    if (keyfile.empty()) return;
    const fs::path k(keyfile);
    const fs::path key = fs::weakly_canonical(k.has_root_directory() ? k : role_dir / k);
    const fs::path dir = fs::weakly_canonical(role_dir);
    auto d = dir.begin();
    auto kp = key.begin();
    // Compares whole components, not characters: for /srv/role, the key /srv/role/vault/a.vault
    // matches to the end, while /srv/role-old/a.vault differs at "role-old".
    for (; d != dir.end() && kp != key.end(); ++d, ++kp) {
        if (*d != *kp) return;
    }
    if (d != dir.end()) return; // the key path ran out first
    std::fprintf(stderr,
                 "\n"
                 "  *** QUORVANE SECURITY WARNING ***\n"
                 "  auth.keyfile '%s'\n"
                 "  is located inside the role directory '%s'.\n"
                 "\n"
                 "  Scripts running in this process have full filesystem access\n"
                 "  as the process owner and can read this file.  A leaked vault\n"
                 "  file enables offline brute-force of the Argon2id password.\n"
                 "\n"
                 "  RECOMMENDED: move the vault file outside the role directory\n"
                 "  and update 'auth.keyfile' to its absolute path, e.g.:\n"
                 "    /etc/quorvane/vault/<uid>.vault   (system-managed service)\n"
                 "    ~/.quorvane/vault/<uid>.vault      (single-user deployment)\n"
                 "\n",
                 format_tools::printable(keyfile).c_str(), format_tools::printable(role_dir.string()).c_str());
}

} // namespace quorvane::utils
