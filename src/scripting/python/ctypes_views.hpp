#pragma once
// Python record types made from a SchemaSpec (ctypes structures, or a numpy
// dtype chosen by the spec) and views laid over raw slot or buffer memory
// without a copy. No state; every function needs the GIL held by the caller.
//
// A view does not own the memory it shows: it is valid while the caller holds
// the slot or buffer.
#include <cstddef>

#include <pybind11/pybind11.h>

#include "scripting/python/schema_spec.hpp"

namespace quorvane::scripting {

// The ctypes type of one field: the element type, times `count` when count > 1;
// "string" and "bytes" are one array of `length` c_char / c_uint8 whatever the
// count. Throws std::runtime_error "Schema: ..." for a bad field.
pybind11::object json_type_to_ctypes(pybind11::module_ &ctypes, const FieldDef &field);

// A new ctypes.LittleEndianStructure subclass named `name` with one field per
// FieldDef; "_pack_" = 1 only for packing "packed". ctypes refusing the layout
// raises pybind11::error_already_set.
pybind11::object build_ctypes_struct(const SchemaSpec &spec, const char *name);

// No schema: a bytes (read_only) or bytearray copy of the buffer. NumpyArray:
// numpy.ndarray(shape, dtype, memoryview) over the buffer. Ctypes:
// type.from_buffer of a writable memoryview (ValueError when too short).
pybind11::object make_slot_view(const SchemaSpec &spec, const pybind11::object &type, const void *data,
                                size_t size, bool read_only);

// The ctypes structure at `data`, by `from_address` (a structure class's,
// fetched once by the caller). Cheaper than from_buffer, which makes a
// memoryview and files a reference to it (a formatted key in a dict) per
// view; the caller must know that ctypes.sizeof(class) bytes at `data` are
// there, as from_buffer would have checked.
pybind11::object ctypes_view_at(const pybind11::object &from_address, void *data);

// A subclass named "<name>Readonly" whose __setattr__ always raises
// AttributeError; the memory under it stays writable.
pybind11::object wrap_as_readonly_ctypes(const pybind11::object &cls);

// ctypes.sizeof(cls).
size_t ctypes_sizeof(const pybind11::object &cls);

// Writes the field offsets, padding and sizes of a structure class to stdout;
// `total` is what the record occupies in its container (may exceed the class).
void print_ctypes_layout(const pybind11::object &cls, const char *title, size_t total);

} // namespace quorvane::scripting
