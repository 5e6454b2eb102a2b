#pragma once
// scripting::PythonRoleHostBase: the skeleton every Python role follows on
// the interpreter thread: import the role's script package under a private
// module name, take its callbacks, then either build and print the record
// layouts (validation) or start the role, report readiness, wait for a stop
// request and stop the role. A role host derives from it and supplies the
// role-specific operations.
//
// Threads: the controlling thread calls startup_ and shutdown_ only and reads
// core_ flags after startup_ returned; signal_shutdown may be called from any
// thread; everything else runs on the interpreter thread.
//
// Python references: every pybind11::object member is released on the
// interpreter thread, with the GIL, before the interpreter is finalised, on
// every path (validation, failed import, missing callback, failed start,
// normal stop). On the normal stop the derived stop_role releases them; on the
// other paths do_python_work does.
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "scripting/python/python_script_host.hpp"
#include "scripting/python/role_host_core.hpp"
#include "scripting/python/schema_spec.hpp"

namespace quorvane::scripting {

// Imports <base>/<script_subdir>/<script_type>/__init__.py as a package named
// "_qvr_<uid_suffix>_<role_name>", registered in sys.modules before it runs so
// that its relative imports resolve. Throws std::runtime_error "Script not
// found for '<role>': expected '<file>'" and Python errors. GIL held.
pybind11::module_ import_role_script_module(const std::string &role_name, const std::string &script_subdir,
                                            const std::string &base_dir, const std::string &uid_suffix,
                                            const std::string &script_type);

// "00000000" without a '-', else the text after the last '-' (maybe empty).
std::string role_uid_suffix(const std::string &uid);

class QUORVANE_PYTHON_LOCAL PythonRoleHostBase : public PythonScriptHost {
public:
    ~PythonRoleHostBase() override;

    // Starts the interpreter thread and blocks until the role is started,
    // validated or refused; rethrows what ended start-up.
    void startup_();
    // Sets the stop flag and joins the interpreter thread.
    void shutdown_();
    // Asks the role to stop, without joining; any thread.
    void signal_shutdown();

    RoleHostCore core_;

protected:
    PythonRoleHostBase() = default;

    void do_python_work(const std::filesystem::path &script_path) override;
    virtual pybind11::list build_messages_list_(std::vector<IncomingMessage> &msgs);

    virtual const char *role_tag() const = 0;
    virtual const char *role_name() const = 0;
    virtual std::string role_uid() const = 0;
    virtual std::string script_base_dir() const = 0;
    virtual std::string script_type_str() const = 0;
    virtual std::string required_callback_name() const = 0;
    virtual void wire_api_identity() = 0;
    virtual void extract_callbacks(pybind11::module_ &module) = 0;
    virtual bool has_required_callback() const = 0;
    virtual bool build_role_types() = 0;
    virtual void print_validate_layout() = 0;
    virtual bool start_role() = 0;
    virtual void stop_role() = 0;
    virtual void cleanup_on_start_failure() = 0;
    virtual void clear_role_pyobjects() = 0;
    virtual void on_script_error() = 0;
    virtual bool has_connection_for_stop() const = 0;
    virtual void update_fz_checksum_after_init() {}

    // The record type of `spec` (a ctypes structure named `type_name`, or a
    // numpy dtype) and its size; outputs untouched without a schema. Throws.
    static bool build_schema_type_(const SchemaSpec &spec, pybind11::object &type_out, size_t &size_out,
                                   const char *type_name, bool read_only);
    // fz_type_ "FlexFrame" from core_.fz_spec; core_.fz_size rounded up to 4096.
    bool build_flexzone_type_();
    static void print_slot_layout_(const pybind11::object &type, const SchemaSpec &spec, size_t size,
                                   const char *title);
    void call_on_init_common_();
    void call_on_stop_common_();
    // fz_view_, fz_memoryview_, api_obj_, py_on_init_, py_on_stop_ -> None.
    void clear_common_pyobjects_();

    pybind11::object fz_type_;
    pybind11::object fz_view_;
    pybind11::object fz_memoryview_;
    pybind11::object api_obj_;
    pybind11::object py_on_init_;
    pybind11::object py_on_stop_;
    std::optional<pybind11::gil_scoped_release> released_gil_;
    std::thread ctrl_thread_;

private:
    void run_role_();
    // Calls a script callback with the API object; a Python error is counted
    // (on_script_error) and logged as "[<tag>] <name> error: <text>".
    void call_with_api_(const pybind11::object &callback, const char *name);
    // Every Python reference this host holds, on paths that skip stop_role.
    void release_pyobjects_();
};

} // namespace quorvane::scripting
