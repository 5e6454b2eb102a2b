// quorvane-hub with its log unwritable for a while (the file-size limit, a
// full disk): it keeps answering, says once on stderr that log lines are
// lost, and the log, once written again, says how many, with no line torn
// or glued to the next.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/hub_process.hpp"
#include "support/log_outage.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

class HubLogOutage : public ::testing::TestWithParam<LogOutageKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, HubLogOutage,
                         ::testing::Values(LogOutageKind::FileSizeLimit, LogOutageKind::FullDisk),
                         [](const auto &info) { return log_outage_name(info.param); });

// Each request is answered and, at level trace, logged: the probes are the
// hub's work and its log traffic at once.
TEST_P(HubLogOutage, KeepsServingAndSaysWhatTheLogLost) {
    LogOutage outage(GetParam());
    if (!outage.available()) GTEST_SKIP() << "no tmpfs may be mounted here; the file-size limit case stands in";
    TempDir dir;
    write_hub_json(dir.path());
    const std::filesystem::path log = outage.dir() / "hub.log";
    HubProcess hub({dir.path().string(), "--plain", "--log-level", "trace", "--log-file", log.string()});
    ASSERT_TRUE(hub.wait_ready()) << hub.err();
    RawDealer dealer(hub.endpoint());
    int probes = 0;
    const auto probe = [&] { return probe_answers(dealer, "p" + std::to_string(probes++)); };
    ASSERT_TRUE(probe());
    ASSERT_TRUE(wait_for_text(log, "Broker: dispatch PROBE_REQ"));

    outage.begin(hub.pid(), log);
    ASSERT_TRUE(eventually([&] { return probe() && occurrences(hub.err(), kLogLossNotice) > 0; }, 30s))
        << hub.err();
    // Answered while the log fails; their lines may still be queued when the
    // limit is lifted, so only the line that found the log full counts as lost.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(probe()) << "while the log is down";

    outage.end(hub.pid());
    ASSERT_TRUE(eventually([&] { return probe() && !read_log_after_outage(log).lost.empty(); }, 30s))
        << read_file(log).substr(0, 4000);
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0) << hub.err();

    EXPECT_EQ(occurrences(hub.err(), kLogLossNotice), 1u) << hub.err();
    const LogAfterOutage after = read_log_after_outage(log);
    EXPECT_TRUE(after.bad_lines.empty()) << after.bad_lines.front();
    EXPECT_FALSE(after.ends_mid_line);
    ASSERT_EQ(after.lost.size(), 1u);
    EXPECT_GE(after.lost[0], 1u);
}

} // namespace
} // namespace quorvane::test
