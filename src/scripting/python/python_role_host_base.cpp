/*
 * Runs a Python role from script import to shutdown on the interpreter thread. do_python_work
 * wraps run_role_, which loads the script, checks its required callback, then either validates the
 * record layouts or starts the role and polls for a stop. The controlling thread sees progress
 * through the core_ flags, which are set before signal_ready_ is called. Schema helpers turn a
 * SchemaSpec into a ctypes class or a checked numpy dtype with its byte size. On the way out the
 * GIL is taken back first and the Python references are dropped after it.
 */
#include "scripting/python/python_role_host_base.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <pybind11/embed.h>

#include "scripting/python/ctypes_views.hpp"
#include "scripting/python/incoming_messages_py.hpp"
#include "utils/config_reader.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"

namespace quorvane::scripting {

namespace fs = std::filesystem;
namespace py = pybind11;
using Level = utils::Logger::Level;

namespace {

constexpr size_t kFlexzonePage = 4096;
// Longest sleep between two looks at the stop flags in run_role_, and so roughly the delay before
// a stop request is noticed.
constexpr auto kStopPollStep = std::chrono::milliseconds(50);

// Tells apart the two cleared states of a member: empty after release_pyobjects_, None after
// clear_common_pyobjects_. The empty test comes first because the later checks need a real object.
bool is_callable(const py::object &o) { return o && !o.is_none() && PyCallable_Check(o.ptr()) != 0; }

void write_stdout(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// numpy adds a structured dtype's field sizes in a C int: fields that each
// fit can add up past it and wrap, leaving negative offsets or a record
// smaller than its fields, and a write through such a field lands outside
// the record. Every field, nested ones too, must lie inside its record, with
// its end computed in 64 bits; a sub-array must be exactly its elements.
void check_numpy_layout(const py::handle &dtype, const std::string &shown, const std::string &where) {
    const auto refuse = [&](const std::string &what) {
        throw std::runtime_error("Schema: 'dtype' '" + shown + "' " + what +
                                 " (numpy wrapped a size past its C int)");
    };
    const int64_t size = dtype.attr("itemsize").cast<int64_t>();
    if (size < 0) refuse("has a record of " + std::to_string(size) + " bytes" + where);
    // For a sub-array dtype numpy gives a pair of base dtype and shape, otherwise None.
    const py::object sub = dtype.attr("subdtype");
    if (!sub.is_none()) {
        const py::tuple base_shape = sub.cast<py::tuple>();
        const py::handle base = base_shape[0];
        // A negative base size counts as 0 here, since casting it to unsigned would give a huge
        // number; the recursive call below refuses it if the sizes happen to agree.
        uint64_t total = static_cast<uint64_t>(std::max<int64_t>(base.attr("itemsize").cast<int64_t>(), 0));
        // Multiplies the base size by each dimension: int32 with shape (2, 3) goes 4, 8, 24 and
        // must equal the itemsize. An overflow saturates at UINT64_MAX, which no non-negative
        // int64_t size can equal.
        for (const py::handle dim : base_shape[1].cast<py::tuple>())
            if (__builtin_mul_overflow(total, dim.cast<uint64_t>(), &total)) total = UINT64_MAX;
        if (total != static_cast<uint64_t>(size))
            refuse("has a sub-array of " + std::to_string(total) + " bytes in " + std::to_string(size) + where);
        // The base may itself be a structured dtype, so its fields are checked too.
        check_numpy_layout(base, shown, where);
        return;
    }
    const py::object names = dtype.attr("names");
    // A plain scalar dtype has no names, which ends the recursion.
    if (names.is_none()) return;
    const py::dict fields = dtype.attr("fields").cast<py::dict>();
    for (const py::handle name : names.cast<py::tuple>()) {
        // numpy stores each field as its dtype followed by its offset.
        const py::tuple field = fields[name].cast<py::tuple>();
        const int64_t offset = field[1].cast<int64_t>();
        const int64_t length = field[0].attr("itemsize").cast<int64_t>();
        const std::string label = utils::config_word_text(py::str(name).cast<std::string>());
        // The sign tests come first, so the sum is only formed from non-negative numbers. In a
        // record of 8 bytes, a field at offset 4 with 8 bytes ends at 12 and is refused.
        if (offset < 0 || length < 0 || offset + length > size)
            refuse("places field '" + label + "' at offset " + std::to_string(offset) + " with " +
                   std::to_string(length) + " bytes, outside its record of " + std::to_string(size) + " bytes" +
                   where);
        // The location text grows from the inside out: a fault in b inside a reads " in field 'b'
        // in field 'a'".
        check_numpy_layout(field[0], shown, " in field '" + label + "'" + where);
    }
}

} // namespace

std::string role_uid_suffix(const std::string &uid) {
    // Searches from the right, so "prod-x-7f3a" is cut after its second dash and gives "7f3a".
    const auto dash = uid.rfind('-');
    return dash == std::string::npos ? std::string("00000000") : uid.substr(dash + 1);
}

py::module_ import_role_script_module(const std::string &role_name, const std::string &script_subdir,
                                      const std::string &base_dir, const std::string &uid_suffix,
                                      const std::string &script_type) {
    // An empty base directory means the working directory of the process at the time of the call.
    const fs::path base = base_dir.empty() ? fs::current_path() : fs::weakly_canonical(base_dir);
    const fs::path entry = base / script_subdir / script_type / "__init__.py";
    std::error_code ec;
    if (!fs::exists(entry, ec))
        throw std::runtime_error("Script not found for '" + role_name + "': expected '" +
                                 format_tools::printable(entry.string()) +
                                 "' (the role's 'script.path' and 'script.type')");

    const std::string module_name = "_qvr_" + uid_suffix + "_" + role_name;
    py::module_ util = py::module_::import("importlib.util");
    py::list search;
    // Giving the loader a search location is what makes the module a package, so the script can
    // import its sibling files relatively.
    search.append(entry.parent_path().string());
    py::object spec = util.attr("spec_from_file_location")(module_name, entry.string(),
                                                           py::arg("submodule_search_locations") = search);
    if (spec.is_none())
        throw std::runtime_error("spec_from_file_location failed for '" + role_name + "' file '" + entry.string() +
                                 "'");
    py::object module = util.attr("module_from_spec")(spec);
    py::module_::import("sys").attr("modules")[py::str(module_name)] = module;
    spec.attr("loader").attr("exec_module")(module);
    return py::reinterpret_borrow<py::module_>(module);
}

// The interpreter thread has given the GIL back and released every Python
// reference before it finalised the interpreter (do_python_work), so nothing
// Python-side is left to drop here; a GIL release could only be ended on the
// thread that made it anyway.
PythonRoleHostBase::~PythonRoleHostBase() { base_shutdown_(); }

void PythonRoleHostBase::startup_() { base_startup_(fs::path()); }

void PythonRoleHostBase::shutdown_() { base_shutdown_(); }

// Sets both flags that run_role_ polls. The loop tests stop_requested_ first, so a stop seen that
// way is not passed on to shutdown_flag.
void PythonRoleHostBase::signal_shutdown() {
    core_.shutdown_requested = true;
    stop_requested_ = true;
}

py::list PythonRoleHostBase::build_messages_list_(std::vector<IncomingMessage> &msgs) {
    return build_messages_list(msgs);
}

void PythonRoleHostBase::do_python_work(const fs::path &) {
    try {
        run_role_();
    } catch (...) {
        // Destroying the scoped release takes the GIL back on this thread, which dropping
        // references requires. It does nothing when run_role_ has already reset it, so the order
        // reset, then release, holds on each path.
        released_gil_.reset();
        release_pyobjects_();
        throw;
    }
    released_gil_.reset();
    release_pyobjects_();
}

void PythonRoleHostBase::run_role_() {
    auto &log = utils::Logger::instance();
    // A stop that arrived before the script was loaded. As on the other early returns,
    // signal_ready_ must still be called, because startup_ blocks until it is.
    if (stop_requested_) {
        core_.script_loaded = false;
        signal_ready_();
        return;
    }
    wire_api_identity();
    const std::string suffix = role_uid_suffix(role_uid());
    // Covers the import and the callback lookup together; Python errors derive from std::exception
    // through pybind11, so a syntax error in the script and a missing file are reported alike.
    try {
        py::module_ module = import_role_script_module(role_name(), "script", script_base_dir(), suffix,
                                                       script_type_str());
        extract_callbacks(module);
    } catch (const std::exception &e) {
        // The folder is the configuration's text: shown escaped.
        log.log_fmt<Level::ERROR>("[{}] Failed to load script from '{}': {}", role_tag(),
                                  format_tools::printable(script_base_dir()), e.what());
        core_.script_loaded = false;
        signal_ready_();
        return;
    }
    if (!has_required_callback()) {
        log.log_fmt<Level::ERROR>("[{}] Script has no '{}' function \xe2\x80\x94 {} not started", role_tag(),
                                  required_callback_name(), role_name());
        core_.script_loaded = false;
        signal_ready_();
        return;
    }
    core_.script_loaded = true;

    if (core_.validate_only) {
        // Validation never starts the role; a false result is reported to the controlling thread
        // by clearing script_loaded again.
        if (build_role_types())
            print_validate_layout();
        else
            core_.script_loaded = false;
        signal_ready_();
        return;
    }

    // On this path script_loaded stays true while role_start_succeeded is not set, which separates
    // a role that failed to start from a script that failed to load.
    if (!start_role()) {
        log.log_fmt<Level::ERROR>("[{}] Failed to start {}", role_tag(), role_name());
        cleanup_on_start_failure();
        signal_ready_();
        return;
    }
    // Both flags are set before signal_ready_, since the controlling thread reads them as soon as
    // startup_ returns.
    core_.role_started = true;
    core_.role_start_succeeded = true;
    signal_ready_();

    // Records that the loop ended through core_.shutdown_requested and not through
    // stop_requested_; only then is the shared shutdown_flag raised below.
    bool requested = false;
    for (;;) {
        if (stop_requested_)
            break;
        if (core_.shutdown_requested) {
            requested = true;
            break;
        }
        std::this_thread::sleep_for(kStopPollStep);
    }
    // The pointer is optional. The flag is raised before stop_role, so its other readers need not
    // wait for this role to finish stopping.
    if (requested && core_.shutdown_flag)
        core_.shutdown_flag->store(true);

    // stop_role releases Python objects, so the GIL has to be held again before it runs.
    released_gil_.reset();
    stop_role();
    core_.role_started = false;
}

// Assigns empty objects and not None: the members are destroyed with the host, after the
// interpreter is gone, and an empty object then has no reference count to touch. It may follow
// clear_common_pyobjects_, whose None values it replaces.
void PythonRoleHostBase::release_pyobjects_() {
    clear_role_pyobjects();
    fz_view_ = py::object();
    fz_memoryview_ = py::object();
    api_obj_ = py::object();
    py_on_init_ = py::object();
    py_on_stop_ = py::object();
    fz_type_ = py::object();
}

bool PythonRoleHostBase::build_schema_type_(const SchemaSpec &spec, py::object &type_out, size_t &size_out,
                                            const char *type_name, bool read_only) {
    if (!spec.has_schema)
        return true;
    if (spec.expose_as == SchemaSpec::ExposeAs::NumpyArray) {
        // The dtype is the configuration's text: shown short and escaped,
        // never inside numpy's own message, which repeats it whole.
        const std::string shown = utils::config_word_text(spec.numpy_dtype);
        py::object dtype;
        try {
            dtype = py::module_::import("numpy").attr("dtype")(spec.numpy_dtype);
        } catch (py::error_already_set &e) {
            // Only the name of the exception class is passed on, for the reason given above.
            const std::string kind = py::str(e.type().attr("__name__")).cast<std::string>();
            throw std::runtime_error("Schema: 'dtype' '" + shown + "' is not a numpy dtype (" +
                                     utils::config_word_text(kind) + ")");
        }
        // An object dtype holds interpreter pointers: over shared memory they
        // would reach other processes' records.
        if (dtype.attr("hasobject").cast<bool>())
            throw std::runtime_error("Schema: 'dtype' '" + shown +
                                     "' holds Python objects, which cannot be placed in shared memory");
        // A size numpy wrapped past its C int; the text's sizes are checked
        // when the schema is read, this catches what they combine to.
        const int64_t itemsize = dtype.attr("itemsize").cast<int64_t>();
        if (itemsize < 0)
            throw std::runtime_error("Schema: 'dtype' '" + shown + "' has a size numpy cannot hold (" +
                                     std::to_string(itemsize) + ")");
        check_numpy_layout(dtype, shown, "");
        // The byte size stays far below what size_t and numpy's sizes hold,
        // so later roundings cannot wrap either.
        constexpr uint64_t kMaxBytes = uint64_t{1} << 48;
        // The cast cannot wrap because negative sizes were refused above. Each dimension then
        // multiplies in: float32 with shape [480, 640] goes 4, 1920, 1228800. An empty shape
        // leaves the size of one item, and a 0 entry gives 0.
        uint64_t size = static_cast<uint64_t>(itemsize);
        for (int64_t dim : spec.numpy_shape) {
            // A negative entry would wrap to an enormous record size.
            if (dim < 0)
                throw std::runtime_error("Schema: 'shape' entry " + std::to_string(dim) + " is negative");
            // The overflow test runs before the limit is compared, so a product that wrapped to a
            // small number cannot pass.
            if (__builtin_mul_overflow(size, static_cast<uint64_t>(dim), &size) || size > kMaxBytes)
                throw std::runtime_error("Schema: 'shape' of dtype '" + shown +
                                         "' is too large: its byte size exceeds 2^48");
        }
        type_out = dtype;
        size_out = size;
        return true;
    }
    py::object cls = build_ctypes_struct(spec, type_name);
    // Measured on the plain class; the read-only subclass adds no fields and has the same size.
    size_out = ctypes_sizeof(cls);
    type_out = read_only ? wrap_as_readonly_ctypes(cls) : cls;
    return true;
}

bool PythonRoleHostBase::build_flexzone_type_() {
    if (!core_.fz_spec.has_schema)
        return true;
    core_.has_fz = true;
    size_t size = 0;
    // Asks for the writable class, so a ctypes flexzone accepts attribute writes.
    build_schema_type_(core_.fz_spec, fz_type_, size, "FlexFrame", false);
    // Rounds up to a whole multiple: 1 and 4096 both give 4096, 4097 gives 8192 and 0 stays 0.
    core_.fz_size = (size + kFlexzonePage - 1) / kFlexzonePage * kFlexzonePage;
    return true;
}

void PythonRoleHostBase::print_slot_layout_(const py::object &type, const SchemaSpec &spec, size_t size,
                                            const char *title) {
    if (!spec.has_schema)
        return;
    // Only the ctypes form uses size, to show trailing padding; the numpy form prints the dtype's
    // own itemsize and the shape.
    if (spec.expose_as == SchemaSpec::ExposeAs::Ctypes) {
        print_ctypes_layout(type, title, size);
        return;
    }
    std::string out = "\n";
    out += title;
    out += " (numpy.ndarray)\n  dtype: ";
    out += py::str(type).cast<std::string>();
    out += "  itemsize=" + std::to_string(type.attr("itemsize").cast<size_t>());
    if (!spec.numpy_shape.empty()) {
        out += "  shape=(";
        for (size_t i = 0; i < spec.numpy_shape.size(); ++i)
            out += (i ? ", " : "") + std::to_string(spec.numpy_shape[i]);
        out += ")";
    }
    out += "\n";
    write_stdout(out);
}

void PythonRoleHostBase::call_on_init_common_() {
    // Takes the GIL itself, so the caller may or may not hold it already.
    py::gil_scoped_acquire gil;
    if (!is_callable(py_on_init_))
        return;
    call_with_api_(py_on_init_, "on_init");
    // Runs even when on_init raised, because call_with_api_ swallows the Python error; without a
    // callable on_init it is skipped.
    update_fz_checksum_after_init();
}

void PythonRoleHostBase::call_on_stop_common_() {
    py::gil_scoped_acquire gil;
    // on_stop is left out when the derived host reports no connection for it.
    if (!is_callable(py_on_stop_) || !has_connection_for_stop())
        return;
    call_with_api_(py_on_stop_, "on_stop");
}

void PythonRoleHostBase::call_with_api_(const py::object &callback, const char *name) {
    try {
        // An empty api_obj_ is replaced by None, so the script's function still receives one
        // argument.
        callback(api_obj_ ? api_obj_ : py::none());
    } catch (py::error_already_set &e) {
        on_script_error();
        utils::Logger::instance().log_fmt<Level::ERROR>("[{}] {} error: {}", role_tag(), name, e.what());
    }
}

// Sets None, which is_callable rejects, so a later on_init or on_stop call does nothing. fz_type_
// is left as it is until release_pyobjects_.
void PythonRoleHostBase::clear_common_pyobjects_() {
    fz_view_ = py::none();
    fz_memoryview_ = py::none();
    api_obj_ = py::none();
    py_on_init_ = py::none();
    py_on_stop_ = py::none();
}

} // namespace quorvane::scripting
