// A test process killed by ctest's time limit never removes its segments:
// the next test process removes those of creators that are gone, and only
// those, since other test processes run beside it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"

namespace {

namespace test = quorvane::test;

bool make_object(const std::string &name) {
    const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0) return false;
    const bool sized = ftruncate(fd, 4096) == 0;
    close(fd);
    return sized;
}

TEST(LeftoverSegments, ThoseOfDeadTestProcessesAreRemovedAndNoOthers) {
    // A test process that dies inside its test, its segments still named.
    test::Pipe made;
    const pid_t dead = test::spawn_child([&] {
        const std::string pid = std::to_string(getpid());
        const bool ok =
            make_object("/qvr_test_leftover_" + pid + "_0") && make_object("/qvr_run_left_over_" + pid + "_3");
        made.signal();
        if (ok) raise(SIGKILL);
        return 1;
    });
    ASSERT_TRUE(made.wait());
    const test::ChildResult r = test::wait_child(dead);
    ASSERT_TRUE(r.signaled) << "the child could not make its segments";
    const std::string dead_test = "/qvr_test_leftover_" + std::to_string(dead) + "_0";
    const std::string dead_run = "/qvr_run_left_over_" + std::to_string(dead) + "_3";
    // Names of live processes: this one, and one this user cannot signal.
    const std::string own = "/qvr_test_leftover_" + std::to_string(getpid()) + "_99";
    const std::string foreign_live = "/qvr_test_leftover_1_0";
    // Not of the test form.
    const std::string other = "/qvr_test_leftover_" + std::to_string(dead) + "_x";
    // Every name goes however the test ends.
    struct Cleanup {
        std::vector<std::string> names;
        ~Cleanup() {
            for (const std::string &name : names) shm_unlink(name.c_str());
        }
    } cleanup{{dead_test, dead_run, own, foreign_live, other}};
    for (const std::string &name : {own, foreign_live, other}) ASSERT_TRUE(make_object(name)) << name;
    // A test process starting beside this one runs the same removal: the
    // dead child's names may be gone already, never the live ones.
    test::remove_shm_of_dead_tests();
    EXPECT_FALSE(test::shm_exists(dead_test));
    EXPECT_FALSE(test::shm_exists(dead_run));
    for (const std::string &name : {own, foreign_live, other}) EXPECT_TRUE(test::shm_exists(name)) << name;
}

} // namespace
