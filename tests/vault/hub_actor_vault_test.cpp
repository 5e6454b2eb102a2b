// Hub and actor vaults: round trips, payload and key checks, the published
// hub key, and key pairs that belong together.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cctype>
#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/test_helpers.hpp"
#include "utils/actor_vault.hpp"
#include "utils/hub_vault.hpp"
#include "utils/role_directory.hpp"
#include "utils/vault_file.hpp"
#include "vault_test_util.hpp"

namespace fs = std::filesystem;
namespace qt = quorvane::test;
namespace vd = quorvane::utils::detail;
using quorvane::utils::ActorVault;
using quorvane::utils::HubVault;
using quorvane::utils::RoleDirectory;

namespace {

// The public key that belongs to a Z85 secret key.
std::string public_of(const std::string &secret) {
    // Z85 writes a 32-byte key as 40 characters, and the 41st byte holds the terminator that
    // zmq_curve_public adds.
    char pub[41] = {};
    // A secret that cannot be decoded gives an empty string, which differs from any 40-character
    // public key, so the caller's comparison fails instead of this helper.
    if (zmq_curve_public(pub, secret.c_str()) != 0) return {};
    return pub;
}

// An empty string passes, so a caller that needs a certain length checks it separately, as the
// round trip does with 64.
bool is_lower_hex(const std::string &s) {
    for (const char c : s) {
        // The cast matters because std::isdigit is undefined for negative values, which a plain
        // char can hold. Uppercase A to F is refused.
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    }
    return true;
}

} // namespace

TEST(HubVault, CreateOpenRoundTripAndKeysBelongTogether) {
    qt::TempDir tmp;
    const auto created = HubVault::create(tmp.path(), "HUB-1", "hub pw");
    EXPECT_EQ(created.broker_curve_public_key().size(), 40u);
    EXPECT_EQ(created.broker_curve_secret_key().size(), 40u);
    EXPECT_EQ(created.admin_token().size(), 64u);
    EXPECT_TRUE(is_lower_hex(created.admin_token()));
    // The public key is derived again from the secret, so two keys of the right length that do not
    // form a pair still fail here.
    EXPECT_EQ(public_of(created.broker_curve_secret_key()), created.broker_curve_public_key());
    EXPECT_EQ(qt::file_mode(tmp / "hub.vault"), 0600u);
    // Creating a vault does not publish the key; that takes a separate call to publish_public_key.
    EXPECT_FALSE(fs::exists(tmp / "hub.pubkey"));

    const auto opened = HubVault::open(tmp.path(), "HUB-1", "hub pw");
    EXPECT_EQ(opened.broker_curve_public_key(), created.broker_curve_public_key());
    EXPECT_EQ(opened.broker_curve_secret_key(), created.broker_curve_secret_key());
    EXPECT_EQ(opened.admin_token(), created.admin_token());

    // The plaintext is compact JSON with sorted keys.
    const auto doc = nlohmann::json::parse(vd::vault_read(tmp / "hub.vault", "hub pw", "HUB-1"));
    // Comparing the whole document, not single fields, pins the exact set of names and values: an
    // added, renamed or missing field fails. The stored keys must also be the ones the accessors
    // return.
    EXPECT_EQ(doc.dump(), R"({"admin":{"token":")" + created.admin_token() + R"("},"broker":{"curve_public_key":")" +
                              created.broker_curve_public_key() + R"(","curve_secret_key":")" +
                              created.broker_curve_secret_key() + R"("}})");

    // The password is right and only the uid differs, so this shows that the uid takes part in
    // decryption. The message is the one for a wrong password; the three escaped bytes are a UTF-8
    // dash.
    qt::expect_runtime_error([&] { HubVault::open(tmp.path(), "HUB-2", "hub pw"); },
                             "vault: decryption failed \xe2\x80\x94 wrong password or corrupted file: " +
                                 (tmp / "hub.vault").string());
}

