/*
 * Builds ctypes record classes from a schema, lays Python views over raw memory and prints a
 * class's layout as text. build_ctypes_struct turns each field into a name and type pair through
 * json_type_to_ctypes, and wrap_as_readonly_ctypes can then subclass the result to refuse
 * attribute writes. make_slot_view takes the finished type and a buffer, while ctypes_view_at
 * takes an already fetched from_address and a bare pointer. Nothing is kept between calls, and a
 * failing Python call surfaces as a C++ exception.
 */
#include "scripting/python/ctypes_views.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

#include <pybind11/eval.h>

namespace quorvane::scripting {

namespace py = pybind11;

namespace {

struct ElementType {
    const char *type_str;
    const char *ctypes_name;
};

// Searched from the top by json_type_to_ctypes. "string" and "bytes" are absent because they are
// sized by the field's length, not by its count.
constexpr ElementType kElementTypes[] = {
    {"bool", "c_bool"},     {"int8", "c_int8"},     {"uint8", "c_uint8"},   {"int16", "c_int16"},
    {"uint16", "c_uint16"}, {"int32", "c_int32"},   {"uint32", "c_uint32"}, {"int64", "c_int64"},
    {"uint64", "c_uint64"}, {"float32", "c_float"}, {"float64", "c_double"},
};

// The built-in `type`, looked up as the calling frame's globals (or
// __main__'s) see it.
py::object type_builtin() { return py::eval("type", py::globals()); }

constexpr const char *kReadonlySetattrSource =
    "def _qvr_readonly_setattr(self, name, value):\n"
    "    raise AttributeError(\n"
    "        \"read-only slot: field '{}' cannot be written \"\n"
    "        \"(in_slot is a zero-copy SHM view -- use out_slot to write)\".format(name))\n";

} // namespace

py::object json_type_to_ctypes(py::module_ &ctypes, const FieldDef &field) {
    for (const ElementType &t : kElementTypes) {
        if (field.type_str == t.type_str) {
            py::object element = ctypes.attr(t.ctypes_name);
            // A count of 0 or 1 gives the bare element, which reads as a plain value; int32 with
            // count 3 gives c_int32 * 3, an array of 12 bytes.
            if (field.count > 1)
                return element * py::int_(field.count);
            return element;
        }
    }
    if (field.type_str == "string" || field.type_str == "bytes") {
        if (field.length == 0)
            throw std::runtime_error("Schema: " + field.type_str + " field '" + field.name +
                                     "' needs 'length' > 0");
        py::object element = ctypes.attr(field.type_str == "string" ? "c_char" : "c_uint8");
        return element * py::int_(field.length);
    }
    throw std::runtime_error("Schema: unknown type '" + field.type_str + "'");
}

py::object build_ctypes_struct(const SchemaSpec &spec, const char *name) {
    py::module_ ctypes = py::module_::import("ctypes");
    py::list fields;
    for (const FieldDef &f : spec.fields)
        fields.append(py::make_tuple(py::str(f.name), json_type_to_ctypes(ctypes, f)));
    py::dict attrs;
    attrs["_fields_"] = fields;
    // Without "_pack_" ctypes aligns fields naturally: a uint8 followed by a uint32 sits at
    // offsets 0 and 4 in 8 bytes. Packed, the offsets are 0 and 1 in 5 bytes.
    if (spec.packing == "packed")
        attrs["_pack_"] = 1;
    // Python picks the metaclass of the ctypes base for this call, and that metaclass computes the
    // layout while it creates the class. "_fields_" and "_pack_" must therefore both be in attrs
    // by now.
    return type_builtin()(py::str(name), py::make_tuple(ctypes.attr("LittleEndianStructure")), attrs);
}

py::object make_slot_view(const SchemaSpec &spec, const py::object &type, const void *data, size_t size,
                          bool read_only) {
    const auto *bytes = static_cast<const char *>(data);
    if (!spec.has_schema) {
        if (read_only)
            return py::bytes(bytes, size);
        py::object out = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(bytes, py::ssize_t(size)));
        if (!out)
            throw py::error_already_set();
        return out;
    }
    if (spec.expose_as == SchemaSpec::ExposeAs::NumpyArray) {
        py::memoryview mem = py::memoryview::from_memory(const_cast<void *>(data), py::ssize_t(size), read_only);
        py::module_ numpy = py::module_::import("numpy");
        py::object shape;
        // Without a shape the view is one-dimensional and holds as many whole records as fit: 100
        // bytes with an item size of 24 give 4 records, and the last 4 bytes are not shown. The
        // zero test avoids a division by zero for an empty dtype.
        if (spec.numpy_shape.empty()) {
            const size_t item = type.attr("itemsize").cast<size_t>();
            shape = py::make_tuple(item == 0 ? size_t{0} : size / item);
        } else {
            py::list dims;
            for (int64_t d : spec.numpy_shape)
                dims.append(d);
            shape = std::move(dims);
        }
        return numpy.attr("ndarray")(shape, type, mem);
    }
    // Writable whatever read_only says, because from_buffer refuses a read-only buffer. For ctypes
    // the refusal to write comes from the class passed in, see wrap_as_readonly_ctypes.
    py::memoryview mem = py::memoryview::from_memory(const_cast<void *>(data), py::ssize_t(size), false);
    return type.attr("from_buffer")(mem);
}

