/*
 * Checks how a SchemaSpec becomes a ctypes or numpy type, and how an object of that type is laid
 * over raw memory. Tests write through the Python object and read the bytes, or the other way
 * round, which tells a view from a copy. The views do not own the memory, so the buffer has to
 * outlive them. The tests create Python objects directly and therefore need a running interpreter
 * and the GIL. The layout tests compare the printed description character by character.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "scripting/python/ctypes_views.hpp"

namespace quorvane::scripting {
namespace {

namespace py = pybind11;
using json = nlohmann::json;

// Skips the parser, so tests can pass what it would refuse, such as a string of length 0 or the
// packing word "Packed".
SchemaSpec spec_of(std::vector<FieldDef> fields, const char *packing = "aligned") {
    SchemaSpec s;
    s.has_schema = true;
    s.fields = std::move(fields);
    s.packing = packing;
    return s;
}

// An empty shape leaves it to the view to work out the number of elements from the buffer size.
SchemaSpec numpy_spec(const char *dtype, std::vector<int64_t> shape = {}) {
    SchemaSpec s;
    s.has_schema = true;
    s.expose_as = SchemaSpec::ExposeAs::NumpyArray;
    s.numpy_dtype = dtype;
    s.numpy_shape = std::move(shape);
    return s;
}

struct TypeCase {
    FieldDef field;
    const char *element; // ctypes name of one element
    size_t length;       // 0: the plain element type, else an array of that many
};

TEST(CtypesTypes, TableOfTypeWords) {
    // For numeric types the count decides: 0 or 1 gives the plain element type, more gives an
    // array, and length is ignored, so int64 with count 2 and length 9 has 2 elements. For string
    // and bytes it is the reverse: count 4 with length 16 gives 16 characters, not 64.
    const TypeCase cases[] = {
        {{"f", "bool", 1, 0}, "c_bool", 0},      {{"f", "int8", 1, 0}, "c_int8", 0},
        {{"f", "uint8", 1, 0}, "c_uint8", 0},    {{"f", "int16", 1, 0}, "c_int16", 0},
        {{"f", "uint16", 1, 0}, "c_uint16", 0},  {{"f", "int32", 1, 0}, "c_int32", 0},
        {{"f", "uint32", 1, 0}, "c_uint32", 0},  {{"f", "int64", 1, 0}, "c_int64", 0},
        {{"f", "uint64", 1, 0}, "c_uint64", 0},  {{"f", "float32", 1, 0}, "c_float", 0},
        {{"f", "float64", 1, 0}, "c_double", 0}, {{"f", "float32", 8, 0}, "c_float", 8},
        {{"f", "uint16", 0, 0}, "c_uint16", 0},  {{"f", "string", 4, 16}, "c_char", 16},
        {{"f", "bytes", 3, 5}, "c_uint8", 5},    {{"f", "int64", 2, 9}, "c_int64", 2},
    };
    py::module_ ctypes = py::module_::import("ctypes");
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.field.type_str + " count " + std::to_string(c.field.count));
        const py::object t = json_type_to_ctypes(ctypes, c.field);
        const py::object element = ctypes.attr(c.element);
        if (c.length == 0) {
            // Compares identity, not names, because ctypes may use one type object under several
            // names on a given platform.
            EXPECT_TRUE(t.is(element));
        } else {
            EXPECT_TRUE(py::object(t.attr("_type_")).is(element));
            EXPECT_EQ(t.attr("_length_").cast<size_t>(), c.length);
        }
    }
}

TEST(CtypesTypes, FieldErrors) {
    py::module_ ctypes = py::module_::import("ctypes");
    // The type word char is refused here too. It has to be turned into string before a spec
    // reaches this stage, as happens for library schemas.
    const std::pair<FieldDef, const char *> cases[] = {
        {{"s", "string", 1, 0}, "Schema: string field 's' needs 'length' > 0"},
        {{"b", "bytes", 1, 0}, "Schema: bytes field 'b' needs 'length' > 0"},
        {{"c", "char", 4, 0}, "Schema: unknown type 'char'"},
    };
    for (const auto &[field, text] : cases) {
        try {
            json_type_to_ctypes(ctypes, field);
            ADD_FAILURE() << "accepted " << field.type_str;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    // The structure build refuses the same, and leaves nothing behind.
    EXPECT_THROW(build_ctypes_struct(spec_of({{"ok", "uint8", 1, 0}, {"s", "string", 1, 0}}), "Bad"),
                 std::runtime_error);
}

TEST(CtypesStruct, PackOnlyForPacked) {
    const auto fields = std::vector<FieldDef>{{"flag", "uint8", 1, 0}, {"ts", "float64", 1, 0}};
    const py::object aligned = build_ctypes_struct(spec_of(fields, "aligned"), "SlotFrame");
    const py::object packed = build_ctypes_struct(spec_of(fields, "packed"), "SlotFrame");
    // The packing word is matched exactly, so a capital letter falls back to the aligned layout.
    const py::object other = build_ctypes_struct(spec_of(fields, "Packed"), "SlotFrame");
    EXPECT_FALSE(py::hasattr(aligned, "_pack_"));
    EXPECT_FALSE(py::hasattr(other, "_pack_"));
    EXPECT_EQ(packed.attr("_pack_").cast<int>(), 1);
    // The flag takes byte 0 and the double needs an offset divisible by 8, so 1 + 7 + 8 gives 16.
    // Packed drops the 7 and leaves 9.
    EXPECT_EQ(ctypes_sizeof(aligned), 16u);
    EXPECT_EQ(ctypes_sizeof(packed), 9u);
    EXPECT_EQ(aligned.attr("__name__").cast<std::string>(), "SlotFrame");
    EXPECT_TRUE(py::module_::import("builtins")
                    .attr("issubclass")(aligned, py::module_::import("ctypes").attr("LittleEndianStructure"))
                    .cast<bool>());
}

// Both ways to lay a view: by from_buffer (any caller) and by from_address
// (the producer's loop, which checked the size once).
TEST(CtypesView, WritesReachTheBufferAndBack) {
    // Aligned, flag is at 0, ts at 8 and v at 16 to 27. The size is rounded up to 32 for the
    // double, which is exactly the buffer below.
    const SchemaSpec spec = spec_of({{"flag", "uint8", 1, 0}, {"ts", "float64", 1, 0}, {"v", "int32", 3, 0}});
    const py::object cls = build_ctypes_struct(spec, "SlotFrame");
    const std::function<py::object(unsigned char *, size_t)> makers[] = {
        [&](unsigned char *data, size_t size) { return make_slot_view(spec, cls, data, size, false); },
        [&](unsigned char *data, size_t) { return ctypes_view_at(cls.attr("from_address"), data); },
    };
    for (const auto &make : makers) {
        // Aligned to 8 because the record laid over it holds a double.
        alignas(8) std::array<unsigned char, 32> buf{};
        py::object view = make(buf.data(), buf.size());
        view.attr("flag") = 7;
        view.attr("ts") = 2.5;
        view.attr("v")[py::int_(2)] = -3;
        EXPECT_EQ(buf[0], 7);
        double ts = 0;
        std::memcpy(&ts, buf.data() + 8, 8);
        EXPECT_EQ(ts, 2.5);
        int32_t v2 = 0;
        // v starts at 16 and its third int32 lies 2 * 4 = 8 bytes further on.
        std::memcpy(&v2, buf.data() + 16 + 8, 4);
        EXPECT_EQ(v2, -3);
        // The other direction: a change made from C++ has to be visible through the existing
        // Python object.
        buf[0] = 42;
        EXPECT_EQ(view.attr("flag").cast<int>(), 42);
    }
}

TEST(CtypesView, ShortBufferRaisesValueError) {
    const SchemaSpec spec = spec_of({{"flag", "uint8", 1, 0}, {"ts", "float64", 1, 0}});
    const py::object cls = build_ctypes_struct(spec, "SlotFrame");
    // One byte less than the 16 that the aligned record needs.
    std::array<unsigned char, 15> buf{};
    try {
        make_slot_view(spec, cls, buf.data(), buf.size(), false);
        FAIL() << "a 15-byte buffer was accepted for a 16-byte record";
    } catch (py::error_already_set &e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError)) << e.what();
    }
}

TEST(NumpyView, ShapeFromBufferOrSpec) {
    py::module_ numpy = py::module_::import("numpy");
    alignas(8) std::array<unsigned char, 100> buf{};
    const SchemaSpec flat = numpy_spec("float32");
    const py::object dtype = numpy.attr("dtype")("float32");
    // 100 bytes hold 25 floats of 4 bytes.
    py::object a = make_slot_view(flat, dtype, buf.data(), 100, false);
    EXPECT_EQ(a.attr("shape").cast<std::vector<size_t>>(), std::vector<size_t>{25});
    // The division rounds down: 10 bytes hold 2 floats and the last 2 bytes stay outside the
    // array.
    py::object b = make_slot_view(flat, dtype, buf.data(), 10, false);
    EXPECT_EQ(b.attr("shape").cast<std::vector<size_t>>(), std::vector<size_t>{2});

    // Element 1 starts at byte 4. The value 1.5 is exact in a float, so the comparison below needs
    // no tolerance.
    a[py::int_(1)] = 1.5;
    float f = 0;
    std::memcpy(&f, buf.data() + 4, 4);
    EXPECT_EQ(f, 1.5f);

    const SchemaSpec shaped = numpy_spec("uint8", {2, 5});
    py::object c = make_slot_view(shaped, numpy.attr("dtype")("uint8"), buf.data(), 10, false);
    EXPECT_EQ(c.attr("shape").cast<std::vector<size_t>>(), (std::vector<size_t>{2, 5}));

    // The last argument asks for a read-only array, which numpy itself enforces through its
    // writeable flag.
    py::object ro = make_slot_view(flat, dtype, buf.data(), 100, true);
    EXPECT_FALSE(ro.attr("flags").attr("writeable").cast<bool>());
    EXPECT_THROW(ro[py::int_(0)] = 1.0, py::error_already_set);

    // A shape larger than the buffer is numpy's TypeError, not a read past it.
    const SchemaSpec big = numpy_spec("uint8", {200});
    EXPECT_THROW(make_slot_view(big, numpy.attr("dtype")("uint8"), buf.data(), 100, false), py::error_already_set);
}

TEST(PlainView, NoSchemaGivesACopy) {
    std::array<unsigned char, 4> buf{1, 2, 3, 4};
    const SchemaSpec none;
    // Without a schema the read-only flag picks the Python type: bytearray when false, bytes when
    // true. Writing to the bytearray leaves the buffer as it was.
    py::object ba = make_slot_view(none, py::none(), buf.data(), buf.size(), false);
    EXPECT_TRUE(py::isinstance(ba, py::module_::import("builtins").attr("bytearray")));
    ba[py::int_(0)] = 99;
    EXPECT_EQ(buf[0], 1);
    py::object b = make_slot_view(none, py::none(), buf.data(), buf.size(), true);
    EXPECT_TRUE(py::isinstance<py::bytes>(b));
    EXPECT_EQ(b.cast<std::string>(), std::string("\x01\x02\x03\x04", 4));
}

TEST(ReadonlyView, RefusesAttributeAssignment) {
    const SchemaSpec spec = spec_of({{"ts", "float64", 1, 0}, {"arr", "uint8", 4, 0}});
    // The guard belongs to the wrapped class, not to the view call, so a read-only ctypes slot
    // needs this class. Its name gains the suffix Readonly.
    const py::object ro = wrap_as_readonly_ctypes(build_ctypes_struct(spec, "SlotFrame"));
    EXPECT_EQ(ro.attr("__name__").cast<std::string>(), "SlotFrameReadonly");
    alignas(8) std::array<unsigned char, 16> buf{};
    py::object view = make_slot_view(spec, ro, buf.data(), buf.size(), true);
    try {
        view.attr("ts") = 1.0;
        FAIL() << "assignment accepted";
    } catch (py::error_already_set &e) {
        EXPECT_TRUE(e.matches(PyExc_AttributeError));
        EXPECT_EQ(py::str(e.value()).cast<std::string>(),
                  "read-only slot: field 'ts' cannot be written (in_slot is a zero-copy SHM view -- use out_slot "
                  "to write)");
    }
    // Only attribute assignment is refused: array elements stay writable.
    view.attr("arr")[py::int_(1)] = 9;
    // arr follows the 8-byte ts, so its element 1 is byte 9 of the buffer.
    EXPECT_EQ(buf[9], 9);
}

// The total is the size of the region that holds the record and may exceed the size of the class.
// The class is built before the capture starts, so only the printing is recorded.
std::string layout_of(const SchemaSpec &spec, const char *title, size_t total) {
    const py::object cls = build_ctypes_struct(spec, "SlotFrame");
    ::testing::internal::CaptureStdout();
    print_ctypes_layout(cls, title, total);
    return ::testing::internal::GetCapturedStdout();
}

TEST(Layout, GoldenPrintouts) {
    const std::vector<FieldDef> flag_ts = {{"flag", "uint8", 1, 0}, {"ts", "float64", 1, 0}};
    // A gap is the next offset less the end of the field before it, here 8 - 1 = 7.
    EXPECT_EQ(layout_of(spec_of(flag_ts), "  Output slot: SlotFrame", 16),
              "\n  Output slot: SlotFrame (ctypes.LittleEndianStructure)\n"
              "    flag  offset=0  size=1\n"
              "    [7 bytes padding]\n"
              "    ts  offset=8  size=8\n"
              "  Total: 16 bytes  (ctypes.sizeof = 16)\n");
    EXPECT_EQ(layout_of(spec_of(flag_ts, "packed"), "  Output slot: SlotFrame", 9),
              "\n  Output slot: SlotFrame (ctypes.LittleEndianStructure)\n"
              "    flag  offset=0  size=1\n"
              "    ts  offset=1  size=8\n"
              "  Total: 9 bytes  (ctypes.sizeof = 9)\n");
    // With the fields swapped the same 7 bytes fall after the last field, 16 - 9, and are labelled
    // as trailing.
    EXPECT_EQ(layout_of(spec_of({{"ts", "float64", 1, 0}, {"flag", "uint8", 1, 0}}), "  Output slot: SlotFrame", 16),
              "\n  Output slot: SlotFrame (ctypes.LittleEndianStructure)\n"
              "    ts  offset=0  size=8\n"
              "    flag  offset=8  size=1\n"
              "    [7 bytes trailing padding]\n"
              "  Total: 16 bytes  (ctypes.sizeof = 16)\n");
    // Trailing padding is counted up to the region's size: three doubles end at 24, so 4096 - 24 =
    // 4072. The sizeof in brackets stays 24.
    EXPECT_EQ(layout_of(spec_of({{"a", "float64", 1, 0}, {"b", "float64", 1, 0}, {"c", "float64", 1, 0}}),
                        "  Flexzone: FlexFrame", 4096),
              "\n  Flexzone: FlexFrame (ctypes.LittleEndianStructure)\n"
              "    a  offset=0  size=8\n"
              "    b  offset=8  size=8\n"
              "    c  offset=16  size=8\n"
              "    [4072 bytes trailing padding]\n"
              "  Total: 4096 bytes  (ctypes.sizeof = 24)\n");
}

} // namespace
} // namespace quorvane::scripting
