// The one line format shared by every sink, and the LogMessage record.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "utils/logging/sink.hpp"

namespace quorvane::utils {
namespace {

using namespace std::chrono;

// 2025-03-04 05:06:07.000123 UTC
const system_clock::time_point kStamp = system_clock::time_point(seconds(1741064767)) + microseconds(123) +
                                        nanoseconds(999); // the nanoseconds are truncated away

// Takes the level as int so that rows can pass values outside the named levels, such as 6 and -1.
// make_now fills in the real time and ids; the assignments then replace them, because the expected
// text could not be fixed otherwise.
LogMessage make_msg(int level, uint64_t pid, uint64_t tid, std::string_view body) {
    LogMessage msg = LogMessage::make_now(static_cast<Logger::Level>(level), body);
    msg.timestamp = kStamp;
    msg.pid = pid;
    msg.tid = tid;
    return msg;
}

// One input record with the exact text expected for it. The text includes the closing newline, and
// the level name in it is padded with blanks to six characters, so INFO gets two and UNK three.
struct FormatCase {
    int level;
    bool sync;
    uint64_t pid;
    uint64_t tid;
    const char *body;
    const char *expected;
};

class LineFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LineFormat, ExactLine) {
    const FormatCase &c = GetParam();
    EXPECT_EQ(Sink::format_logmsg(make_msg(c.level, c.pid, c.tid, c.body), c.sync), c.expected);
}

// Ids are right-aligned in a field five wide: 4242 gets one blank, 7 gets four, and 123456 takes
// six places uncut.
INSTANTIATE_TEST_SUITE_P(
    EveryLevel, LineFormat,
    ::testing::Values(
        FormatCase{0, false, 4242, 4243, "t", "[LOGGER] [TRACE ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] t\n"},
        FormatCase{1, false, 4242, 4243, "d", "[LOGGER] [DEBUG ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] d\n"},
        FormatCase{2, false, 4242, 4243, "i", "[LOGGER] [INFO  ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] i\n"},
        FormatCase{3, false, 4242, 4243, "w", "[LOGGER] [WARN  ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] w\n"},
        FormatCase{4, false, 4242, 4243, "e", "[LOGGER] [ERROR ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] e\n"},
        FormatCase{5, false, 4242, 4243, "s", "[LOGGER] [SYSTEM] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] s\n"},
        FormatCase{6, false, 4242, 4243, "x", "[LOGGER] [UNK   ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] x\n"},
        FormatCase{-1, false, 4242, 4243, "x", "[LOGGER] [UNK   ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] x\n"},
        // synchronous lines differ only in the prefix
        FormatCase{2, true, 4242, 4243, "i", "[LOGGER_SYNC] [INFO  ] [2025-03-04 05:06:07.000123] [PID: 4242 TID: 4243] i\n"},
        // short ids are padded on the left, long ones widen the field
        FormatCase{2, false, 7, 123456, "i", "[LOGGER] [INFO  ] [2025-03-04 05:06:07.000123] [PID:    7 TID:123456] i\n"},
        // bodies are not escaped; an embedded newline stays
        FormatCase{3, false, 1, 2, "a\nb {}", "[LOGGER] [WARN  ] [2025-03-04 05:06:07.000123] [PID:    1 TID:    2] a\nb {}\n"},
        // an empty body still ends the line
        FormatCase{2, false, 1, 2, "", "[LOGGER] [INFO  ] [2025-03-04 05:06:07.000123] [PID:    1 TID:    2] \n"}));

// The worker appends many lines to one buffer: each lands after the last,
// whatever its length (a body beyond the inline 500 bytes included).
TEST(LineFormat, LinesAppendOneAfterAnother) {
    // The long line goes in the middle, so the third append shows that the earlier contents and
    // the write position survive it.
    const std::string long_body(3000, 'q');
    LineBuffer out;
    Sink::append_line(out, make_msg(2, 1, 2, "first"), false);
    Sink::append_line(out, make_msg(4, 1, 2, long_body), true);
    Sink::append_line(out, make_msg(3, 1, 2, "third"), false);
    const std::string head = "[2025-03-04 05:06:07.000123] [PID:    1 TID:    2] ";
    EXPECT_EQ(fmt::to_string(out), "[LOGGER] [INFO  ] " + head + "first\n" + "[LOGGER_SYNC] [ERROR ] " + head +
                                       long_body + "\n" + "[LOGGER] [WARN  ] " + head + "third\n");
}

TEST(LevelNames, TableAndUnknown) {
    // The index is the numeric level: 0 to 5 have names, and values on either side, near or far,
    // give UNK.
    const char *expected[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "SYSTEM"};
    for (int level = 0; level < 6; ++level)
        EXPECT_STREQ(Sink::level_to_string_internal(level), expected[level]);
    EXPECT_STREQ(Sink::level_to_string_internal(6), "UNK");
    EXPECT_STREQ(Sink::level_to_string_internal(-1), "UNK");
    EXPECT_STREQ(Sink::level_to_string_internal(1 << 30), "UNK");
}

TEST(LogMessage, MakeNowStampsCallingThread) {
    const auto before = system_clock::now();
    const LogMessage msg = LogMessage::make_now(Logger::Level::WARN, "text");
    // The two clock readings enclose the stamp, which must keep the clock's full resolution: one
    // cut to microseconds could fall before the first reading. The fraction is cut only when a
    // line is formatted.
    EXPECT_GE(msg.timestamp, before);
    EXPECT_LE(msg.timestamp, system_clock::now());
    EXPECT_EQ(msg.level, Logger::Level::WARN);
    EXPECT_NE(msg.pid, 0u);
    EXPECT_NE(msg.tid, 0u);
    EXPECT_EQ(fmt::to_string(msg.body), "text");
}

TEST(LogMessage, MoveOfLongBodyHandsOverHeapBlock) {
    const std::string long_text(1500, 'z');
    LogMessage source = LogMessage::make_now(Logger::Level::INFO, long_text);
    // The text is longer than the 500 bytes stored inline, so it sits on the heap. The address is
    // taken before the move, because afterwards source no longer holds that block.
    const char *heap_block = source.body.data();
    LogMessage target(std::move(source));
    EXPECT_EQ(source.body.size(), 0u); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(fmt::to_string(target.body), long_text);
    EXPECT_EQ(target.body.data(), heap_block); // no copy of the text

    // Move assignment is a separate operation from move construction, so the emptied source and
    // the intact text are checked for it as well.
    LogMessage assigned;
    assigned = std::move(target);
    EXPECT_EQ(target.body.size(), 0u); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(fmt::to_string(assigned.body), long_text);
}

TEST(LogMessage, MoveOfShortBodyCopiesInlineBytes) {
    // Exactly 500 characters, the longest body that still fits inline, so there is no heap block
    // to hand over.
    LogMessage source = LogMessage::make_now(Logger::Level::INFO, std::string(500, 'a'));
    LogMessage target(std::move(source));
    EXPECT_EQ(fmt::to_string(target.body), std::string(500, 'a'));
    // Inline bytes are part of the message object, so the new body must point into target; an
    // address taken over from source would dangle once source is gone.
    EXPECT_NE(target.body.data(), source.body.data()); // NOLINT(bugprone-use-after-move)
}

} // namespace
} // namespace quorvane::utils
