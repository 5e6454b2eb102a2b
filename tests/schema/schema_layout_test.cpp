// Canonical layout texts, sizes and hashes of field lists; the version text,
// the layout-text builder and the hex form of hashes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "schema/blds_builder.hpp"
#include "schema/schema_info.hpp"
#include "schema/schema_library.hpp"
#include "utils/crypto_utils.hpp"

namespace quorvane::schema {
namespace {

// One field list with its expected layout text and struct size. The expected hash is not stored,
// because the test derives it from blds.
struct LayoutCase {
    const char *label;
    std::vector<SchemaFieldDef> fields;
    std::string blds;
    uint64_t size;
};

// Builds a field with only name, type and count set; unit and description keep their defaults.
// Count 1 stands for a plain, non-array member.
SchemaFieldDef field(const std::string &name, const std::string &type, uint32_t count = 1) {
    SchemaFieldDef f;
    f.name = name;
    f.type = type;
    f.count = count;
    return f;
}

// The table is built once, on the first call. The "example" case must stay first, because the
// pinned-digest test takes its fields from index 0.
const std::vector<LayoutCase> &layout_cases() {
    // Sizes follow natural alignment with tail padding. In "example", ts takes bytes 0-7, samples
    // 8-23 and flag byte 24; the 25 bytes are rounded up to 32, a multiple of 8. In "small
    // arrays", b starts at 2 and c ends at 9, which rounds up to 10. In "every type word", the
    // last member ends at byte 50, which rounds up to 56.
    static const std::vector<LayoutCase> cases = {
        {"example", {field("ts", "float64"), field("samples", "float32", 4), field("flag", "bool")},
         "ts:f64;samples:f32[4];flag:b", 32},
        {"small arrays", {field("a", "uint8"), field("b", "uint16"), field("c", "char", 5)}, "a:u8;b:u16;c:c[5]", 10},
        {"char label", {field("id", "uint32"), field("label", "char", 16)}, "id:u32;label:c[16]", 20},
        {"count 1 unbracketed", {field("x", "int16", 1), field("z", "int16", 2)}, "x:i16;z:i16[2]", 6},
        {"every type word",
         {field("a", "float32"), field("b", "float64"), field("c", "int8"), field("d", "int16"), field("e", "int32"),
          field("f", "int64"), field("g", "uint8"), field("h", "uint16"), field("i", "uint32"), field("j", "uint64"),
          field("k", "bool"), field("l", "char")},
         "a:f32;b:f64;c:i8;d:i16;e:i32;f:i64;g:u8;h:u16;i:u32;j:u64;k:b;l:c", 56},
        {"tail padding to largest alignment", {field("big", "int64"), field("tiny", "int8")}, "big:i64;tiny:i8", 16},
        {"byte-only struct", {field("c", "char", 3)}, "c:c[3]", 3},
        {"empty", {}, "", 0},
    };
    return cases;
}

TEST(ComputeLayoutInfo, CanonicalTextSizeAndHash) {
    for (const LayoutCase &c : layout_cases()) {
        SCOPED_TRACE(c.label);
        const SchemaInfo info = SchemaLibrary::compute_layout_info(c.fields, "S@1.slot");
        EXPECT_EQ(info.name, "S@1.slot");
        EXPECT_EQ(info.blds, c.blds);
        EXPECT_EQ(info.struct_size, c.size);
        EXPECT_EQ(info.version.to_string(), "1.0.0");
        // An empty field list is expected to carry the zero-initialised hash, not the BLAKE2b
        // digest of zero bytes.
        const SchemaHash expected =
            c.blds.empty() ? SchemaHash{} : crypto::compute_blake2b_array(c.blds.data(), c.blds.size());
        EXPECT_EQ(info.hash, expected);
    }
}

// The table test computes its expected hash with the project's own crypto helper, so a mistake in
// that helper would go unnoticed there. The fixed digest here catches it, and also any change to
// the canonical text.
TEST(ComputeLayoutInfo, HashIsBlake2b256OfTheText) {
    // BLAKE2b with a 32-byte digest of "ts:f64;samples:f32[4];flag:b", computed independently.
    const SchemaInfo info = SchemaLibrary::compute_layout_info(layout_cases()[0].fields, "x");
    EXPECT_EQ(SchemaLibrary::hash_to_hex(info.hash),
              "132b7e355e9f0badcb11b632d8d04c9e31af840077adfd3f242e2062f6d2a284");
}

TEST(ComputeLayoutInfo, RefusesUnknownTypesAndAmbiguousNames) {
    struct Refusal {
        std::vector<SchemaFieldDef> fields;
        const char *text;
    };
    // Type words must match exactly: case counts, spaces are not trimmed, and "float" or "double"
    // are no aliases. With several bad fields the first one is reported, so 'double' is named and
    // 'half' is not. Names may not contain the characters that the layout text uses as separators:
    // colon, semicolon and square brackets.
    const Refusal refusals[] = {
        {{field("x", "float")}, "Unknown schema field type: 'float'"},
        {{field("x", "")}, "Unknown schema field type: ''"},
        {{field("x", "Float32")}, "Unknown schema field type: 'Float32'"},
        {{field("x", " int8")}, "Unknown schema field type: ' int8'"},
        {{field("ok", "int8"), field("x", "double"), field("y", "half")}, "Unknown schema field type: 'double'"},
        {{field("a:b", "int8")}, "Invalid schema field name: 'a:b'"},
        {{field("a;b", "int8")}, "Invalid schema field name: 'a;b'"},
        {{field("a[2", "int8")}, "Invalid schema field name: 'a[2'"},
        {{field("a]", "int8")}, "Invalid schema field name: 'a]'"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.text);
        try {
            SchemaLibrary::compute_layout_info(r.fields, "x");
            // ADD_FAILURE records the failure without leaving the test, so the remaining refusals
            // are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), r.text);
        }
    }
}

TEST(ComputeLayoutInfo, NamesThatCouldCollideAreRefusedNotHashedAlike) {
    // Unescaped, {"a:u8;b", uint8} and {"a", uint8},{"b", uint8} would both give "a:u8;b:u8".
    const SchemaInfo plain = SchemaLibrary::compute_layout_info({field("a", "uint8"), field("b", "uint8")}, "x");
    EXPECT_EQ(plain.blds, "a:u8;b:u8");
    EXPECT_THROW(SchemaLibrary::compute_layout_info({field("a:u8;b", "uint8")}, "x"), std::invalid_argument);
}

TEST(SchemaVersion, DecimalTextWithoutLeadingZeros) {
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the commas inside the braces.
    EXPECT_EQ((SchemaVersion{1, 0, 0}).to_string(), "1.0.0");
    EXPECT_EQ((SchemaVersion{10, 2, 300}).to_string(), "10.2.300");
    EXPECT_EQ((SchemaVersion{0, 0, 7}).to_string(), "0.0.7");
    // 65535 is the largest unsigned 16-bit value, so each part must hold at least that range.
    EXPECT_EQ((SchemaVersion{65535, 65535, 65535}).to_string(), "65535.65535.65535");
    // A default-made version is 1.0.0 rather than 0.0.0, the same version that compute_layout_info
    // reports.
    EXPECT_EQ(SchemaVersion{}.to_string(), "1.0.0");
}

// A member is written as name:type@offset:size, so offset 4 and size 2 give "@4:2". The separator
// appears only between members, which lets text() be read after any number of additions.
TEST(BLDSBuilder, MembersJoinedBySemicolon) {
    BLDSBuilder b;
    EXPECT_EQ(b.text(), "");
    b.add_member("magic_number", "u32", 0, 4);
    EXPECT_EQ(b.text(), "magic_number:u32@0:4");
    b.add_member("version_major", "u16", 4, 2);
    EXPECT_EQ(b.text(), "magic_number:u32@0:4;version_major:u16@4:2");
    // The type text is passed through as given, array brackets included; the size argument is the
    // whole member's 1600 bytes.
    b.add_member("reserved_header", "u8[1600]", 2496, 1600);
    EXPECT_EQ(b.text(), "magic_number:u32@0:4;version_major:u16@4:2;reserved_header:u8[1600]@2496:1600");
}

TEST(HashToHex, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
    SchemaHash h{};
    h[0] = 0xAB;
    EXPECT_EQ(SchemaLibrary::hash_to_hex(h), "ab" + std::string(62, '0'));
    // The bytes run from 0x01 in steps of 8 up to 31 * 8 + 1 = 249, which is 0xf9 and still fits a
    // byte. Swapped nibbles would show at once, with "10" in place of the leading "01", and so
    // would a dropped leading zero.
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 8 + 1);
    EXPECT_EQ(SchemaLibrary::hash_to_hex(h), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
    EXPECT_EQ(SchemaLibrary::hash_to_hex(SchemaHash{}), std::string(64, '0'));
}

TEST(SchemaEntry, DefaultMadeEntry) {
    // A default entry has version 1, the same number that a schema document without a "version"
    // key gets.
    const SchemaEntry e;
    EXPECT_TRUE(e.schema_id.empty());
    EXPECT_EQ(e.version, 1u);
    EXPECT_TRUE(e.slot_fields.empty() && e.flexzone_fields.empty());
    EXPECT_EQ(e.slot_info.hash, SchemaHash{});
    EXPECT_EQ(e.flexzone_info.struct_size, 0u);
    EXPECT_EQ(e.slot_info.version.to_string(), "1.0.0");
    EXPECT_EQ(SchemaFieldDef{}.count, 1u);
}

} // namespace
} // namespace quorvane::schema
