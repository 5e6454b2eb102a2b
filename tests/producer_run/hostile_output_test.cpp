// The program's own output going nowhere: stdout a pipe whose reader is gone
// (SIGPIPE at its default, as from a shell's `| head`), stderr on a full
// device. The role still comes up, stops on a signal with exit 0, and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <csignal>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

struct OutputCase {
    const char *label;
    const char *shell; // $0 the program, $1 the role directory
};
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunHostileOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ProducerRunHostileOutput, RoleRunsAndStopsCleanly) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("output");
    RoleDir role(hub, channel);
    role.write_script(standard_script({}, {}, "    report(\"pid %d\" % os.getpid())\n") + "\nimport os\n");

    ChildProgram shell("/bin/bash", {"-c", GetParam().shell, QUORVANE_PRODUCER_EXE, role.path().string()},
                       {{"QUORVANE_PYTHON_HOME", "/usr"}}, role.path().string());
    ASSERT_TRUE(wait_role_up(hub, role, shell)) << read_file(script_log(role));
    ASSERT_TRUE(wait_script(role, "pid "));
    const std::string log = read_file(script_log(role));
    const size_t at = log.find("pid ");
    const pid_t pid = static_cast<pid_t>(std::stol(log.substr(at + 4)));
    ASSERT_GT(pid, 1);

    // Twice: the second signal must not cut the orderly stop short.
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    ::kill(pid, SIGINT);
    EXPECT_EQ(shell.wait_exit(30s), 0) << shell.out() << shell.err();
    EXPECT_NE(shell.out().find("rc=0"), std::string::npos) << shell.out() << shell.err();
    EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); })) << hub.channel_row(channel).dump();
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ProducerRun, ProducerRunHostileOutput,
    ::testing::Values(OutputCase{"StdoutReaderGone",
                                 "env --default-signal=PIPE \"$0\" \"$1\" 2>/dev/null | true; echo \"rc=${PIPESTATUS[0]}\""},
                      OutputCase{"StderrDeviceFull", "\"$0\" \"$1\" 2>/dev/full; echo \"rc=$?\""},
                      OutputCase{"StdoutAndStderrClosed", "\"$0\" \"$1\" >&- 2>&-; echo \"rc=$?\""}),
    [](const ::testing::TestParamInfo<OutputCase> &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test::run
