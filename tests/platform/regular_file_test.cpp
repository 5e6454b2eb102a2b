// Whole-file reads that refuse what is not a regular file without waiting.
#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"
#include "utils/regular_file.hpp"

namespace {

using quorvane::platform::read_regular_file;
using quorvane::test::TempDir;

TEST(RegularFile, ReadsTheWholeFile) {
    TempDir dir;
    const std::string bytes(200'000, 'x');
    quorvane::test::write_file(dir / "f", bytes);
    std::error_code ec;
    const auto got = read_regular_file(dir / "f", &ec);
    ASSERT_TRUE(got) << ec.message();
    EXPECT_EQ(*got, bytes);
    EXPECT_FALSE(ec);
}

TEST(RegularFile, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char *name;
        std::filesystem::path path;
        int error;
    };
    // The first three exist but have the wrong type, hence EINVAL; the missing path reports the
    // system's own ENOENT. Reading /dev/zero never reaches an end, so a reader that skipped the
    // type check would not finish.
    const Case cases[] = {{"fifo", dir / "fifo", EINVAL},
                          {"folder", dir.path(), EINVAL},
                          {"device", "/dev/zero", EINVAL},
                          {"missing", dir / "none", ENOENT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // In a child: a FIFO without a writer would block a plain open for good.
        const pid_t pid = quorvane::test::spawn_child([&] {
            // The && binds tighter than the ?:, so the child exits with 0 only when the read was
            // refused and the error is the expected one.
            std::error_code ec;
            return !read_regular_file(c.path, &ec) && ec.value() == c.error ? 0 : 1;
        });
        // The time limit turns a read that blocks into a failed row instead of a test run that
        // hangs.
        const auto result = quorvane::test::wait_child_for(pid, std::chrono::seconds(30));
        EXPECT_TRUE(result.exited && result.exit_code == 0) << "signaled=" << result.signaled;
    }
}

} // namespace
