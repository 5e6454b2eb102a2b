// The syslog sink. This machine has no /dev/log, so the lines are observed
// through LOG_PERROR (glibc copies each message to stderr) in a child process.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "support/test_helpers.hpp"
#include "utils/logging/syslog_sink.hpp"

namespace quorvane::utils {
namespace {

using test::run_in_child;

TEST(SyslogSink, PriorityTable) {
    const struct {
        int level;
        int priority;
    } cases[] = {{0, LOG_DEBUG}, {1, LOG_DEBUG}, {2, LOG_INFO}, {3, LOG_WARNING}, {4, LOG_ERR},
                 {5, LOG_CRIT},  {6, LOG_INFO},  {-1, LOG_INFO}, {99, LOG_INFO}};
    for (const auto &c : cases)
        EXPECT_EQ(SyslogSink::level_to_syslog_priority(c.level), c.priority) << "level " << c.level;
}

TEST(SyslogSink, WholeLineIsOneMessageUnderTheIdentity) {
    const auto result = run_in_child([] {
        static const char ident[] = "qvr-test-ident";
        SyslogSink sink(ident, LOG_PERROR, LOG_USER);
        sink.claim_identity();
        sink.write(LogMessage::make_now(Logger::Level::ERROR, "disk %s on fire"), false);
        sink.write(LogMessage::make_now(Logger::Level::INFO, "sync one"), true);
        sink.flush();
        return sink.description() == "Syslog" ? 0 : 3;
    });
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exit_code, 0);
    // The "%s" in the body is text, not a format directive.
    EXPECT_NE(result.output.find("qvr-test-ident: [LOGGER] [ERROR ] ["), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("] disk %s on fire\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("qvr-test-ident: [LOGGER_SYNC] [INFO  ] ["), std::string::npos) << result.output;
}

// A sink that never became the installed one must not close (or keep) the
// identity of the installed sink.
TEST(SyslogSink, UninstalledSinkLeavesInstalledIdentityIntact) {
    const auto result = run_in_child([] {
        static const char owner_ident[] = "qvr-owner";
        SyslogSink owner(owner_ident, LOG_PERROR, LOG_USER);
        owner.claim_identity();
        {
            std::string transient_ident = "qvr-refused";
            SyslogSink refused(transient_ident.c_str(), LOG_PERROR, LOG_USER);
            // destroyed without ever being installed, its text freed after it
        }
        owner.write(LogMessage::make_now(Logger::Level::WARN, "still mine"), false);
        return 0;
    });
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_NE(result.output.find("qvr-owner: [LOGGER] [WARN  ]"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("qvr-refused"), std::string::npos) << result.output;
}

TEST(SyslogSink, ReplacedOwnerClosesOnlyWhileOwner) {
    const auto result = run_in_child([] {
        static const char first_ident[] = "qvr-first";
        static const char second_ident[] = "qvr-second";
        auto first = std::make_unique<SyslogSink>(first_ident, LOG_PERROR, LOG_USER);
        first->claim_identity();
        auto second = std::make_unique<SyslogSink>(second_ident, LOG_PERROR, LOG_USER);
        second->claim_identity(); // installed in place of the first
        first.reset();            // no longer the owner: must not closelog
        second->write(LogMessage::make_now(Logger::Level::INFO, "after switch"), false);
        return 0;
    });
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_NE(result.output.find("qvr-second: [LOGGER] [INFO  ]"), std::string::npos) << result.output;
}

} // namespace
} // namespace quorvane::utils
