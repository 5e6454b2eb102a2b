// The item layout and the item frame, byte for byte: layouts aligned and
// packed, the worked example, the shortest encodings, round trips of every
// type, and one table of frames refused and accepted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hub/endpoints/item_frame.hpp"
#include "support/fuzz_replay.hpp"

namespace quorvane::test::item_frame {
namespace {

using hub::ZmqSchemaField;
using namespace hub::wire_detail;
using Bytes = std::vector<uint8_t>;

// Keeps only the hex digits, so spaces are for the reader and pieces can be joined without a
// separator. "94 CE" gives the bytes 0x94 and 0xCE; sixty letters C give thirty bytes 0xCC. An
// empty text gives an empty message, and a digit left without a partner is dropped.
Bytes hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies the bytes out, so the result stays valid after the msgpack buffer is gone.
Bytes bytes_of(const msgpack::sbuffer &b) { return Bytes(b.data(), b.data() + b.size()); }

// The item must be at least layout.item_size bytes long, since the fields are read from it at
// their layout offsets. With the defaults the header is 17 bytes long: number 0 under an all-zero
// tag.
Bytes encode(const FieldLayout &layout, const void *item, uint64_t seq = 0, const FrameTag &tag = {}) {
    msgpack::sbuffer buf;
    encode_frame(buf, tag, seq, layout.fields, item);
    return bytes_of(buf);
}

// The item is filled with 0xAA before decoding. A byte that reads zero afterwards was therefore
// written by decode_frame, which gives the checks on padding and refused fields their meaning.
DecodedFrame decode(const FieldLayout &layout, const Bytes &frame, std::vector<uint8_t> &item) {
    item.assign(layout.item_size, 0xAA);
    return decode_frame(frame.data(), frame.size(), layout.fields, item.data(), item.size());
}

// Aligned places each field at a multiple of its element size and rounds the item up to its
// largest alignment. The uint8 sits at 0, the float64 at 8 and the three int16 at 16; they end at
// 22, which is rounded to 24. Packed simply adds up 1 + 8 + 6 = 15.
TEST(ItemLayout, AlignedAndPacked) {
    const std::vector<ZmqSchemaField> a{{"uint8", 1, 0}, {"float64", 1, 0}, {"int16", 3, 0}};
    const FieldLayout al = compute_field_layout(a, "aligned");
    ASSERT_EQ(al.fields.size(), 3U);
    EXPECT_EQ(al.fields[0].offset, 0U);
    EXPECT_EQ(al.fields[1].offset, 8U);
    EXPECT_EQ(al.fields[2].offset, 16U);
    EXPECT_EQ(al.fields[2].byte_size, 6U);
    // A numeric field with more than one element is a blob: it travels as a single bin value
    // instead of one number per element.
    EXPECT_TRUE(al.fields[2].is_blob);
    EXPECT_FALSE(al.fields[1].is_blob);
    EXPECT_EQ(al.item_size, 24U);
    const FieldLayout pk = compute_field_layout(a, "packed");
    EXPECT_EQ(pk.fields[1].offset, 1U);
    EXPECT_EQ(pk.fields[2].offset, 9U);
    EXPECT_EQ(pk.item_size, 15U);

    // The rounding follows the widest field, not a fixed 8: the last int8 ends at 9, and the int32
    // makes the item 12 bytes long.
    const std::vector<ZmqSchemaField> b{{"int8", 1, 0}, {"int32", 1, 0}, {"int8", 1, 0}};
    const FieldLayout bl = compute_field_layout(b, "aligned");
    EXPECT_EQ(bl.fields[1].offset, 4U);
    EXPECT_EQ(bl.fields[2].offset, 8U);
    EXPECT_EQ(bl.item_size, 12U);
    const FieldLayout bp = compute_field_layout(b, "packed");
    EXPECT_EQ(bp.fields[1].offset, 1U);
    EXPECT_EQ(bp.fields[2].offset, 5U);
    EXPECT_EQ(bp.item_size, 6U);

    // Anything but "packed" is aligned for the layout itself.
    EXPECT_EQ(compute_field_layout(b, "Packed").item_size, 12U);
    EXPECT_EQ(compute_field_layout({}, "aligned").item_size, 0U);
    // Strings and bytes have alignment 1, so 3 and 5 bytes stand next to each other and need no
    // padding.
    EXPECT_EQ(compute_field_layout({{"string", 1, 3}, {"bytes", 1, 5}}, "aligned").item_size, 8U);
}

TEST(ItemLayout, InvalidTypeNames) {
    EXPECT_EQ(hub::find_invalid_type({{"uint8", 1, 0}, {"float64", 1, 0}}), "");
    // Names are case-sensitive, and the first bad one in schema order is returned: Float64,
    // although char after it is not a type name either.
    EXPECT_EQ(hub::find_invalid_type({{"uint8", 1, 0}, {"Float64", 1, 0}, {"char", 1, 0}}), "Float64");
    EXPECT_EQ(hub::find_invalid_type({{"", 1, 0}}), "");
}

// One small item with its frame written out in full, the place to look first when the format is in
// question.
TEST(ItemFrame, WorkedExample) {
    const FieldLayout layout = compute_field_layout({{"uint8", 1, 0}, {"float64", 1, 0}}, "aligned");
    std::vector<uint8_t> item(layout.item_size, 0);
    item[0] = 7;
    const double v = 1.5;
    // Offset 8 is where the aligned layout puts the float64; bytes 1 to 7 are padding.
    std::memcpy(item.data() + 8, &v, sizeof v);
    const Bytes frame = encode(layout, item.data());
    // 94 opens an array of four: the magic as a uint32 (CE and four bytes), the tag as a bin of
    // eight bytes (C4 08), the number 0 and the field array. 92 announces two fields: 07, then CB
    // with the double 1.5 in big-endian order. That is 17 + 1 + 1 + 9 = 28 bytes.
    EXPECT_EQ(frame, hex("94 CE 51 52 56 51 C4 08 00 00 00 00 00 00 00 00 00 92 07 CB 3F F8 00 00 00 00 00 00"));
    EXPECT_EQ(frame.size(), 28U);
    // The buffer must be larger than this frame, because a sequence number can take up to nine
    // bytes in MessagePack and takes only one here.
    EXPECT_EQ(receive_buffer_size(layout.fields), 50U);

    std::vector<uint8_t> back;
    const DecodedFrame d = decode(layout, frame, back);
    ASSERT_TRUE(d.accepted());
    EXPECT_TRUE(d.has_tag);
    EXPECT_EQ(d.tag, FrameTag{});
    EXPECT_EQ(d.seq, 0U);
    EXPECT_EQ(back, item); // padding bytes 1..7 zero
}

TEST(ItemFrame, ShortestForms) {
    // One field at a time, value bytes after the 17-byte header (seq 0).
    struct Case {
        ZmqSchemaField field;
        Bytes value;
        std::string encoded;
    };
    // Gives the value's bytes as they lie in memory, which is how an item holds them. The encoded
    // column is in big-endian order instead, as MessagePack requires.
    const auto le = [](auto v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    // The integer cases stand at the borders between encodings. A positive value takes an unsigned
    // form even in a signed field, so int16 200 is CC C8; -32 is the last value that fits in one
    // byte, and -33 needs the D0 marker.
    const Case cases[] = {
        {{"int16", 1, 0}, le(int16_t{200}), "CC C8"},
        {{"int16", 1, 0}, le(int16_t{-200}), "D1 FF 38"},
        {{"int8", 1, 0}, le(int8_t{-32}), "E0"},
        {{"int8", 1, 0}, le(int8_t{-33}), "D0 DF"},
        {{"int64", 1, 0}, le(int64_t{std::numeric_limits<int64_t>::min()}), "D3 80 00 00 00 00 00 00 00"},
        {{"uint32", 1, 0}, le(uint32_t{65536}), "CE 00 01 00 00"},
        {{"uint64", 1, 0}, le(uint64_t{127}), "7F"},
        {{"bool", 1, 0}, Bytes{2}, "C3"},
        {{"bool", 1, 0}, Bytes{0}, "C2"},
        {{"float32", 1, 0}, le(1.5f), "CA 3F C0 00 00"},
        // Integral floats stay floats, and zero keeps its sign.
        {{"float64", 1, 0}, le(3.0), "CB 40 08 00 00 00 00 00 00"},
        {{"float32", 1, 0}, le(-0.0f), "CA 80 00 00 00"},
        {{"float64", 1, 0}, le(-0.0), "CB 80 00 00 00 00 00 00 00"},
        {{"float32", 1, 0}, le(16777216.0f), "CA 4B 80 00 00"},
        {{"uint8", 4, 0}, Bytes{1, 2, 3, 4}, "C4 04 01 02 03 04"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.type_str + " " + c.encoded);
        const FieldLayout layout = compute_field_layout({c.field}, "aligned");
        ASSERT_EQ(layout.item_size, c.value.size());
        Bytes frame = encode(layout, c.value.data());
        // Index 17 holds the header of the field array, 0x91 for a single field, so the value
        // itself starts at 18.
        const Bytes value(frame.begin() + 18, frame.end());
        EXPECT_EQ(frame[17], 0x91);
        EXPECT_EQ(value, hex(c.encoded));
        std::vector<uint8_t> back;
        ASSERT_TRUE(decode(layout, frame, back).accepted());
        // A bool byte of 2 is sent as C3, plain true, so the original 2 cannot come back from the
        // frame.
        if (c.field.type_str != "bool") {
            EXPECT_EQ(back, c.value);
        }
    }

    // A string of 300 bytes travels as bin 16.
    const FieldLayout s300 = compute_field_layout({{"string", 1, 300}}, "aligned");
    // 300 does not fit the one-byte length of bin 8. C5 is followed by a two-byte length, 01 2C,
    // which is 256 + 44.
    std::vector<uint8_t> text(300, 'x');
    const Bytes f300 = encode(s300, text.data());
    EXPECT_EQ(Bytes(f300.begin() + 18, f300.begin() + 21), hex("C5 01 2C"));
    EXPECT_EQ(f300.size(), 18U + 3U + 300U);

    // Sequence numbers in their shortest form.
    const FieldLayout one = compute_field_layout({{"uint8", 1, 0}}, "aligned");
    const uint8_t zero = 0;
    EXPECT_EQ(encode(one, &zero, 127)[16], 0x7F);
    // 127 is the last number that fits in one byte. From 128 on a marker byte is added, and the
    // field array moves from index 17 to 18.
    const Bytes f128 = encode(one, &zero, 128);
    EXPECT_EQ(Bytes(f128.begin() + 16, f128.begin() + 18), hex("CC 80"));

    // 17 fields: array 16 header.
    const FieldLayout many = compute_field_layout(std::vector<ZmqSchemaField>(17, {"uint8", 1, 0}), "aligned");
    std::vector<uint8_t> zeros(17, 0);
    const Bytes f17 = encode(many, zeros.data());
    EXPECT_EQ(Bytes(f17.begin() + 17, f17.begin() + 20), hex("DC 00 11"));
    std::vector<uint8_t> back;
    EXPECT_TRUE(decode(many, f17, back).accepted());
}

// Every type, scalar and array, with values at their edges; the decoded item
// equals the encoded one byte for byte (padding zero).
class RoundTrip : public ::testing::TestWithParam<const char *> {};

TEST_P(RoundTrip, EveryType) {
    const std::vector<ZmqSchemaField> schema{
        {"bool", 1, 0},   {"int8", 1, 0},    {"uint8", 1, 0},   {"int16", 1, 0},  {"uint16", 1, 0},
        {"int32", 1, 0},  {"uint32", 1, 0},  {"int64", 1, 0},   {"uint64", 1, 0}, {"float32", 1, 0},
        {"float64", 1, 0}, {"string", 1, 5}, {"bytes", 1, 3},   {"int8", 1, 0},   {"float32", 3, 0},
        {"int64", 2, 0},  {"bool", 2, 0},    {"uint16", 1, 0},
    };
    const FieldLayout layout = compute_field_layout(schema, GetParam());
    // Starting from zeros makes the padding zero too, so the whole item can be compared later and
    // not just its fields.
    std::vector<uint8_t> item(layout.item_size, 0);
    // Copies sizeof v bytes, so the argument's type has to be as wide as field i; a plain int
    // would run into the next field. memcpy is used because packed offsets need not be aligned for
    // the type.
    const auto put = [&](size_t i, auto v) { std::memcpy(item.data() + layout.fields[i].offset, &v, sizeof v); };
    put(0, uint8_t{1});
    put(1, std::numeric_limits<int8_t>::min());
    put(2, std::numeric_limits<uint8_t>::max());
    put(3, std::numeric_limits<int16_t>::min());
    put(4, std::numeric_limits<uint16_t>::max());
    put(5, std::numeric_limits<int32_t>::min());
    put(6, std::numeric_limits<uint32_t>::max());
    put(7, std::numeric_limits<int64_t>::min());
    put(8, std::numeric_limits<uint64_t>::max());
    put(9, -1.25f);
    put(10, 6.02214076e23);
    // Holds a NUL and the byte 0xFF: strings are counted bytes, neither cut at a NUL nor checked
    // as text. The explicit length 5 is needed for the same reason.
    std::memcpy(item.data() + layout.fields[11].offset, "h\xffl\0o", 5);
    std::memcpy(item.data() + layout.fields[12].offset, "\0\1\2", 3);
    put(13, int8_t{127});
    const float fl[3] = {1.0f, -0.0f, std::numeric_limits<float>::infinity()};
    std::memcpy(item.data() + layout.fields[14].offset, fl, sizeof fl);
    const int64_t il[2] = {-1, std::numeric_limits<int64_t>::max()};
    std::memcpy(item.data() + layout.fields[15].offset, il, sizeof il);
    // Field 16 is an array of two bools, filled here by a single two-byte value: in little-endian
    // order the first byte is 0 and the second 1.
    put(16, uint16_t{0x0100});
    put(17, uint16_t{12345});

    // The tag bytes differ from each other, so a swapped or shifted tag would show.
    const Bytes frame = encode(layout, item.data(), 99, FrameTag{1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<uint8_t> back;
    const DecodedFrame d = decode(layout, frame, back);
    ASSERT_TRUE(d.accepted()) << static_cast<int>(d.refusal) << " field " << d.bad_field;
    EXPECT_EQ(d.seq, 99U);
    EXPECT_EQ(d.tag, (FrameTag{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(back, item);
    // Encoding the decoded item gives the same frame.
    EXPECT_EQ(encode(layout, back.data(), 99, FrameTag{1, 2, 3, 4, 5, 6, 7, 8}), frame);
    // Written into memory of its exact size, the frame is the same too.
    const FrameTag tag{1, 2, 3, 4, 5, 6, 7, 8};
    // encode_frame_to() is given no buffer length, so the memory must have exactly the size
    // frame_size() returns for the same tag, number and item. The ASSERT stops the test before
    // anything is written if the two disagree.
    ASSERT_EQ(frame_size(tag, 99, layout.fields, item.data()), frame.size());
    Bytes direct(frame.size());
    encode_frame_to(direct.data(), tag, 99, layout.fields, item.data());
    EXPECT_EQ(direct, frame);
}

INSTANTIATE_TEST_SUITE_P(Packing, RoundTrip, ::testing::Values("aligned", "packed"));

// Frames for the schema uint8, float64, string(2): header pieces to splice.
constexpr const char *kHead = "CE 51 52 56 51 C4 08 00 00 00 00 00 00 00 00 00";
// 93 opens an array of three: 07 for the uint8, CB with the double 1.5, and a bin of two bytes
// holding "ab".
constexpr const char *kGoodFields = "93 07 CB 3F F8 00 00 00 00 00 00 C4 02 61 62";

// has_seq tells whether the sequence number was read before the frame was refused; without it, the
// number in the result must not be used.
struct FrameCase {
    const char *what;
    std::string frame;
    FrameRefusal refusal;
    bool has_seq;
};

void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.what; }

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

// Decodes one frame against a fixed schema and compares how far decoding got. The fields lie at
// offsets 0, 8 and 16, and the item is 24 bytes long.
TEST_P(FrameTable, RefusedOrAccepted) {
    const FrameCase &c = GetParam();
    const FieldLayout layout = compute_field_layout({{"uint8", 1, 0}, {"float64", 1, 0}, {"string", 1, 2}}, "aligned");
    std::vector<uint8_t> item;
    const DecodedFrame d = decode(layout, hex(c.frame), item);
    // Compared as integers so that a failure prints numbers.
    EXPECT_EQ(static_cast<int>(d.refusal), static_cast<int>(c.refusal));
    EXPECT_EQ(d.has_seq, c.has_seq);
    if (c.refusal == FrameRefusal::Exception) {
        EXPECT_FALSE(d.error.empty());
    }
    if (c.refusal == FrameRefusal::BadField) {
        // Nothing stale is left: the refused field, the ones after it and the padding read zero.
        for (size_t b = layout.fields[d.bad_field].offset; b < item.size(); ++b) EXPECT_EQ(item[b], 0) << b;
        for (size_t b = 1; b < layout.fields[1].offset; ++b) EXPECT_EQ(item[b], 0) << b;
    }
}

// Two string literals cannot be joined with +; turning one of them into a std::string makes the
// expressions below work.
const std::string S(const char *a) { return a; }

// The message is parsed as a whole before its parts are judged, so "incomplete" has no sequence
// number although its bytes are there. After that come magic, tag, number, field count and fields,
// so only accepted frames and those refused for their fields have one. Extra bytes are accepted as
// long as the message fits: 32 + 3 bytes pass, 32 + 30 are too large.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTable,
    ::testing::Values(
        FrameCase{"good", "94" + S(kHead) + kGoodFields, FrameRefusal::None, true},
        FrameCase{"bytes after the frame", "94" + S(kHead) + kGoodFields + "C0 C0 FF", FrameRefusal::None, true},
        FrameCase{"integer 3 into float64", "94" + S(kHead) + "93 07 03 C4 02 61 62", FrameRefusal::None, true},
        FrameCase{"float32 into float64", "94" + S(kHead) + "93 07 CA 3F C0 00 00 C4 02 61 62", FrameRefusal::None, true},
        // Above the array limit of this schema (max(4, 3 fields)): refused while parsing.
        FrameCase{"5 elements", "95" + S(kHead) + kGoodFields + "00", FrameRefusal::Exception, false},
        FrameCase{"not an array", "CE 51 52 56 51", FrameRefusal::NotFrame, false},
        FrameCase{"wrong magic", "94 CE 51 52 56 52 C4 08 00 00 00 00 00 00 00 00 00" + S(kGoodFields),
                  FrameRefusal::BadMagic, false},
        FrameCase{"negative magic", "94 D2 FF FF FF FF C4 08 00 00 00 00 00 00 00 00 00" + S(kGoodFields),
                  FrameRefusal::Exception, false},
        FrameCase{"magic above 2^32-1", "94 CF 00 00 00 01 51 52 56 51 C4 08 00 00 00 00 00 00 00 00 00" +
                                            S(kGoodFields),
                  FrameRefusal::Exception, false},
        FrameCase{"7-byte tag", "94 CE 51 52 56 51 C4 07 00 00 00 00 00 00 00 00" + S(kGoodFields),
                  FrameRefusal::BadTag, false},
        FrameCase{"str tag", "94 CE 51 52 56 51 A8 00 00 00 00 00 00 00 00 00" + S(kGoodFields),
                  FrameRefusal::BadTag, false},
        FrameCase{"negative sequence number", "94 CE 51 52 56 51 C4 08 00 00 00 00 00 00 00 00 FF" + S(kGoodFields),
                  FrameRefusal::Exception, false},
        FrameCase{"field array one short", "94" + S(kHead) + "92 07 CB 3F F8 00 00 00 00 00 00",
                  FrameRefusal::BadFieldCount, true},
        FrameCase{"uint8 256", "94" + S(kHead) + "93 CD 01 00 03 C4 02 61 62", FrameRefusal::BadField, true},
        FrameCase{"uint8 -1", "94" + S(kHead) + "93 FF 03 C4 02 61 62", FrameRefusal::BadField, true},
        FrameCase{"str for string", "94" + S(kHead) + "93 07 03 A2 61 62", FrameRefusal::BadField, true},
        FrameCase{"bin one byte short", "94" + S(kHead) + "93 07 03 C4 01 61", FrameRefusal::BadField, true},
        FrameCase{"bool for float64", "94" + S(kHead) + "93 07 C3 C4 02 61 62", FrameRefusal::BadField, true},
        FrameCase{"incomplete", "94" + S(kHead) + "93 07 CB 3F F8", FrameRefusal::Exception, false},
        FrameCase{"empty message", "", FrameRefusal::Exception, false},
        FrameCase{"invalid byte", "C1", FrameRefusal::NoObject, false},
        FrameCase{"array 32 of 2^32-1", "DD FF FF FF FF", FrameRefusal::Exception, false},
        FrameCase{"map 32 of 2^32-1", "DF FF FF FF FF", FrameRefusal::Exception, false},
        FrameCase{"bin 32 of 2^32-1", "94" + S(kHead) + "93 07 03 C6 FF FF FF FF", FrameRefusal::Exception, false},
        FrameCase{"nested too deep", "94" + S(kHead) + "93 91 07 03 C4 02 61 62", FrameRefusal::Exception, false},
        FrameCase{"message fills the receive buffer", "94" + S(kHead) + kGoodFields + std::string(60, 'C'),
                  FrameRefusal::TooLarge, false}),
    [](const ::testing::TestParamInfo<FrameCase> &info) {
        std::string n;
        // Other characters become underscores, so "uint8 -1" is named uint8__1. Two cases must not
        // end up with the same name, since GoogleTest requires unique ones.
        for (const char *p = info.param.what; *p != 0; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// With five fields or more, a 5-element array parses and is refused as no frame.
TEST(ItemFrame, FiveElementsWithManyFields) {
    // The parser's array limit is the larger of 4 and the field count, so five fields raise it to
    // 5. The outer array of five now gets through the parser and fails the later check for exactly
    // four elements, where the table's "5 elements" case ends in an exception.
    const FieldLayout layout = compute_field_layout(std::vector<ZmqSchemaField>(5, {"uint8", 1, 0}), "aligned");
    std::vector<uint8_t> item;
    const DecodedFrame d = decode(layout, hex("95" + S(kHead) + "95 01 02 03 04 05 00"), item);
    EXPECT_EQ(d.refusal, FrameRefusal::NotFrame);
}

// Numbers are converted to the field's type where a float is expected. The float32 ends at byte 12
// and the item is rounded up to 16, so bytes 12 to 15 are padding.
TEST(ItemFrame, IntegerIntoFloatStoresIt) {
    const FieldLayout layout = compute_field_layout({{"float64", 1, 0}, {"float32", 1, 0}}, "aligned");
    std::vector<uint8_t> item;
    // float64 <- 3, float32 <- float64 0.1 (rounded to single precision)
    const DecodedFrame d = decode(layout, hex("94" + S(kHead) + "92 03 CB 3F B9 99 99 99 99 99 9A"), item);
    ASSERT_TRUE(d.accepted());
    double f64 = 0;
    float f32 = 0;
    std::memcpy(&f64, item.data(), 8);
    std::memcpy(&f32, item.data() + 8, 4);
    EXPECT_EQ(f64, 3.0);
    // The sender's 0.1 is a double; rounding it to single precision gives the same value as the
    // literal 0.1f, so an exact comparison is right.
    EXPECT_EQ(f32, 0.1f);
    EXPECT_EQ(item[12], 0); // padding of the aligned item zeroed
}

} // namespace
} // namespace quorvane::test::item_frame

namespace quorvane::test::item_frame {
namespace {

// Passes the corpus named item_frame through LLVMFuzzerTestOneInput, the entry point libFuzzer
// calls, so the collected inputs also run in a normal test run without the fuzzer.
TEST(Fuzz, ItemFrameCorpusReplays) { quorvane::test::replay_fuzz_corpus("item_frame", LLVMFuzzerTestOneInput); }

} // namespace
} // namespace quorvane::test::item_frame
