// The typed reader's text members: names that are plain text within their
// bound, paths without NUL within PATH_MAX, and the short escaped form of a
// word shown in a refusal.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "utils/config_reader.hpp"

namespace quorvane::utils {
namespace {

using json = nlohmann::json;

// Checks how configuration text is judged, read and shown: is_plain_text decides on the
// characters, ConfigReader's plain_text and path apply a byte bound to a named member, and
// config_word_text shortens a word for display. Refusals arrive as exceptions whose wording is
// compared, so a change to a message in the reader has to be made here as well.
struct PlainCase {
    const char *what;
    std::string text;
    bool plain;
};

TEST(ConfigReaderText, PlainTextRefusesControlAndBidirectionalCharacters) {
    // The bidirectional rows take both ends of U+202A to U+202E and of U+2066 to U+2069. The NUL
    // row gives its length, because a string built from a plain literal would stop at the zero
    // byte.
    const PlainCase cases[] = {
        {"ascii", "lab.sensor-1", true},
        {"accented letters", "caf\xc3\xa9 \xce\xbb", true},
        {"empty", "", true},
        {"NUL", std::string("a\0b", 3), false},
        {"tab", "a\tb", false},
        {"escape", "a\x1b[31mb", false},
        {"DEL", "a\x7f", false},
        {"C1 (U+0085)", "a\xc2\x85", false},
        {"U+200E", "a\xe2\x80\x8e", false},
        {"U+200F", "a\xe2\x80\x8f", false},
        {"U+202A", "a\xe2\x80\xaa", false},
        {"U+202E", "a\xe2\x80\xae", false},
        {"U+2066", "a\xe2\x81\xa6", false},
        {"U+2069", "a\xe2\x81\xa9", false},
        {"U+2070 (after the range)", "a\xe2\x81\xb0", true},
        {"not UTF-8", "a\xff", false},
        {"overlong slash", "a\xc0\xaf", false},
        {"cut sequence", "a\xe2\x80", false},
        {"surrogate", "a\xed\xa0\x80", false},
    };
    for (const PlainCase &c : cases) EXPECT_EQ(is_plain_text(c.text), c.plain) << c.what;
}

TEST(ConfigReaderText, NamesAndPathsAreRefusedByTheirMember) {
    const json doc = {{"n", std::string(9, 'n')},
                      {"bidi", "ab\xe2\x80\xae"},
                      {"p", std::string("a\0b", 3)},
                      {"long_path", std::string(kMaxPathBytes + 1, 'p')},
                      {"ok_path", std::string(kMaxPathBytes, 'p')},
                      {"num", 5}};
    const ConfigReader r(doc, "Test config");
    // Nine bytes pass a bound of 9 and are refused below with a bound of 8, so the bound itself is
    // allowed.
    EXPECT_EQ(r.plain_text("n", "", 9), std::string(9, 'n'));
    // The default is four bytes long under a bound of 1: it is returned without being checked.
    EXPECT_EQ(r.plain_text("absent", "dflt", 1), "dflt");
    // Turns the outcome into text: the message of a refusal, or "accepted" if nothing was thrown,
    // which matches no expected message. Exceptions not derived from std::runtime_error pass
    // through and fail the test.
    const auto refusal = [](const auto &read) {
        try {
            read();
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refusal([&] { r.plain_text("n", "", 8); }),
              "Test config: 'n' must be a string of at most 8 bytes without control or bidirectional-override "
              "characters, got \"nnnnnnnnn\"");
    EXPECT_EQ(refusal([&] { r.plain_text("bidi", "", 64); }),
              "Test config: 'bidi' must be a string of at most 64 bytes without control or bidirectional-override "
              "characters, got \"ab\\u202e\"");
    EXPECT_EQ(refusal([&] { r.plain_text("num", "", 64); }), "Test config: 'num' must be a string, got 5");
    EXPECT_EQ(refusal([&] { r.path("p", ""); }),
              "Test config: 'p' must be a path of at most 4095 bytes without NUL, got \"a\\u0000b\"");
    // The path is 4096 bytes, one over the bound. Just the first 60 characters are compared, which
    // ends the text in the middle of "bytes".
    EXPECT_EQ(refusal([&] { r.path("long_path", ""); }).substr(0, 60),
              "Test config: 'long_path' must be a path of at most 4095 byte");
    EXPECT_EQ(r.path("ok_path", ""), std::string(kMaxPathBytes, 'p'));
}

TEST(ConfigReaderText, AWordIsShownShortAndEscaped) {
    EXPECT_EQ(config_word_text("udp"), "udp");
    EXPECT_EQ(config_word_text("udp\xe2\x80\xae"), "udp\\xe2\\x80\\xae");
    EXPECT_EQ(config_word_text(std::string(1 << 20, 'w')), std::string(80, 'w') + "...");
    // An escape is never cut in two.
    const std::string shown = config_word_text(std::string(78, 'w') + "\xe2\x80\xae" + "tail");
    EXPECT_EQ(shown, std::string(78, 'w') + "...");
    const std::string nul = config_word_text(std::string("a\0b", 3));
    EXPECT_EQ(nul, "a\\x00b");
}

} // namespace
} // namespace quorvane::utils
