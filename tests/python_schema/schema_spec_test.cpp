/*
 * Follows a schema from JSON to a SchemaSpec, and from there to canonical text, a 32-byte hash and
 * queue field records. A table of inline schemas fixes the parsed result or the exact error text
 * for each row. The later tests build specs by parser or by hand and compare them with golden
 * texts and hashes, so a change to the canonical form shows up here. The last test hands the
 * libFuzzer entry point to a corpus replay.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scripting/python/schema_spec.hpp"
#include "support/fuzz_replay.hpp"
#include "utils/format_tools.hpp"

namespace quorvane::scripting {
namespace {

using json = nlohmann::json;
using Expose = SchemaSpec::ExposeAs;

// One inline schema and what parsing it gives: an error text, or the fields.
struct InlineCase {
    const char *label;
    const char *text;
    // Compared as a whole with the exception's text, so rewording a parser message means changing
    // its row.
    const char *error; // null: accepted
    // This and the members below are compared only when error is null. Their defaults describe a
    // plain ctypes schema, so a row spells out just what differs.
    std::vector<FieldDef> fields = {};
    Expose expose = Expose::Ctypes;
    std::string packing = "aligned";
    std::string dtype = "";
    std::vector<int64_t> shape = {};
};

// Expected fields are listed as name, type, count and length; a count left out of the JSON becomes
// 1 and a length becomes 0. Rows with two faults fix the order of the checks. For example, type u8
// with count 0 reports the unknown type, and a name with a bar but no type reports the name. In
// numpy_array mode, fields and packing are not even checked, so "sideways" passes and packing
// stays "aligned".
const InlineCase kInlineCases[] = {
    {"minimal", R"({"fields":[{"name":"x","type":"float64"}]})", nullptr, {{"x", "float64", 1, 0}}},
    {"packed", R"({"packing":"packed","fields":[{"name":"x","type":"uint8"}]})", nullptr,
     {{"x", "uint8", 1, 0}}, Expose::Ctypes, "packed"},
    {"string with length", R"({"fields":[{"name":"s","type":"string","length":16}]})", nullptr,
     {{"s", "string", 1, 16}}},
    {"numeric keeps its length", R"({"fields":[{"name":"x","type":"int16","length":5}]})", nullptr,
     {{"x", "int16", 1, 5}}},
    {"numpy without shape", R"({"expose_as":"numpy_array","dtype":"uint8"})", nullptr, {}, Expose::NumpyArray,
     "aligned", "uint8"},
    {"numpy shape", R"({"expose_as":"numpy_array","dtype":"float32","shape":[4,4]})", nullptr, {},
     Expose::NumpyArray, "aligned", "float32", {4, 4}},
    {"numpy shape 3 refused", R"({"expose_as":"numpy_array","dtype":"float32","shape":3})",
     "Schema: 'shape' must be an array of integers, got 3"},
    {"numpy ignores bad fields and packing",
     R"({"expose_as":"numpy_array","dtype":"int8","fields":7,"packing":"sideways"})", nullptr, {},
     Expose::NumpyArray, "aligned", "int8"},
    {"numpy shape 2.5", R"({"expose_as":"numpy_array","dtype":"float32","shape":[2.5]})",
     "Schema: 'shape[0]' must be an integer from 0 to 9223372036854775807, got 2.5"},
    {"numpy shape -1", R"({"expose_as":"numpy_array","dtype":"float32","shape":[4,-1]})",
     "Schema: 'shape[1]' must be an integer from 0 to 9223372036854775807, got -1"},
    {"numpy without dtype", R"({"expose_as":"numpy_array","shape":[1]})",
     "Schema: 'numpy_array' mode requires a 'dtype' string"},
    {"numpy dtype not string", R"({"expose_as":"numpy_array","dtype":4})",
     "Schema: 'dtype' must be a string, got 4"},
    {"unknown expose_as", R"({"expose_as":"arrow"})", "Schema: unknown 'expose_as' value 'arrow'"},
    {"bad packing", R"({"packing":"tight","fields":[{"name":"x","type":"uint8"}]})",
     "Schema: 'packing' must be 'aligned' or 'packed'"},
    {"no fields", R"({"packing":"packed"})", "Schema: ctypes mode requires a 'fields' array"},
    {"fields not array", R"({"fields":{"name":"x"}})",
     "Schema: 'fields' must be an array of objects, got {\"name\":\"x\"}"},
    {"field not object", R"({"fields":["x"]})", "Schema: 'fields[0]' must be an object, got \"x\""},
    {"field name not string", R"({"fields":[{"name":3,"type":"uint8"}]})",
     "Schema: 'fields[0].name' must be a string, got 3"},
    {"field type not string", R"({"fields":[{"name":"x","type":["uint8"]}]})",
     "Schema: 'fields[0].type' must be a string, got [\"uint8\"]"},
    {"colon in name", R"({"fields":[{"name":"a:b","type":"uint8"}]})",
     "Schema: field name 'a:b' must not contain ':' or '|'"},
    {"bar in name", R"({"fields":[{"name":"a|b","type":"uint8"}]})",
     "Schema: field name 'a|b' must not contain ':' or '|'"},
    {"separator checked before type", R"({"fields":[{"name":"a|b"}]})",
     "Schema: field name 'a|b' must not contain ':' or '|'"},
    {"missing type", R"({"fields":[{"name":"x"}]})", "Schema: field 'x' missing 'type'"},
    {"char refused inline", R"({"fields":[{"name":"c","type":"char","count":8}]})",
     "Schema: field 'c' has unknown type 'char'"},
    {"count 0", R"({"fields":[{"name":"x","type":"uint8","count":0}]})",
     "Schema: 'fields[0].count' must be an integer from 1 to 4294967295, got 0"},
    // No number is converted by a cast: each of these once became a small or
    // an enormous field.
    {"count -1", R"({"fields":[{"name":"x","type":"uint8","count":-1}]})",
     "Schema: 'fields[0].count' must be an integer from 1 to 4294967295, got -1"},
    {"count 2^32+1", R"({"fields":[{"name":"x","type":"uint8","count":4294967297}]})",
     "Schema: 'fields[0].count' must be an integer from 1 to 4294967295, got 4294967297"},
    {"count 2^40", R"({"fields":[{"name":"x","type":"uint8","count":1099511627776}]})",
     "Schema: 'fields[0].count' must be an integer from 1 to 4294967295, got 1099511627776"},
    {"count 1.5", R"({"fields":[{"name":"x","type":"uint8","count":1.5}]})",
     "Schema: 'fields[0].count' must be an integer from 1 to 4294967295, got 1.5"},
    {"count true", R"({"fields":[{"name":"x","type":"int32","count":true}]})",
     "Schema: 'fields[0].count' must be an integer from 1 to 4294967295, got true"},
    {"count text", R"({"fields":[{"name":"x","type":"uint8","count":"2"}]})",
     "Schema: 'fields[0].count' must be an integer from 1 to 4294967295, got \"2\""},
    {"length 2^32+16", R"({"fields":[{"name":"a","type":"uint8"},{"name":"s","type":"string","length":4294967312}]})",
     "Schema: 'fields[1].length' must be an integer from 0 to 4294967295, got 4294967312"},
    {"schema not object", "[]", "Schema: the document must be an object, got []"},
    {"expose_as number", R"({"expose_as":1})", "Schema: 'expose_as' must be a string, got 1"},
    {"packing false", R"({"packing":false,"fields":[]})", "Schema: 'packing' must be a string, got false"},
    {"string without length", R"({"fields":[{"name":"s","type":"string"}]})",
     "Schema: field 's' of type 'string' requires 'length' > 0"},
    {"bytes length 0", R"({"fields":[{"name":"b","type":"bytes","length":0}]})",
     "Schema: field 'b' of type 'bytes' requires 'length' > 0"},
    {"type checked before count", R"({"fields":[{"name":"x","type":"u8","count":0}]})",
     "Schema: field 'x' has unknown type 'u8'"},
    {"empty fields", R"({"fields":[]})", "Schema: 'fields' array must not be empty"},
    {"first failing field decides", R"({"fields":[{"name":"a","type":"uint8"},{"name":"b","type":"x"}]})",
     "Schema: field 'b' has unknown type 'x'"},
};

// gtest finds this by argument-dependent lookup, so it has to stay in InlineCase's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const InlineCase &c, std::ostream *os) { *os << c.label; }

class InlineSchema : public ::testing::TestWithParam<InlineCase> {};

TEST_P(InlineSchema, ParsesOrRefusesWithItsText) {
    const InlineCase &c = GetParam();
    const json j = json::parse(c.text);
    if (c.error) {
        try {
            // The JSON library's own exceptions do not derive from runtime_error, so one that
            // leaks out of the parser passes the handler below and fails the test. A wrong "type"
            // therefore has to be reported by the schema code itself.
            parse_schema_json(j);
            // Returns from the test body after recording the failure, so an accepted schema does
            // not go on to the field checks.
            FAIL() << "accepted: " << c.text;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        return;
    }
    const SchemaSpec spec = parse_schema_json(j);
    EXPECT_TRUE(spec.has_schema);
    EXPECT_EQ(spec.expose_as, c.expose);
    EXPECT_EQ(spec.packing, c.packing);
    EXPECT_EQ(spec.numpy_dtype, c.dtype);
    EXPECT_EQ(spec.numpy_shape, c.shape);
    // An assertion and not an expectation, because the loop below indexes both vectors by the
    // expected size.
    ASSERT_EQ(spec.fields.size(), c.fields.size());
    for (size_t i = 0; i < c.fields.size(); ++i) {
        EXPECT_EQ(spec.fields[i].name, c.fields[i].name);
        EXPECT_EQ(spec.fields[i].type_str, c.fields[i].type_str);
        EXPECT_EQ(spec.fields[i].count, c.fields[i].count);
        EXPECT_EQ(spec.fields[i].length, c.fields[i].length);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InlineSchema, ::testing::ValuesIn(kInlineCases),
                         [](const ::testing::TestParamInfo<InlineCase> &info) {
                             // gtest allows only letters, digits and underscores here and wants
                             // unique names. "count -1" becomes count__1, so two labels must not
                             // differ in punctuation alone.
                             std::string name;
                             // The cast is needed because isalnum() is undefined for a negative
                             // char.
                             for (const char *p = info.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(ResolveSchema, NullGivesTheEmptySpec) {
    // A default-made json value is null, which means that no schema was configured. That is not an
    // error: has_schema tells this spec from a parsed one.
    const SchemaSpec spec = resolve_schema(json(), false, {"Producer config", "slot_schema"}, {});
    EXPECT_FALSE(spec.has_schema);
    EXPECT_EQ(spec.expose_as, Expose::Ctypes);
    EXPECT_TRUE(spec.fields.empty());
    EXPECT_EQ(spec.packing, "aligned");
}

TEST(ResolveSchema, ObjectGoesToTheParser) {
    // Even with the flexzone flag set, an inline object has its fields at the top level, unlike a
    // library entry, which nests them under "flexzone".
    const SchemaSpec spec = resolve_schema(json::parse(R"({"fields":[{"name":"x","type":"bool"}]})"), true,
                                           {"Producer config", "flexzone_schema"}, {});
    ASSERT_EQ(spec.fields.size(), 1u);
    EXPECT_EQ(spec.fields[0].type_str, "bool");
}

// Builds a spec without the parser, so its checks and defaults do not apply: count and length must
// be given for each field.
SchemaSpec fields_spec(std::vector<FieldDef> fields, const char *packing = "aligned") {
    SchemaSpec s;
    s.has_schema = true;
    s.fields = std::move(fields);
    s.packing = packing;
    return s;
}

std::string hex_hash(const SchemaSpec &slot, const SchemaSpec &fz) {
    // The hash is a string of raw bytes, so 32 bytes become the 64 hex digits seen in the tests.
    return format_tools::bytes_to_hex(channel_schema_hash(slot, fz));
}

TEST(CanonicalText, SpecExampleWithSlotAndFlexzone) {
    const SchemaSpec slot = parse_schema_json(json::parse(
        R"({"fields":[{"name":"ts","type":"float64"},{"name":"label","type":"string","length":16},
                      {"name":"samples","type":"float32","count":8}]})"));
    const SchemaSpec fz = parse_schema_json(json::parse(R"({"fields":[{"name":"gain","type":"float64"}]})"));
    // Each part opens with its own prefix, and the same bar that separates fields also separates
    // slot from flexzone. The label field has no count in the JSON and gives 1:16; samples has no
    // length and gives 8:0.
    EXPECT_EQ(channel_schema_text(slot, fz),
              "slot:ts:float64:1:0|label:string:1:16|samples:float32:8:0|fz:gain:float64:1:0");
    EXPECT_EQ(hex_hash(slot, fz), "6992741c26c79a024e713c852fb1141ebdbc94ffcee77d4436dc5e1a6b41c7e6");
}

TEST(CanonicalText, SlotOnlyFlexzoneOnlyAndNone) {
    const SchemaSpec none;
    const SchemaSpec fz = fields_spec({{"gain", "float64", 1, 0}});
    const SchemaSpec slot = fields_spec({{"flag", "uint8", 1, 0}, {"ts", "float64", 1, 0}});
    // A part without a schema leaves out its prefix and the joining bar as well.
    EXPECT_EQ(channel_schema_text(slot, none), "slot:flag:uint8:1:0|ts:float64:1:0");
    EXPECT_EQ(hex_hash(slot, none), "48f9fa6616dd045047b3466c42750864adb7a8825cd118489f16c1461e8e355d");
    EXPECT_EQ(channel_schema_text(none, fz), "fz:gain:float64:1:0");
    EXPECT_EQ(hex_hash(none, fz), "77f4d63d389eb8c686c42ac5348b15c75cdcae332b9fa348fe52f1be5742f038");
    EXPECT_EQ(channel_schema_text(none, none), "");
    // With neither part present the result is an empty string, not the hash of an empty text, so
    // callers can tell "no schema" by its size.
    EXPECT_EQ(channel_schema_hash(none, none), "");
    EXPECT_EQ(channel_schema_hash(slot, none).size(), 32u);
}

TEST(CanonicalText, NumpySlot) {
    const SchemaSpec slot =
        parse_schema_json(json::parse(R"({"expose_as":"numpy_array","dtype":"float32","shape":[4,4]})"));
    // The numpy form is the dtype followed by one number per dimension, so a 4 by 4 array ends in
    // 4:4.
    EXPECT_EQ(channel_schema_text(slot, SchemaSpec{}), "slot:numpy_array:float32:4:4");
    EXPECT_EQ(hex_hash(slot, SchemaSpec{}), "9c5a51d6f11ee7e6b1d95d9380d0ec3f060f9d6950535b01eaceb6b54c6fd0fa");
    const SchemaSpec bare = parse_schema_json(json::parse(R"({"expose_as":"numpy_array","dtype":"uint8"})"));
    // The starting "x" has to survive, which shows that the function appends to the text and does
    // not replace it. Without a shape the text stops after the dtype.
    std::string out = "x";
    append_schema_canonical(out, "", bare);
    EXPECT_EQ(out, "xnumpy_array:uint8");
    SchemaSpec negative = bare;
    // The parser refuses negative dimensions, so this one is set by hand. The writer does no check
    // of its own and prints the sign as it stands.
    negative.numpy_shape = {-1, 7};
    out.clear();
    append_schema_canonical(out, "p:", negative);
    EXPECT_EQ(out, "p:numpy_array:uint8:-1:7");
}

TEST(CanonicalText, PackingIsNotPartOfTheHash) {
    const SchemaSpec aligned = fields_spec({{"flag", "uint8", 1, 0}, {"ts", "float64", 1, 0}}, "aligned");
    const SchemaSpec packed = fields_spec({{"flag", "uint8", 1, 0}, {"ts", "float64", 1, 0}}, "packed");
    // The two records differ in layout, 16 bytes when aligned against 9 when packed, yet hash
    // alike. An equal hash therefore says nothing about packing.
    EXPECT_EQ(channel_schema_hash(aligned, SchemaSpec{}), channel_schema_hash(packed, SchemaSpec{}));
}

TEST(CanonicalText, NumericLengthAndStringFormAppear) {
    const SchemaSpec s = parse_schema_json(json::parse(
        R"({"fields":[{"name":"n","type":"uint32","length":3},{"name":"s","type":"string","length":16}]})"));
    std::string out;
    append_schema_canonical(out, "", s);
    // A length on a numeric field has no effect on its ctypes type but is still written, so n with
    // length 3 and n without one give different texts.
    EXPECT_EQ(out, "n:uint32:1:3|s:string:1:16");
}

// Same shape as the ZeroMQ queues' field record.
struct ItemField {
    // The conversion is a template that fills members of these names. The zero defaults differ
    // from the expected counts, so a member left unset would be noticed.
    std::string type_str;
    uint32_t count = 0;
    uint32_t length = 0;
};

TEST(ZmqFields, FieldsAreCopiedInOrder) {
    const SchemaSpec s = fields_spec({{"a", "float32", 8, 0}, {"b", "string", 1, 16}, {"c", "bool", 1, 0}});
    // The second argument is the block size for specs without fields. This spec has fields, so 999
    // must not turn up in the result.
    const auto out = schema_spec_to_zmq_fields<ItemField>(s, 999);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].type_str, "float32");
    EXPECT_EQ(out[0].count, 8u);
    EXPECT_EQ(out[1].type_str, "string");
    EXPECT_EQ(out[1].length, 16u);
    EXPECT_EQ(out[2].type_str, "bool");
}

TEST(ZmqFields, NumpyAndEmptySpecsTravelAsOneBytesBlock) {
    const SchemaSpec np = parse_schema_json(json::parse(R"({"expose_as":"numpy_array","dtype":"float32"})"));
    // The two specs reach the same result from different states: the numpy one has a schema but no
    // field list, the default one has no schema. In both cases the length is the size passed in,
    // 64.
    for (const SchemaSpec &s : {np, SchemaSpec{}}) {
        const auto out = schema_spec_to_zmq_fields<ItemField>(s, 64);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type_str, "bytes");
        EXPECT_EQ(out[0].count, 1u);
        EXPECT_EQ(out[0].length, 64u);
    }
}

TEST(SchemaSpecFuzzCorpus, Replays) { quorvane::test::replay_fuzz_corpus("schema_spec", LLVMFuzzerTestOneInput); }

} // namespace
} // namespace quorvane::scripting
