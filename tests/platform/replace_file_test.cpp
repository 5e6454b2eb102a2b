// The one atomic file replacement behind JSON configurations, vault files and
// the published hub key: every caller gets the strictest handling.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"
#include "utils/platform/replace_file.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::platform::replace_file;
using quorvane::platform::ReplaceStep;
using quorvane::test::TempDir;

TEST(ReplaceFile, WritesTheBytesWithTheModeWhateverTheUmask) {
    TempDir dir;
    struct Case {
        const char *name;
        bool existed;
        mode_t mode;
    };
    const Case cases[] = {{"new_private", false, 0600}, {"new_public", false, 0644}, {"over_old", true, 0640}};
    // With this mask a plain create would turn 0644 and 0640 into 0600, so the expected modes
    // appear only if they are set explicitly. The mask belongs to the whole process; the loop uses
    // only non-fatal checks, so the restore after it is still reached.
    const mode_t old_mask = ::umask(077);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        // The old 5000 bytes are longer than the 9 new ones, so a write in place without
        // truncation would leave a visible tail.
        if (c.existed) quorvane::test::write_file(path, std::string(5000, 'o'));
        const auto result = replace_file(path, "new bytes", c.mode);
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(quorvane::test::read_file(path), "new bytes");
        EXPECT_EQ(quorvane::test::file_mode(path), static_cast<unsigned>(c.mode));
    }
    ::umask(old_mask);
    EXPECT_EQ(quorvane::test::temporaries_in(dir.path()), 0);
}

TEST(ReplaceFile, RefusesALinkAndLeavesNothingOnFailure) {
    TempDir dir;
    quorvane::test::write_file(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / "link");
    const auto linked = replace_file(dir / "link", "new", 0644);
    EXPECT_EQ(linked.failed, ReplaceStep::SymbolicLink);
    EXPECT_EQ(linked.error, EPERM);
    // A refused link counts as not started, unlike the failed rename further down.
    EXPECT_TRUE(linked.not_started());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(quorvane::test::read_file(dir / "target"), "keep");

    // A dangling link is refused too: nothing is created where it points.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A check that followed the link would find nothing there and could take the name for a free
    // one.
    EXPECT_EQ(replace_file(dir / "dangling", "new", 0644).failed, ReplaceStep::SymbolicLink);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // The parent folder is missing, so the call already fails at making its temporary, before any
    // rename.
    const auto missing = replace_file(dir / "no_folder" / "f", "new", 0644);
    EXPECT_EQ(missing.failed, ReplaceStep::CreateTemporary);
    EXPECT_EQ(missing.error, ENOENT);

    // A folder in the way: the rename fails, the temporary goes.
    fs::create_directory(dir / "folder");
    // A file cannot be renamed over a directory, so every earlier step succeeds and only the last
    // one fails.
    const auto onto_folder = replace_file(dir / "folder", "new", 0644);
    EXPECT_EQ(onto_folder.failed, ReplaceStep::Rename);
    EXPECT_FALSE(onto_folder.not_started());
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // Counts over the whole folder, so it covers the refused links as well as the failed rename.
    EXPECT_EQ(quorvane::test::temporaries_in(dir.path()), 0);
}

} // namespace
