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
                      Case{"nul_after_value_strict", std::string("{\"a\":1}\0{{{{", 12), true, false},
                      Case{"nul_after_value_lenient", std::string("{\"a\":1}\0{{{{", 12), false, false},
                      Case{"comment", R"({"a":1 /* c */})", true, false},
                      Case{"empty", "", true, false},
                      // The library reports these as out_of_range; callers catch parse errors.
                      Case{"number_beyond_double", R"({"a":1e400})", true, false},
                      Case{"negative_beyond_double", "[-1e400]", false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// `containers` nested arrays (or objects under "k") around `leaf`, built in
// place: no copy of a deep value, which would recurse.
json nested_value(std::size_t containers, bool objects, json leaf) {
    json root;
    json *at = &root;
    for (std::size_t i = 0; i < containers; ++i) {
        if (objects) {
            *at = json::object();
            at = &(*at)["k"];
        } else {
            *at = json::array();
            at = &at->emplace_back();
        }
    }
    *at = std::move(leaf);
    return root;
}

// [0, "x", deep]: the deep branch comes after flat siblings.
json after_siblings(json deep) {
    json v = json::array({0, "x"});
    v.push_back(std::move(deep));
    return v;
}

struct ValueCase {
    const char *name;
    json value;
};

class BoundedJsonValue : public ::testing::TestWithParam<ValueCase> {};

// A value passes the check exactly when the reader takes back its text.
TEST_P(BoundedJsonValue, CheckAgreesWithTheReader) {
    const json &v = GetParam().value;
    bool read_back = true;
    try {
        (void)parse_json_bounded(v.dump(4));
    } catch (const json::parse_error &) {
        read_back = false;
    }
    EXPECT_EQ(quorvane::utils::json_nesting_within_bound(v), read_back);
}

constexpr std::size_t kMax = kJsonMaxDepth;

INSTANTIATE_TEST_SUITE_P(
    Values, BoundedJsonValue,
    ::testing::Values(ValueCase{"scalar", json(1)}, ValueCase{"empty_object", json::object()},
                      ValueCase{"arrays_at_bound", nested_value(kMax, false, 0)},
                      ValueCase{"arrays_past_bound", nested_value(kMax + 1, false, 0)},
                      ValueCase{"objects_at_bound", nested_value(kMax, true, "v")},
                      ValueCase{"objects_past_bound", nested_value(kMax + 1, true, "v")},
                      ValueCase{"empty_array_at_bound", nested_value(kMax - 1, false, json::array())},
                      ValueCase{"empty_object_past_bound", nested_value(kMax, true, json::object())},
                      ValueCase{"binary_at_bound", nested_value(kMax - 2, false, json::binary({1, 2}))},
                      ValueCase{"binary_past_bound", nested_value(kMax - 1, true, json::binary({}))},
                      ValueCase{"deep_after_siblings_at_bound", after_siblings(nested_value(kMax - 1, false, 0))},
                      ValueCase{"deep_after_siblings_past_bound", after_siblings(nested_value(kMax, true, 0))},
                      ValueCase{"many_siblings_at_bound",
                                nested_value(kMax - 1, false, json(std::vector<int>(10'000, 0)))}),
    [](const auto &info) { return std::string(info.param.name); });

// Far past the bound: refused without looking at all of it and without
// recursion (a recursive walk or a dump would overflow the stack).
TEST(BoundedJsonValueDeep, FarPastTheBoundIsRefused) {
    for (const bool objects : {false, true}) {
        const json v = nested_value(100'000, objects, 0);
        EXPECT_FALSE(quorvane::utils::json_nesting_within_bound(v)) << (objects ? "objects" : "arrays");
    }
}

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

// Files a person writes: a member given twice is refused by its path, in any
// object and under arrays; the same key in two objects is no duplicate.
TEST(BoundedJsonUniqueMembers, ADuplicateIsNamedByItsPath) {
    using quorvane::utils::DuplicateJsonMember;
    using quorvane::utils::parse_json_unique_members;
    struct Case {
        const char *text;
        const char *path; // empty: accepted
    };
    const Case cases[] = {
        {R"({"a": 1, "a": 2})", "a"},
        {R"({"a": {"b": "x", "b": 8}})", "a.b"},
        {R"({"s": {"f": [{"n": 1}, {"n": 1, "t": 2, "n": 3}]}})", "s.f[1].n"},
        {R"([[{"k": 1}], {"k": 1, "k": 1}])", "[1].k"},
        {R"({"a": {"k": 1}, "b": {"k": 1}, "k": [{"k": 1}, {"k": 2}]})", ""},
        {R"({"k": {"k": {"k": 1}}})", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            const json doc = parse_json_unique_members(c.text);
            EXPECT_STREQ(c.path, "");
            EXPECT_EQ(doc, parse_json_bounded(c.text));
        } catch (const DuplicateJsonMember &e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(std::string(e.what()), std::string("member '") + c.path + "' is given more than once");
        }
    }
    // A key of outside text is shown escaped and short.
    try {
        (void)parse_json_unique_members("{\"" + std::string(1000, 'x') + "\u202e\": 1, \"" + std::string(1000, 'x') +
                                        "\u202e\": 2}");
        ADD_FAILURE() << "accepted";
    } catch (const DuplicateJsonMember &e) {
        EXPECT_LT(std::string(e.what()).size(), 300u);
        EXPECT_EQ(std::string(e.what()).find("\xe2\x80\xae"), std::string::npos);
    }
    // The other reader keeps the last copy, as before.
    EXPECT_EQ(parse_json_bounded(R"({"a": 1, "a": 2})").at("a"), 2);
    // Still bounded in depth.
    EXPECT_THROW((void)parse_json_unique_members(nested_arrays(kJsonMaxDepth + 1)), json::parse_error);
}

TEST(BoundedJsonFuzzCorpus, Replays) { quorvane::test::replay_fuzz_corpus("bounded_json", LLVMFuzzerTestOneInput); }

} // namespace