TEST(HubVault, PayloadChecks) {
    qt::TempDir tmp;
    // Sealing a handmade payload with the same password and uid that open uses gets it past
    // decryption, so the failure comes from the payload check. Here the whole "admin" object is
    // missing.
    vd::vault_write(tmp / "hub.vault", R"({"broker":{"curve_public_key":"p","curve_secret_key":"s"}})", "pw", "H");
    qt::expect_runtime_error_prefix([&] { HubVault::open(tmp.path(), "H", "pw"); },
                                    "HubVault: vault payload invalid: [json.exception.out_of_range.403] key 'admin' not found");
    // Wrong lengths are not checked for a hub.
    vd::vault_write(tmp / "hub.vault",
                    R"({"admin":{"token":"t"},"broker":{"curve_public_key":"p","curve_secret_key":"s"}})", "pw", "H");
    const auto short_keys = HubVault::open(tmp.path(), "H", "pw");
    EXPECT_EQ(short_keys.broker_curve_public_key(), "p");
}

// Authentic payloads the JSON reader refuses: the error gives the kind and
// position of the fault, never the decrypted text, and deep nesting is
// refused before anything recurses over it.
TEST(Vaults, PayloadParseErrorsNeverQuoteTheSecret) {
    qt::TempDir tmp;
    const std::string secret = "SECRETKEYMATERIAL";
    struct Case {
        const char *name;
        std::string payload;
        std::string text; // in the error after the prefix
    } cases[] = {
        {"cut off in a string", R"({"actor_uid":"U","secret_key":")" + secret, "invalid string"},
        {"cut off after a value", R"({"actor_uid":"U","secret_key":")" + secret + R"(",)", "unexpected end of input"},
        {"bad literal", R"({"secret_key":")" + secret + R"(","x":)" + secret, "invalid literal"},
        {"nesting past the bound", R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "nesting deeper than 64 levels"},
    };
    // Each payload is tried through both vault types. The first, for example, ends inside the
    // secret's own string, so the parser stops with the secret as the text it read last.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vd::vault_write(tmp / "a.vault", c.payload, "pw", "U");
        vd::vault_write(tmp / "hub.vault", c.payload, "pw", "U");
        // ActorVault takes the path of the file, while HubVault takes the folder and finds
        // hub.vault in it, hence the two file names above.
        const std::function<void()> opens[] = {[&] { ActorVault::open(tmp / "a.vault", "U", "pw"); },
                                               [&] { HubVault::open(tmp.path(), "U", "pw"); }};
        for (const auto &open : opens) {
            try {
                open();
                // ADD_FAILURE records the failure and lets the loop go on, so the remaining
                // payloads are still tried.
                ADD_FAILURE() << "opened";
            } catch (const std::runtime_error &e) {
                const std::string what = e.what();
                // Starting the text at "Vault:" lets one check match both the "ActorVault:" and
                // the "HubVault:" prefix.
                EXPECT_NE(what.find("Vault: vault payload invalid: [json.exception.parse_error.101]"), std::string::npos)
                    << what;
                EXPECT_NE(what.find(c.text), std::string::npos) << what;
                EXPECT_EQ(what.find(secret), std::string::npos) << what;
                // The JSON library's own parse errors quote the input after "last read", so these
                // words in the message would mean its text was passed on unfiltered.
                EXPECT_EQ(what.find("last read"), std::string::npos) << what;
            }
        }
    }
}

