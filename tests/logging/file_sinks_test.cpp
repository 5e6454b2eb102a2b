// Plain and rotating file sinks: appending, failure texts, rotation
// numbering, the rotation line and the size limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_helpers.hpp"
#include "utils/logging/file_sink.hpp"
#include "utils/logging/rotating_file_sink.hpp"

namespace quorvane::utils {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Drives the file sinks mostly against real files in a temporary directory and reads them back to
// see what was written where. Helpers seed files, split them into lines and build messages; the
// rotation tests share a fixture that names the live log and its numbered backups. Size limits are
// tiny or derived from a formatted line, so that a known write triggers the rotation. In the fresh
// file this line then comes first, followed by the message that caused the rotation.
const char kRotationLine[] = "--- Log rotated successfully ---";

LogMessage msg(std::string_view body, Logger::Level level = Logger::Level::INFO) {
    return LogMessage::make_now(level, body);
}

void write_text(const fs::path &p, const std::string &text) {
    // The temporary stream is destroyed at the end of the statement, which closes the file, so the
    // text is in place before a sink opens it. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << text;
}

// Splits at newlines and drops them; a last piece without a newline still counts as a line. A file
// that ends in a newline gets no extra empty entry, and an empty file gives an empty vector.
std::vector<std::string> lines_of(const fs::path &p) {
    std::vector<std::string> out;
    std::string text = read_file(p), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        out.push_back(line);
    return out;
}

bool ends_with(const std::string &s, std::string_view tail) {
    // The length test must come first: with a tail longer than s the unsigned subtraction would
    // wrap and compare would throw out_of_range.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ------------------------------------------------------------------ FileSink

TEST(FileSink, AppendsOneLinePerWriteWithOrWithoutFlock) {
    for (bool use_flock : {false, true}) {
        TempDir dir;
        const fs::path file = dir / "plain.log";
        write_text(file, "earlier\n");
        {
            FileSink sink(file.string(), use_flock);
            EXPECT_EQ(sink.description(), "File: " + file.string());
            sink.write(msg("first"), false);
            sink.write(msg("second", Logger::Level::ERROR), true);
            sink.flush();
        }
        const auto lines = lines_of(file);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "earlier");
        EXPECT_TRUE(lines[1].starts_with("[LOGGER] [INFO  ] [")) << lines[1];
        EXPECT_TRUE(ends_with(lines[1], "] first"));
        EXPECT_TRUE(lines[2].starts_with("[LOGGER_SYNC] [ERROR ] [")) << lines[2];
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    }
}

TEST(FileSink, OpenFailureText) {
    TempDir dir;
    const std::string path = (dir / "missing" / "x.log").string();
    try {
        FileSink sink(path, true);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to open log file '" + path + "': open failed for log file: No such file or directory");
    }
}

TEST(FileSink, ShortWriteThrowsSystemError) {
    // On Linux /dev/full can be opened but a write to it fails with ENOSPC, so the exception comes
    // from write and not from the constructor.
    FileSink sink("/dev/full", false);
    try {
        sink.write(msg("lost"), false);
        FAIL() << "no exception";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code(), std::error_code(ENOSPC, std::generic_category()));
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to write complete log message to file"));
    }
}

TEST(BaseFileSink, ClosedSinkIgnoresWritesAndReportsSizeZero) {
    BaseFileSink base;
    EXPECT_FALSE(base.is_open());
    EXPECT_EQ(base.size(), 0u);
    EXPECT_NO_THROW(base.fwrite("nothing\n"));
    EXPECT_NO_THROW(base.fflush());
}

// ------------------------------------------------------------ RotatingFileSink

class RotatingSink : public ::testing::Test {
  protected:
    fs::path P() const { return dir.path() / "app.log"; }
    // Backup k is the log path with a dot and the number appended, as in app.log.1; the newest
    // backup has number 1.
    fs::path B(int k) const { return fs::path(P().string() + "." + std::to_string(k)); }
    TempDir dir;
};

TEST_F(RotatingSink, DescriptionAndZeroSizeStoredAsOne) {
    RotatingFileSink sink(P(), 0, 2, true);
    EXPECT_EQ(sink.description(), "RotatingFile: path='" + P().string() + "', max_size=1, max_files=2");
}

TEST_F(RotatingSink, ConstructorFailureText) {
    const fs::path bad = dir / "nope" / "r.log";
    try {
        RotatingFileSink sink(bad, 10, 1, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open rotating log file '" + bad.string() +
                                             "': open failed for log file: No such file or directory");
    }
}

TEST_F(RotatingSink, LimitIsTestedBeforeEachLine) {
    // Taking 80 bytes as the length of this line, the limit below is 120. The sizes found before
    // the three writes are 0, 80 and 160, so only the third rotates; counting the new line in the
    // test would already rotate at the second.
    const std::string one = Sink::format_logmsg(msg("0123456789"), false);
    // Room for one and a half lines: the second line still goes into the
    // old file, the third rotates.
    RotatingFileSink sink(P(), one.size() * 3 / 2, 2, false);
    sink.write(msg("0123456789"), false);
    sink.write(msg("0123456789"), false);
    EXPECT_FALSE(fs::exists(B(1)));
    EXPECT_EQ(lines_of(P()).size(), 2u);
    sink.write(msg("third"), false);
    ASSERT_TRUE(fs::exists(B(1)));
    EXPECT_EQ(lines_of(B(1)).size(), 2u);
    const auto fresh = lines_of(P());
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_TRUE(fresh[0].starts_with("[LOGGER] [SYSTEM] [")) << fresh[0];
    EXPECT_TRUE(ends_with(fresh[0], kRotationLine));
    EXPECT_TRUE(ends_with(fresh[1], "] third"));
}

