// quorvane-producer with its log unwritable for a while (the file-size limit,
// a full disk): the role keeps producing, says once on stderr that log lines
// are lost, and the log, once written again, says how many, with no line
// torn or glued to the next.
#include <gtest/gtest.h>

#include "producer_run/role_harness.hpp"
#include "support/log_outage.hpp"

namespace quorvane::test::run {
namespace {

class ProducerRunLogOutage : public ::testing::TestWithParam<LogOutageKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ProducerRunLogOutage,
                         ::testing::Values(LogOutageKind::FileSizeLimit, LogOutageKind::FullDisk),
                         [](const auto &info) { return log_outage_name(info.param); });

// The script logs an error line every cycle (10 ms): the log traffic.
TEST_P(ProducerRunLogOutage, KeepsProducingAndSaysWhatTheLogLost) {
    LogOutage outage(GetParam());
    if (!outage.available()) GTEST_SKIP() << "no tmpfs may be mounted here; the file-size limit case stands in";
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("logout");
    RoleDir role(hub, channel);
    role.write_script(standard_script("    api.log('error', 'cycle %d' % state['n'])\n"));
    const fs::path log = outage.dir() / "producer.log";
    ChildProgram producer(QUORVANE_PRODUCER_EXE, {role.path().string(), "--log-file", log.string()},
                          {{"QUORVANE_PYTHON_HOME", "/usr"}}, role.path().string());
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(eventually([&] { return occurrences(read_file(log), "] [prod/") > 0; }, 20s)) << producer.err();

    outage.begin(producer.pid(), log);
    ASSERT_TRUE(producer.wait_err(kLogLossNotice, 30s)) << producer.err();
    EXPECT_EQ(hub.channel_row(channel).value("status", ""), "Ready");

    outage.end(producer.pid());
    ASSERT_TRUE(eventually([&] { return !read_log_after_outage(log).lost.empty(); }, 30s))
        << read_file(log).substr(0, 4000);
    EXPECT_TRUE(eventually([&] {
        const std::string text = read_file(log);
        return occurrences(text.substr(text.find("Summary: At this point")), "] [prod/") > 0;
    })) << "the role logs its cycles again";
    stop_and_expect_clean(producer, hub, role);

    EXPECT_EQ(occurrences(producer.err(), kLogLossNotice), 1u) << producer.err();
    const LogAfterOutage after = read_log_after_outage(log);
    EXPECT_TRUE(after.bad_lines.empty()) << after.bad_lines.front();
    EXPECT_FALSE(after.ends_mid_line);
    ASSERT_EQ(after.lost.size(), 1u);
    EXPECT_GT(after.lost[0], 0u);
}

} // namespace
} // namespace quorvane::test::run