py::object ctypes_view_at(const py::object &from_address, void *data) {
    // Both C API calls here return a new reference, so steal takes it over without a second
    // increment; a null result means that a Python error is pending.
    const py::object address = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(data));
    if (!address)
        throw py::error_already_set();
    PyObject *view = PyObject_CallOneArg(from_address.ptr(), address.ptr());
    if (view == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(view);
}

py::object wrap_as_readonly_ctypes(const py::object &cls) {
    py::dict ns;
    // Runs with ns as the local namespace, so the function lands there and not among the globals.
    py::exec(kReadonlySetattrSource, py::globals(), ns);
    const std::string name = cls.attr("__name__").cast<std::string>() + "Readonly";
    py::dict attrs;
    attrs["__setattr__"] = ns["_qvr_readonly_setattr"];
    // The subclass declares no "_fields_" of its own, so it keeps the offsets and size of cls.
    return type_builtin()(py::str(name), py::make_tuple(cls), attrs);
}

size_t ctypes_sizeof(const py::object &cls) {
    py::module_ ctypes = py::module_::import("ctypes");
    return ctypes.attr("sizeof")(cls).cast<size_t>();
}

void print_ctypes_layout(const py::object &cls, const char *title, size_t total) {
    py::module_::import("ctypes");
    std::string out = "\n";
    out += title;
    out += " (ctypes.LittleEndianStructure)\n";
    // End of the last field printed; a field that starts beyond it reveals padding. After a uint8
    // at 0, a uint32 at 4 finds the cursor at 1 and reports 3 bytes.
    size_t cursor = 0;
    for (const py::handle entry : py::list(cls.attr("_fields_"))) {
        const std::string name = py::str(entry[py::int_(0)]).cast<std::string>();
        const py::object descriptor = cls.attr(py::str(name));
        const size_t offset = descriptor.attr("offset").cast<size_t>();
        const size_t size = descriptor.attr("size").cast<size_t>();
        if (cursor < offset)
            out += "    [" + std::to_string(offset - cursor) + " bytes padding]\n";
        out += "    " + name + "  offset=" + std::to_string(offset) + "  size=" + std::to_string(size) + "\n";
        cursor = offset + size;
    }
    // Covers the class's own tail padding and the container's rounding alike: fields ending at 8
    // in a total of 4096 report 4088 bytes.
    if (cursor < total)
        out += "    [" + std::to_string(total - cursor) + " bytes trailing padding]\n";
    out += "  Total: " + std::to_string(total) + " bytes  (ctypes.sizeof = " + std::to_string(ctypes_sizeof(cls)) +
           ")\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

} // namespace quorvane::scripting