// A FIFO or device at the vault path is refused at once; a plain open of a
// FIFO would wait for a writer for good (so the opens run in a child).
TEST(Vaults, NonRegularFilesAreRefused) {
    qt::TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo.vault").c_str(), 0600), 0);
    // This one must be called hub.vault, because HubVault::open is given only the folder.
    ASSERT_EQ(::mkfifo((tmp / "hub.vault").c_str(), 0600), 0);
    const pid_t pid = qt::spawn_child([&] {
        // The child reports through its exit code: each case that opens, or fails with another
        // text, adds one, so 0 means all three were refused as expected.
        int failures = 0;
        const std::pair<std::function<void()>, std::string> cases[] = {
            {[&] { ActorVault::open(tmp / "fifo.vault", "U", "pw"); }, "vault: cannot open: " + (tmp / "fifo.vault").string()},
            {[&] { HubVault::open(tmp.path(), "U", "pw"); }, "vault: cannot open: " + (tmp / "hub.vault").string()},
            {[&] { ActorVault::open("/dev/zero", "U", "pw"); }, "vault: cannot open: /dev/zero"},
        };
        for (const auto &[op, text] : cases) {
            try {
                op();
                ++failures;
            } catch (const std::runtime_error &e) {
                if (std::string(e.what()) != text) ++failures;
            }
        }
        return failures;
    });
    // A child stuck in an open is killed at the limit. It then ended by a signal, not by an exit,
    // so the check on exited tells a hang from a wrong message.
    const auto result = qt::wait_child_for(pid, std::chrono::seconds(60));
    EXPECT_TRUE(result.exited) << "the child hung or died";
    EXPECT_EQ(result.exit_code, 0);
}

TEST(HubVault, PublishedKeyIsReadBackByRoles) {
    qt::TempDir tmp;
    const auto vault = HubVault::create(tmp.path(), "HUB-1", "pw");
    // With this mask a file created as 0644 would end up as 0600, so the mode check below passes
    // only if publishing sets the mode regardless of the mask.
    const mode_t old_mask = umask(077);
    vault.publish_public_key(tmp.path());
    // The mask belongs to the whole process, so it is put back before anything else creates files.
    umask(old_mask);
    // Exactly 40 bytes means the key stands alone, with no newline or terminator after it.
    EXPECT_EQ(fs::file_size(tmp / "hub.pubkey"), 40u);
    EXPECT_EQ(qt::file_mode(tmp / "hub.pubkey"), 0644u);
    EXPECT_EQ(qt::read_file(tmp / "hub.pubkey"), vault.broker_curve_public_key());
    EXPECT_EQ(RoleDirectory::hub_broker_pubkey(tmp.path()), vault.broker_curve_public_key());
    EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);

    // A link is refused and its target left alone.
    qt::TempDir other;
    qt::write_file(other / "elsewhere", "keep");
    fs::create_symlink(other / "elsewhere", other / "hub.pubkey");
    qt::expect_runtime_error([&] { vault.publish_public_key(other.path()); },
                             "HubVault: cannot write hub.pubkey: " + (other / "hub.pubkey").string());
    EXPECT_EQ(qt::read_file(other / "elsewhere"), "keep");
}