TEST_F(RotatingSink, FullBackupChainShiftsByOne) {
    write_text(P(), "p\n");
    write_text(B(1), "one\n");
    write_text(B(2), "two\n");
    write_text(B(3), "three\n");
    // The limit is 1 and the file holds 2 bytes: the sink has to count what was there at opening,
    // or the first write would simply be appended.
    RotatingFileSink sink(P(), 1, 3, true); // the existing file already reaches the limit
    sink.write(msg("after"), false);
    EXPECT_EQ(read_file(B(1)), "p\n");
    EXPECT_EQ(read_file(B(2)), "one\n");
    EXPECT_EQ(read_file(B(3)), "two\n");
    EXPECT_FALSE(fs::exists(B(4)));
    const auto fresh = lines_of(P());
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_TRUE(ends_with(fresh[0], kRotationLine));
    EXPECT_TRUE(ends_with(fresh[1], "after"));
}

TEST_F(RotatingSink, GapInBackupsAndSingleFile) {
    write_text(P(), "p\n");
    write_text(B(1), "one\n");
    // Number 2 is missing. app.log.3 sits in the last slot and is dropped, app.log.1 moves to 2,
    // and nothing is there to refill 3.
    write_text(B(3), "three\n");
    {
        RotatingFileSink sink(P(), 1, 3, false);
        sink.write(msg("x"), false);
    }
    EXPECT_EQ(read_file(B(1)), "p\n");
    EXPECT_EQ(read_file(B(2)), "one\n");
    EXPECT_FALSE(fs::exists(B(3)));

    TempDir other;
    const fs::path only = other / "only.log";
    write_text(only, "p\n");
    RotatingFileSink sink(only, 1, 3, false);
    sink.write(msg("x"), false);
    EXPECT_EQ(read_file(only.string() + ".1"), "p\n");
    EXPECT_FALSE(fs::exists(only.string() + ".2"));
}

TEST_F(RotatingSink, NoBackupsDeletesTheFileEachTime) {
    RotatingFileSink sink(P(), 1, 0, false);
    // The first write goes into an empty file without rotating; each of the next three finds the
    // limit of 1 byte reached, so the old file is deleted and a new one started.
    for (int i = 0; i < 4; ++i)
        sink.write(msg("line " + std::to_string(i)), false);
    EXPECT_FALSE(fs::exists(B(1)));
    const auto fresh = lines_of(P());
    ASSERT_EQ(fresh.size(), 2u); // the rotation line and one log line
    EXPECT_TRUE(ends_with(fresh[0], kRotationLine));
    EXPECT_TRUE(ends_with(fresh[1], "line 3"));
}

TEST_F(RotatingSink, EveryLineRotatesAtSizeZero) {
    // The zero limit acts as 1, so the empty file takes n0 without a rotation, while n1 and n2
    // each rotate first. That is why app.log.2 has no rotation line.
    RotatingFileSink sink(P(), 0, 5, false);
    for (int i = 0; i < 3; ++i)
        sink.write(msg("n" + std::to_string(i)), false);
    // newest first: P holds n2, P.1 holds the rotation line and n1, P.2 holds n0
    EXPECT_EQ(lines_of(B(2)).size(), 1u);
    EXPECT_TRUE(ends_with(lines_of(B(2))[0], "n0"));
    EXPECT_EQ(lines_of(B(1)).size(), 2u);
    EXPECT_EQ(lines_of(P()).size(), 2u);
    EXPECT_TRUE(ends_with(lines_of(P())[1], "n2"));
}

TEST_F(RotatingSink, SyncLineAfterRotationKeepsItsPrefix) {
    RotatingFileSink sink(P(), 1, 1, false);
    sink.write(msg("first"), false);
    // This synchronous write triggers the rotation; the rotation line keeps the ordinary prefix
    // and only the caller's line is marked as synchronous.
    sink.write(msg("second"), true);
    const auto fresh = lines_of(P());
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_TRUE(fresh[0].starts_with("[LOGGER] [SYSTEM]"));
    EXPECT_TRUE(ends_with(fresh[0], kRotationLine));
    EXPECT_TRUE(fresh[1].starts_with("[LOGGER_SYNC] [INFO  ]"));
}

TEST_F(RotatingSink, FailedDeletionAbandonsAndRetriesAfterAnotherLimit) {
    fs::create_directories(B(1) / "keep"); // a non-empty directory cannot be removed
    const std::string one = Sink::format_logmsg(msg("abc"), false);
    // The limit is exactly one line and reaching it is enough, so the second write tries to
    // rotate. The failed attempt restarts the count although the file keeps growing: the third
    // write finds one line counted but two in the file.
    RotatingFileSink sink(P(), one.size(), 1, false);
    sink.write(msg("abc"), false); // reaches the limit
    sink.write(msg("abc"), false); // rotation abandoned; appended, count restarts
    auto lines = lines_of(P());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &l : lines)
        EXPECT_EQ(l.find(kRotationLine), std::string::npos);

    fs::remove_all(B(1));
    sink.write(msg("abc"), false); // count back at the limit: rotates now
    EXPECT_EQ(lines_of(B(1)).size(), 2u);
    lines = lines_of(P());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(ends_with(lines[0], kRotationLine));
}

} // namespace
} // namespace quorvane::utils
