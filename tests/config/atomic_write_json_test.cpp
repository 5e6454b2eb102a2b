// Atomic JSON replacement: every failure leaves the target as it was and no
// temporary behind, with one ERROR line (and WARN lines only for transient
// rename errors).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "config_test_util.hpp"
#include "rename_injection.hpp"
#include "support/test_helpers.hpp"
#include "utils/json_config.hpp"

namespace fs = std::filesystem;
namespace qt = quorvane::test;
using nlohmann::json;
using quorvane::utils::JsonConfig;

// Calls JsonConfig::atomic_write_json on real files in a temporary folder and looks at what is
// left on disk. The bodies run in a child process through in_config_child, so a changed working
// folder, an ignored signal, a file size limit or injected rename errors end with that child. The
// failure cases follow one pattern: prepare a target, provoke a single kind of error, then compare
// the error code, the log text, the target and the number of temporaries left behind.
TEST(AtomicWriteJson, MissingFoldersAreMadeAndTheFileIsOwnerOnly) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const auto target = tmp / "n1" / "n2" / "x.json";
        // Starts out as an error, so the comparison with 0 shows that a successful call resets the
        // code and does not just leave it alone.
        std::error_code ec = qt::errno_error(EINVAL);
        JsonConfig::atomic_write_json(target, json{{"a", 1}}, &ec);
        EXPECT_EQ(ec, std::error_code(0, std::system_category()));
        EXPECT_EQ(qt::read_file(target), "{\n    \"a\": 1\n}");
        EXPECT_EQ(qt::file_mode(target), 0600u);
        EXPECT_EQ(qt::temporaries_in(target.parent_path()), 0);
    });
}

TEST(AtomicWriteJson, TextIsDumpWithIndentFourAndNoFinalNewline) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const json doc = {{"b", {1, 2}}, {"a", "\xc2\xb5s"}, {"c", {{"d", nullptr}}}};
        JsonConfig::atomic_write_json(tmp / "t.json", doc);
        EXPECT_EQ(qt::read_file(tmp / "t.json"),
                  "{\n    \"a\": \"\xc2\xb5s\",\n    \"b\": [\n        1,\n        2\n    ],\n"
                  "    \"c\": {\n        \"d\": null\n    }\n}");
        // An empty object has no line breaks, even with an indent of four.
        JsonConfig::atomic_write_json(tmp / "e.json", json::object());
        EXPECT_EQ(qt::read_file(tmp / "e.json"), "{}");
    });
}

TEST(AtomicWriteJson, ExistingModeIsKept) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const auto target = tmp / "m.json";
        qt::write_file(target, "{}");
        // Must differ from the 0600 that a new file gets, or a lost mode would go unnoticed.
        fs::permissions(target, fs::perms(0644));
        std::error_code ec;
        JsonConfig::atomic_write_json(target, json{{"k", "v"}}, &ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(qt::file_mode(target), 0644u);
    });
}

TEST(AtomicWriteJson, SymbolicLinkIsRefused) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        qt::write_file(tmp / "real.json", "orig");
        fs::create_symlink(tmp / "real.json", tmp / "link.json");
        std::error_code ec;
        JsonConfig::atomic_write_json(tmp / "link.json", json{{"a", 1}}, &ec);
        // Equality of error codes compares the category too, so this fixes generic_category along
        // with EPERM.
        EXPECT_EQ(ec, qt::errno_error(EPERM));
        EXPECT_TRUE(log.has("atomic_write_json: target '" + (tmp / "link.json").string() +
                            "' is a symbolic link, refusing to write"));
        // A rename onto this path would replace the link by a plain file, and a write through it
        // would change real.json; this check and the next rule out both.
        EXPECT_TRUE(fs::is_symlink(tmp / "link.json"));
        EXPECT_EQ(qt::read_file(tmp / "real.json"), "orig");
        EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
    });
}

