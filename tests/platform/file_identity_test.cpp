// A descriptor number is checked against the file it named when noted: a
// number closed, or dup2'd over by another file, no longer names it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"
#include "utils/platform.hpp"

namespace qp = quorvane::platform;
using quorvane::test::TempDir;

namespace {

// Creates the file if absent and leaves existing content alone; a failed open returns -1, which
// the tests must rule out before using the number.
int open_file(const std::string &path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

TEST(DescriptorIdentity, NamesItsFileUntilClosedOrTakenByAnother) {
    TempDir dir;
    const int fd = open_file((dir.path() / "a").string());
    const int other = open_file((dir.path() / "b").string());
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    qp::FileIdentity id;
    ASSERT_TRUE(qp::file_identity(fd, id));
    EXPECT_TRUE(qp::descriptor_names(fd, id));
    // Taken before dup2 replaces fd, so file a stays open through copy and its identity can still
    // be matched at the end.
    const int copy = ::dup(fd); // another number of the same file
    EXPECT_TRUE(qp::descriptor_names(copy, id));
    ASSERT_GE(::dup2(other, fd), 0); // the number now names b
    EXPECT_FALSE(qp::descriptor_names(fd, id));
    ::close(fd);
    // Nothing may open a descriptor between the close and these checks, since the lowest free
    // number is handed out again and could be fd.
    EXPECT_FALSE(qp::descriptor_names(fd, id)) << "a closed number";
    EXPECT_FALSE(qp::file_identity(fd, id));
    // copy is still open on a here, so the refusal can only come from the default-constructed
    // identity.
    EXPECT_FALSE(qp::descriptor_names(copy, qp::FileIdentity{})) << "nothing noted names nothing";
    ::close(copy);
    ::close(other);
}

TEST(DescriptorIdentity, PathNamesTheFileItResolvesTo) {
    TempDir dir;
    const std::string a = (dir.path() / "a").string();
    const std::string link = (dir.path() / "link").string();
    const int fd = open_file(a);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    qp::FileIdentity by_fd, by_path, by_link;
    ASSERT_TRUE(qp::file_identity(fd, by_fd));
    ASSERT_TRUE(qp::path_identity(a.c_str(), by_path));
    ASSERT_TRUE(qp::path_identity(link.c_str(), by_link));
    // A match through by_link shows the symlink was followed, because the link itself is a
    // separate inode with its own file type in the mode.
    for (const qp::FileIdentity &id : {by_path, by_link}) {
        EXPECT_TRUE(qp::descriptor_names(fd, id));
        EXPECT_EQ(id.mode, by_fd.mode);
    }
    EXPECT_FALSE(qp::path_identity((dir.path() / "absent").c_str(), by_path));
    EXPECT_FALSE(qp::path_identity("", by_path));
    ::close(fd);
}

} // namespace