// A public key that cannot be written whole (file size limit) says why, and
// the key file in place stays as it was.
TEST(HubVault, PublishFailureNamesTheCause) {
    qt::TempDir tmp;
    qt::write_file(tmp / "hub.pubkey", "old");
    // The size limit and the signal setting apply to a whole process and a lowered hard limit
    // cannot normally be raised again, so they are confined to a child.
    const auto r = qt::run_in_child([&] {
        // By default SIGXFSZ kills a process that writes past its limit. Ignored, it lets the
        // write fail with EFBIG, whose text "File too large" ends the expected message.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
        try {
            // Exit codes tell the outcomes apart: 0 for the expected message, 2 when the limit
            // could not be set, 3 for another message and 4 when publishing raised no error.
            HubVault::publish_public_key(tmp.path(), std::string(40, 'k'));
        } catch (const std::runtime_error &e) {
            const std::string expected = "HubVault: write failed: " + (tmp / "hub.pubkey").string() + ": File too large";
            if (e.what() == expected) return 0;
            std::fprintf(stderr, "%s\n", e.what());
            return 3;
        }
        return 4;
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code << r.output;
    EXPECT_EQ(qt::read_file(tmp / "hub.pubkey"), "old");
    EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
}

TEST(HubVault, MovesCarryTheSecrets) {
    qt::TempDir tmp;
    auto a = HubVault::create(tmp.path(), "HUB-1", "pw");
    // The token is copied out first, since the vault it came from is emptied of its role by the
    // moves that follow.
    const std::string token = a.admin_token();
    HubVault b;
    EXPECT_EQ(b.admin_token(), "");
    // Move assignment is tested here and move construction below, each against the copied token.
    b = std::move(a);
    EXPECT_EQ(b.admin_token(), token);
    HubVault c(std::move(b));
    EXPECT_EQ(c.admin_token(), token);
}

TEST(ActorVault, CreateOpenRoundTripInNewFolders) {
    qt::TempDir tmp;
    // Neither "a" nor "b" exists yet, so create has to make both levels.
    const auto path = tmp / "a" / "b" / "actor.vault";
    const auto created = ActorVault::create(path, "PROD-X", "pw");
    EXPECT_EQ(created.actor_uid(), "PROD-X");
    EXPECT_EQ(public_of(created.secret_key()), created.public_key());
    EXPECT_EQ(qt::file_mode(path), 0600u);
    const auto opened = ActorVault::open(path, "PROD-X", "pw");
    EXPECT_EQ(opened.public_key(), created.public_key());
    EXPECT_EQ(opened.secret_key(), created.secret_key());
    EXPECT_EQ(opened.actor_uid(), "PROD-X");

    // The same uid and password must still give a new pair: keys are not derived from them.
    const auto second = ActorVault::create(tmp / "second.vault", "PROD-X", "pw");
    EXPECT_NE(second.public_key(), created.public_key());

    ActorVault moved;
    moved = ActorVault::open(path, "PROD-X", "pw");
    EXPECT_EQ(moved.secret_key(), created.secret_key());
}

TEST(ActorVault, BareFileNameGoesToTheCurrentFolder) {
    qt::TempDir tmp;
    const auto r = qt::run_in_child([&] {
        // The current folder is shared by the whole process, so only a child changes it. Exit code
        // 2 means the change failed, 3 that the vault landed elsewhere.
        if (chdir(tmp.path().c_str()) != 0) return 2;
        ActorVault::create("bare.vault", "U", "pw");
        return fs::exists(tmp / "bare.vault") ? 0 : 3;
    });
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.output;
}

TEST(ActorVault, PayloadAndKeyLengthChecks) {
    qt::TempDir tmp;
    const auto path = tmp / "bad.vault";
    const std::string key40(40, 'k');
    // The public key is one character short, 39 instead of 40, while the secret key has the right
    // length, so one bad key is enough for refusal.
    vd::vault_write(path, R"({"actor_uid":"U","public_key":")" + std::string(39, 'k') + R"(","secret_key":")" + key40 +
                              R"("})",
                    "pw", "U");
    qt::expect_runtime_error([&] { ActorVault::open(path, "U", "pw"); },
                             "ActorVault: vault contains invalid key lengths (expected 40-char Z85)");
    // With secret_key left out, the lookup fails with the library's missing-key error, 403, before
    // any length is compared.
    vd::vault_write(path, R"({"actor_uid":"U","public_key":")" + key40 + R"("})", "pw", "U");
    qt::expect_runtime_error_prefix([&] { ActorVault::open(path, "U", "pw"); },
                                    "ActorVault: vault payload invalid: [json.exception.out_of_range.403]");
    // An array is valid JSON but has no named fields. Only the common prefix is compared, so the
    // library's wording after it may vary.
    vd::vault_write(path, R"(["not an object"])", "pw", "U");
    qt::expect_runtime_error_prefix([&] { ActorVault::open(path, "U", "pw"); }, "ActorVault: vault payload invalid: ");

    // A regular file stands where a parent folder is needed, so making the folder must fail. The
    // system's reason follows the prefix and is not compared.
    qt::write_file(tmp / "file", "");
    qt::expect_runtime_error_prefix([&] { ActorVault::create(tmp / "file" / "x.vault", "U", "pw"); },
                                    "ActorVault: cannot create parent directory for '" +
                                        (tmp / "file" / "x.vault").string() + "': ");
}
