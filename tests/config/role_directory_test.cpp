// RoleDirectory: layout creation and checks, path resolution, the hub
// directory facts and the key-file warning.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "config_test_util.hpp"
#include "support/test_helpers.hpp"
#include "utils/role_directory.hpp"

namespace fs = std::filesystem;
namespace qt = quorvane::test;
using quorvane::utils::RoleDirectory;

namespace {

// Checks RoleDirectory against real folders: a test builds a small tree in its own temporary
// directory, calls the class and compares paths, modes, exception texts or stderr output with
// exact expectations. The helper here makes the key-file warning testable by capturing stderr
// around that one call and returning what was printed. Where a message ends in a reason supplied
// by the system or the JSON parser, just its beginning is compared. The tests share no state, so
// their order does not matter.
std::string warning_of(const fs::path &role_dir, const std::string &keyfile) {
    testing::internal::CaptureStderr();
    RoleDirectory::warn_if_keyfile_in_role_dir(role_dir, keyfile);
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(RoleDirectory, CreateMakesTheLayoutAndIsRepeatable) {
    qt::TempDir tmp;
    const auto dir = tmp / "role";
    const auto rd = RoleDirectory::create(dir);
    // The temporary directory may itself be reached through a symlink, so the expected path is
    // resolved before it is compared with base().
    EXPECT_EQ(rd.base(), fs::weakly_canonical(dir));
    EXPECT_TRUE(rd.has_standard_layout());
    EXPECT_EQ(qt::file_mode(dir / "vault"), 0700u);
    for (const char *sub : {"logs", "run", "script/python"}) EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
    EXPECT_TRUE(fs::is_empty(dir / "script" / "python"));
    // A second create() on a finished tree must succeed and lead to the same base that open()
    // finds.
    const auto again = RoleDirectory::create(dir);
    EXPECT_EQ(again.base(), RoleDirectory::open(dir).base());
    // producer.json was never written: the base comes from the folder part of the path alone.
    EXPECT_EQ(RoleDirectory::from_config_file(dir / "producer.json").base(), rd.base());
}

TEST(RoleDirectory, CreateStopsAtTheFirstFolderItCannotMake) {
    qt::TempDir tmp;
    const auto dir = tmp / "role";
    fs::create_directories(dir);
    // A plain file already holds the name "logs", so no folder can be made there.
    qt::write_file(dir / "logs", "a file");
    try {
        RoleDirectory::create(dir);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The system's own reason follows the last colon and is left out.
        EXPECT_EQ(std::string(e.what()).rfind("RoleDirectory: cannot create directory '" + (dir / "logs").string() +
                                                  "': ",
                                              0),
                  0u)
            << e.what();
    }
    // "run" comes after "logs" in the order of creation, so its absence shows that create()
    // stopped at the failure.
    EXPECT_FALSE(fs::exists(dir / "run"));
}

TEST(RoleDirectory, LayoutCheckWantsEveryFolder) {
    qt::TempDir tmp;
    const auto dir = tmp / "r";
    RoleDirectory::create(dir);
    fs::remove(dir / "script" / "python");
    EXPECT_FALSE(RoleDirectory::open(dir).has_standard_layout());
    // Restores the nested folder so that the vault is the one remaining fault in the second check.
    fs::create_directory(dir / "script" / "python");
    fs::remove(dir / "vault");
    // An entry named "vault" exists again, but as a regular file; the check must ask for a
    // directory, not just for existence.
    qt::write_file(dir / "vault", "");
    EXPECT_FALSE(RoleDirectory::open(dir).has_standard_layout());
}

TEST(RoleDirectory, ResolveHubDirAndScriptEntry) {
    qt::TempDir tmp;
    const auto base = fs::canonical(tmp.path());
    fs::create_directories(base / "role");
    fs::create_directories(base / "hub");
    const auto rd = RoleDirectory::open(base / "role");
    EXPECT_FALSE(rd.resolve_hub_dir(""));
    // A relative setting is taken from the role directory and then normalised: role/../hub becomes
    // hub beside it.
    EXPECT_EQ(rd.resolve_hub_dir("../hub"), base / "hub");
    EXPECT_EQ(rd.resolve_hub_dir((base / "role" / ".." / "hub").string()), base / "hub");
    EXPECT_EQ(rd.script_entry("/abs/dir", "python"), fs::path("/abs/dir/script/python/__init__.py"));
    // Unlike resolve_hub_dir, script_entry keeps the ".." of an absolute path as written.
    EXPECT_EQ(rd.script_entry("/abs/../dir", "lua"), fs::path("/abs/../dir/script/lua/__init__.lua"));
    // The script type is compared with its case: "Python" stays as the folder name but gets the
    // .lua entry file, while "python" above gets __init__.py. The "." disappears from the result.
    EXPECT_EQ(rd.script_entry(".", "Python"), base / "role" / "script" / "Python" / "__init__.lua");
}

TEST(RoleDirectory, HubPubkeyIsTheFirstLineAsRead) {
    qt::TempDir tmp;
    EXPECT_EQ(RoleDirectory::hub_broker_pubkey(tmp.path()), "");
    const std::string key(40, 'K');
    qt::write_file(tmp / "hub.pubkey", key);
    EXPECT_EQ(RoleDirectory::hub_broker_pubkey(tmp.path()), key);
    qt::write_file(tmp / "hub.pubkey", key + "\r\nsecond line\n");
    // The line ends at the newline, so the carriage return stays: 41 characters come back for a
    // 40-character key.
    EXPECT_EQ(RoleDirectory::hub_broker_pubkey(tmp.path()), key + "\r");
    // A FIFO where the key should be is no key, never waited on for a writer.
    std::filesystem::remove(tmp / "hub.pubkey");
    ASSERT_EQ(::mkfifo((tmp / "hub.pubkey").c_str(), 0600), 0);
    EXPECT_EQ(RoleDirectory::hub_broker_pubkey(tmp.path()), "");
}

TEST(RoleDirectory, HubBrokerEndpointReadsHubSection) {
    qt::TempDir tmp;
    // EXPECT_THROW looks at the type only, so the inner handler compares the text and throws the
    // exception on for the outer check.
    EXPECT_THROW(
        {
            try {
                RoleDirectory::hub_broker_endpoint(tmp.path());
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(std::string(e.what()),
                          "RoleDirectory: cannot open hub.json at '" + (tmp / "hub.json").string() + "'");
                throw;
            }
        },
        std::runtime_error);
    qt::write_file(tmp / "hub.json", R"({"hub": {"broker_endpoint": "tcp://127.0.0.1:5570"}})");
    EXPECT_EQ(RoleDirectory::hub_broker_endpoint(tmp.path()), "tcp://127.0.0.1:5570");
}

// Each fault names the file and what is wrong with it.
TEST(RoleDirectory, HubBrokerEndpointFaultsNameTheFile) {
    qt::TempDir tmp;
    const std::string where = "RoleDirectory: hub.json at '" + (tmp / "hub.json").string() + "'";
    // Each pair holds the file's text and the start of the expected message. An endpoint at the
    // top level and an array both count as having no "hub" object, though both are valid JSON.
    const std::pair<const char *, std::string> cases[] = {
        {R"({"hub": {"name": "x"}})", where + " has no \"broker_endpoint\" text in its \"hub\" object"},
        {R"({"hub": {"broker_endpoint": 5}})", where + " has no \"broker_endpoint\" text in its \"hub\" object"},
        {R"({"broker_endpoint": "tcp://127.0.0.1:1"})", where + " has no \"hub\" object"},
        {R"([1])", where + " has no \"hub\" object"},
        {"{ not json", where + " is not valid JSON: "},
    };
    for (const auto &[text, expected] : cases) {
        qt::write_file(tmp / "hub.json", text);
        try {
            RoleDirectory::hub_broker_endpoint(tmp.path());
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
    }
    fs::remove(tmp / "hub.json");
    // On Linux a directory can be opened for reading and fails only at the read, so a successful
    // open does not prove that there is a file.
    fs::create_directory(tmp / "hub.json");
    try {
        RoleDirectory::hub_broker_endpoint(tmp.path());
        ADD_FAILURE() << "no error for a directory";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), where + " is a directory, not a file");
    }
}

TEST(RoleDirectory, KeyfileWarningBlockByteForByte) {
    qt::TempDir tmp;
    const auto role = tmp / "role";
    fs::create_directories(role / "vault");
    fs::create_directories(tmp / "keys");
    const std::string expected =
        "\n"
        "  *** QUORVANE SECURITY WARNING ***\n"
        "  auth.keyfile 'vault/x.vault'\n"
        "  is located inside the role directory '" +
        role.string() +
        "'.\n"
        "\n"
        "  Scripts running in this process have full filesystem access\n"
        "  as the process owner and can read this file.  A leaked vault\n"
        "  file enables offline brute-force of the Argon2id password.\n"
        "\n"
        "  RECOMMENDED: move the vault file outside the role directory\n"
        "  and update 'auth.keyfile' to its absolute path, e.g.:\n"
        "    /etc/quorvane/vault/<uid>.vault   (system-managed service)\n"
        "    ~/.quorvane/vault/<uid>.vault      (single-user deployment)\n"
        "\n";
    // x.vault does not exist; the warning depends on where the path leads, not on a file being
    // there. The text repeats the setting as configured, not resolved.
    EXPECT_EQ(warning_of(role, "vault/x.vault"), expected);
    EXPECT_EQ(warning_of(role, "../keys/x.vault"), "");
    EXPECT_EQ(warning_of(role, ""), "");
    // Through the alias the key path does not begin with the role directory's text, so a plain
    // prefix comparison would miss it; the symlink has to be resolved first.
    fs::create_directory_symlink(role, tmp / "alias");
    EXPECT_NE(warning_of(role, (tmp / "alias" / "vault" / "y.vault").string()), "");
    EXPECT_NE(warning_of(role, role.string()), ""); // the folder itself counts as inside
}