TEST(AtomicWriteJson, BareFileNameGoesToTheCurrentFolder) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        // A bare name has an empty parent path, so the temporary and the target must both land in
        // the working folder. The change of folder affects the child alone.
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        std::error_code ec;
        JsonConfig::atomic_write_json("bare.json", json{{"x", true}}, &ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(qt::read_file(tmp / "bare.json"), "{\n    \"x\": true\n}");
        EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
    });
}

TEST(AtomicWriteJson, InvalidUtf8IsAnExceptionAndChangesNothing) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        qt::write_file(tmp / "u.json", "old");
        std::error_code ec;
        // The JSON value accepts the byte 0xff when it is built; dump() is what throws on text
        // that is not UTF-8. The exception reaches the caller as EIO.
        JsonConfig::atomic_write_json(tmp / "u.json", json{{"s", "bad \xff byte"}}, &ec);
        EXPECT_EQ(ec, qt::errno_error(EIO));
        EXPECT_TRUE(log.has("atomic_write_json: exception: "));
        EXPECT_EQ(qt::read_file(tmp / "u.json"), "old");
        EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
    });
}

TEST(AtomicWriteJson, FiveTransientRenameFailuresThenError) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        qt::write_file(tmp / "busy.json", "old");
        // As many failures as there are attempts, so the last one fails too: five WARN lines, then
        // one ERROR line.
        qt::injected_rename_ebusy() = 5;
        std::error_code ec;
        const auto start = std::chrono::steady_clock::now();
        JsonConfig::atomic_write_json(tmp / "busy.json", json{{"a", 1}}, &ec);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(ec, qt::errno_error(EBUSY));
        // Five failed attempts in at least 500 ms: on average a pause of 100 ms or more for each.
        EXPECT_GE(ms, 500);
        EXPECT_LT(ms, 5000);
        EXPECT_EQ(log.count("atomic_write_json: rename encountered transient error"), 5u);
        EXPECT_EQ(log.count("atomic_write_json: rename failed for '" + (tmp / "busy.json").string() +
                            "' after retries. Error: "),
                  1u);
        EXPECT_EQ(qt::read_file(tmp / "busy.json"), "old");
        EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);

        qt::injected_rename_ebusy() = 2; // recovered within the attempts
        // The first two attempts fail and the third succeeds. ec still holds EBUSY from the call
        // before, so this also shows that it is cleared.
        JsonConfig::atomic_write_json(tmp / "busy.json", json{{"a", 2}}, &ec);
        EXPECT_FALSE(ec);
        EXPECT_EQ(qt::read_file(tmp / "busy.json"), "{\n    \"a\": 2\n}");
    });
}

TEST(AtomicWriteJson, RenameOntoAFolderFailsAtOnce) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        fs::create_directory(tmp / "dir.json");
        std::error_code ec;
        JsonConfig::atomic_write_json(tmp / "dir.json", json{{"a", 1}}, &ec);
        // A file cannot be renamed over a folder, and waiting does not change that, so EISDIR is
        // not treated as transient.
        EXPECT_EQ(ec, qt::errno_error(EISDIR));
        // The final message says "after retries" even when there were none, as the zero count of
        // "retrying..." shows.
        EXPECT_EQ(log.count("after retries"), 1u);
        EXPECT_EQ(log.count("retrying..."), 0u);
        EXPECT_TRUE(fs::is_directory(tmp / "dir.json"));
        EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
    });
}

TEST(AtomicWriteJson, FailedWriteLeavesTargetAndNoTemporary) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        qt::write_file(tmp / "big.json", "old");
        // The default action of SIGXFSZ kills the process at the size limit; with the signal
        // ignored, the write fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is 65536 bytes and the document holds 204800 bytes of padding, so the write
        // cannot be completed. The old content is written before the limit applies.
        const rlimit lim{64 * 1024, 64 * 1024};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        std::error_code ec;
        JsonConfig::atomic_write_json(tmp / "big.json", json{{"pad", std::string(200 * 1024, 'p')}}, &ec);
        EXPECT_EQ(ec, qt::errno_error(EFBIG));
        EXPECT_TRUE(log.has("atomic_write_json: write failed for '"));
        EXPECT_EQ(qt::read_file(tmp / "big.json"), "old");
        EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
    });
}
