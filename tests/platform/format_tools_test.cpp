#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "utils/format_tools.hpp"

namespace ft = quorvane::format_tools;
using namespace std::chrono;

TEST(BytesToHex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(ft::bytes_to_hex(std::string_view("\x00\xFF\x0A", 3)), "00ff0a");
    EXPECT_EQ(ft::bytes_to_hex(""), "");
    EXPECT_EQ(ft::bytes_to_hex("\x12\xab\xCD"), "12abcd");
    const std::string digest(32, '\x9e');
    const std::string hex = ft::bytes_to_hex(digest);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("9e"), std::string::npos);
}

namespace {

// Sets TZ for one scope and restores the previous value.
class ScopedTz {
public:
    explicit ScopedTz(const char *tz) {
        if (const char *old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

system_clock::time_point at(int64_t seconds, int64_t nanos) {
    return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(seconds * 1'000'000'000 + nanos)));
}

} // namespace

TEST(FormattedTime, UtcWithTruncatedMicrosecondsInAnyTimeZone) {
    struct Case {
        int64_t seconds, nanos;
        const char *text;
    };
    const Case cases[] = {
        {1741064767, 0, "2025-03-04 05:06:07.000000"},          // whole second
        {1741064767, 999, "2025-03-04 05:06:07.000000"},        // nanoseconds cut off
        {1741064767, 123'000, "2025-03-04 05:06:07.000123"},
        {1741064767, 999'999'999, "2025-03-04 05:06:07.999999"}, // never rounded up
        {1709251199, 500'000'000, "2024-02-29 23:59:59.500000"},
        {0, 1'000, "1970-01-01 00:00:00.000001"},
    };
    // POSIX zone strings need no tz database; both are far from UTC.
    for (const char *tz : {"JST-9", "EST5EDT"}) {
        ScopedTz scoped(tz);
        for (const auto &c : cases) EXPECT_EQ(ft::formatted_time(at(c.seconds, c.nanos)), c.text) << tz;
    }
}

struct ExtractCase {
    std::string_view key;
    std::string_view text;
    std::optional<std::string> expected;
};

class ExtractValue : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractValue, FirstMatchingItemTrimmed) {
    const auto &c = GetParam();
    EXPECT_EQ(ft::extract_value_from_string(c.key, ';', c.text, '='), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractValue,
    ::testing::Values(ExtractCase{"a", "b=1; a = 2 ;a=3", "2"},       // trimmed, first match wins
                      ExtractCase{"a", "a=x=y", "x=y"},               // later separators belong to the value
                      ExtractCase{"a", "b=1;a=   ", ""},              // engaged empty value
                      ExtractCase{"a", "\t a\v\f=\r\n v \t", "v"},     // all six blanks trimmed
                      ExtractCase{"a", "b=1;c=2", std::nullopt},      // no matching item
                      ExtractCase{"a", "", std::nullopt},             // empty text
                      ExtractCase{"", "=5", "5"},                     // empty key, empty name
                      ExtractCase{"", "b=1; \t=6", "6"},              // blank name matches empty key
                      ExtractCase{"a", "a;;b=1;a=7;", "7"},           // no separator, empty item skipped
                      ExtractCase{"a", ";;;", std::nullopt},          // only separators
                      ExtractCase{"A", "a=1", std::nullopt},          // case-sensitive
                      ExtractCase{" a", "a=1", std::nullopt},         // the key is not trimmed
                      ExtractCase{"a", "\"a\"=1;a=2", "2"},           // quotes are ordinary characters
                      ExtractCase{"a", "ab=1;a=2", "2"}));

TEST(ExtractValue, OtherSeparators) {
    EXPECT_EQ(ft::extract_value_from_string("port", '&', "host:x&port:5555", ':'), "5555");
    EXPECT_EQ(ft::extract_value_from_string("k", '\n', "j v\nk v w\n", ' '), "v w");
}

TEST(FilenameOnly, TailAfterLastSeparator) {
    struct Case {
        std::string_view path, name;
    };
    const Case cases[] = {
        {"dir/sub/file.txt", "file.txt"}, {"a\\b/c", "c"},         {"a/b\\c", "c"}, {"dir/", ""},
        {"file.txt", "file.txt"},         {"", ""},                 {"/", ""},      {"C:\\x\\y.log", "y.log"},
    };
    for (const auto &c : cases) {
        const auto got = ft::filename_only(c.path);
        EXPECT_EQ(got, c.name) << c.path;
        if (!got.empty()) {
            EXPECT_EQ(got.data() + got.size(), c.path.data() + c.path.size()); // a view, not a copy
        }
    }
}

TEST(WideStringHelpers, EmptyOnLinux) {
    EXPECT_TRUE(ft::win32_to_long_path("/tmp/some/file").empty());
    EXPECT_TRUE(ft::win32_make_unique_suffix().empty());
    EXPECT_TRUE(ft::s2ws("text").empty());
    EXPECT_TRUE(ft::s2ws("").empty());
    EXPECT_TRUE(ft::ws2s(L"text").empty());
}

// Peer-chosen text in a log line: nothing that could end, forge or garble it.
TEST(Printable, EscapesEverythingButPrintableAscii) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"lab.chan-1 ok", "lab.chan-1 ok"},
        {"a\nBroker: FORGED", "a\\x0aBroker: FORGED"},
        {std::string("z\0\f\r", 4), "z\\x00\\x0c\\x0d"},
        {"\xff\xc3\x28", "\\xff\\xc3("},
        {"back\\slash", "back\\x5cslash"},
        {"\x7f", "\\x7f"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ft::printable(c.in), c.out);
        // Through the logger's formatting, with a width that applies to the escaped text.
        EXPECT_EQ(fmt::format("[{}]", ft::log_safe(c.in)), "[" + c.out + "]");
    }
    EXPECT_EQ(fmt::format("{:>7}|{}", ft::log_safe(std::string_view("a\n")), ft::log_safe(7)), "  a\\x0a|7");
    const char *none = nullptr;
    EXPECT_EQ(fmt::format("{}", ft::log_safe(none)), "(null)");
}
