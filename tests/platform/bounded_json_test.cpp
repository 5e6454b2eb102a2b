// The bounded JSON reader: the depth bound at its edge and far beyond it,
// strict and lenient reading, and error texts that never quote the input.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fuzz_replay.hpp"
#include "utils/bounded_json.hpp"

namespace {

using nlohmann::json;
using quorvane::utils::kJsonMaxDepth;
using quorvane::utils::parse_json_bounded;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    text += "0";
    text += std::string(depth, '}');
    return text;
}

// [0,0,...,0]: long but flat.
std::string many_siblings(std::size_t n) {
    std::string text = "[0";
    for (std::size_t i = 1; i < n; ++i) text += ",0";
    return text + "]";
}

struct Case {
    const char *name;
    std::string text;
    bool strict;
    bool accepted;
};

class BoundedJson : public ::testing::TestWithParam<Case> {};

TEST_P(BoundedJson, ReadsOrRefuses) {
    const Case &c = GetParam();
    std::istringstream stream(c.text);
    for (const bool from_stream : {false, true}) {
        SCOPED_TRACE(from_stream ? "stream" : "text");
        if (c.accepted) {
            EXPECT_NO_THROW((void)(from_stream ? parse_json_bounded(stream, c.strict)
                                               : parse_json_bounded(c.text, c.strict)));
        } else {
            EXPECT_THROW((void)(from_stream ? parse_json_bounded(stream, c.strict)
                                            : parse_json_bounded(c.text, c.strict)),
                         json::parse_error);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BoundedJson,
    ::testing::Values(Case{"arrays_at_bound", nested_arrays(kJsonMaxDepth), true, true},
                      Case{"arrays_past_bound", nested_arrays(kJsonMaxDepth + 1), true, false},
                      Case{"objects_at_bound", nested_objects(kJsonMaxDepth), true, true},
                      Case{"objects_past_bound", nested_objects(kJsonMaxDepth + 1), true, false},
                      Case{"arrays_100000", nested_arrays(100'000), true, false},
                      Case{"objects_100000", nested_objects(100'000), true, false},
                      Case{"unclosed_100000", std::string(100'000, '['), false, false},
                      Case{"many_siblings", many_siblings(100'000), true, true},
                      Case{"trailing_strict", R"({"a":1} more)", true, false},
                      Case{"trailing_lenient", R"({"a":1} more)", false, true},
                      Case{"comment", R"({"a":1 /* c */})", true, false},
                      Case{"empty", "", true, false},
                      // The library reports these as out_of_range; callers catch parse errors.
                      Case{"number_beyond_double", R"({"a":1e400})", true, false},
                      Case{"negative_beyond_double", "[-1e400]", false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BoundedJsonError, DepthRefusalSaysWhy) {
    try {
        (void)parse_json_bounded(nested_arrays(1000));
        FAIL() << "accepted";
    } catch (const json::parse_error &e) {
        EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos) << e.what();
    }
}

TEST(BoundedJsonError, TextWithoutQuotedInput) {
    try {
        (void)parse_json_bounded(R"({"secret":"SECRETKEYMATERIAL)");
        FAIL() << "accepted";
    } catch (const json::parse_error &e) {
        ASSERT_NE(std::string(e.what()).find("SECRETKEYMATERIAL"), std::string::npos);
        const std::string safe = quorvane::utils::parse_error_without_text(e);
        EXPECT_EQ(safe.find("SECRETKEYMATERIAL"), std::string::npos) << safe;
        EXPECT_NE(safe.find("column"), std::string::npos) << safe; // the position stays
        EXPECT_NE(safe.find("invalid string"), std::string::npos) << safe; // and the kind
    }
}

TEST(BoundedJsonFuzzCorpus, Replays) { quorvane::test::replay_fuzz_corpus("bounded_json", LLVMFuzzerTestOneInput); }

} // namespace
