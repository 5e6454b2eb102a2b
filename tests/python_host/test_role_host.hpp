/*
 * Runs a Python role script with no queue or channel behind it, so that tests can follow the
 * base's start and stop sequence. Starting builds the slot and flexzone types from the config's
 * JSON, runs the init callback and then gives up the GIL. Stopping clears the running flag, runs
 * the stop callback and drops the Python references. The running flag, the flexzone state and the
 * API object belong to the base and are shared with it, while the counters are atomics that a test
 * may read from another thread.
 */
#pragma once
// A small role host of the tests' own over PythonRoleHostBase: it overrides
// the role-specific operations with just enough to drive the base (types
// from inline schemas, on_init/on_stop, a GIL release while running) and
// counts what the base calls.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <pybind11/embed.h>

#include "scripting/python/python_role_host_base.hpp"
#include "support/test_helpers.hpp"
#include "utils/logger.hpp"

namespace quorvane::test {

struct TestRoleConfig {
    std::string uid = "PROD-TEST-1A2B3C4D";
    std::string base_dir;
    nlohmann::json slot_schema;     // null: none
    nlohmann::json flexzone_schema; // null: none
    // False makes start_role() fail before it builds a type or calls the script.
    bool start_ok = true;
    std::string python_venv;
};

class QUORVANE_PYTHON_LOCAL TestRoleHost : public scripting::PythonRoleHostBase {
public:
    // Reads the venv from cfg_ and not from cfg, which has already been moved from.
    explicit TestRoleHost(TestRoleConfig cfg) : cfg_(std::move(cfg)) { python_venv_ = cfg_.python_venv; }
    // Must run here and not be left to the base destructor: by then virtual calls no longer reach
    // these overrides and the members they clear are gone.
    ~TestRoleHost() override { shutdown_(); }

    std::atomic<int> script_errors{0};
    std::atomic<int> fz_checksum_updates{0};
    std::atomic<int> stop_role_calls{0};
    std::atomic<int> cleanup_calls{0};
    std::atomic<int> clear_role_calls{0};
    size_t slot_size = 0;

    size_t flexzone_size() const { return core_.fz_size; }
    // After shutdown_: true when any Python reference survived the interpreter.
    bool holds_python_objects() const {
        // A pybind11 object tests true for any non-null handle, None included, so a callback that
        // the script lacks still counts as held until it is cleared.
        return fz_type_ || fz_view_ || fz_memoryview_ || api_obj_ || py_on_init_ || py_on_stop_ || py_on_produce_ ||
               slot_type_ || released_gil_.has_value();
    }

protected:
    const char *role_tag() const override { return "prod"; }
    const char *role_name() const override { return "producer"; }
    std::string role_uid() const override { return cfg_.uid; }
    std::string script_base_dir() const override { return cfg_.base_dir; }
    std::string script_type_str() const override { return "python"; }
    std::string required_callback_name() const override { return "on_produce"; }

    void wire_api_identity() override {
        api_obj_ = pybind11::module_::import("types").attr("SimpleNamespace")(pybind11::arg("uid") = cfg_.uid);
    }
    void extract_callbacks(pybind11::module_ &m) override {
        py_on_produce_ = pybind11::getattr(m, "on_produce", pybind11::none());
        py_on_init_ = pybind11::getattr(m, "on_init", pybind11::none());
        py_on_stop_ = pybind11::getattr(m, "on_stop", pybind11::none());
    }
    bool has_required_callback() const override {
        // The first test covers an object that was not yet filled or has been cleared; None passes
        // it but is not callable.
        return py_on_produce_ && PyCallable_Check(py_on_produce_.ptr()) != 0;
    }
    bool build_role_types() override {
        try {
            slot_spec_ = scripting::resolve_schema(cfg_.slot_schema, false, {"Schema", {}}, {});
            core_.fz_spec = scripting::resolve_schema(cfg_.flexzone_schema, true, {"Schema", {}}, {});
            build_schema_type_(slot_spec_, slot_type_, slot_size, "SlotFrame", false);
            return build_flexzone_type_();
        } catch (const std::exception &e) {
            utils::Logger::instance().log_fmt<utils::Logger::Level::ERROR>("[prod] Schema parse error: {}",
                                                                            e.what());
            return false;
        }
    }
    void print_validate_layout() override {
        print_slot_layout_(slot_type_, slot_spec_, slot_size, "  Output slot: SlotFrame");
        if (core_.has_fz)
            print_slot_layout_(fz_type_, core_.fz_spec, core_.fz_size, "  Flexzone: FlexFrame");
    }
    bool start_role() override {
        if (!cfg_.start_ok || !build_role_types())
            return false;
        call_on_init_common_();
        core_.running = true;
        // Comes last because the steps above use Python and need the GIL. Being held in a member,
        // the release lasts beyond this function.
        released_gil_.emplace();
        return true;
    }
    void stop_role() override {
        ++stop_role_calls;
        // Cleared before the notify, so that a thread woken by it already finds the role stopped.
        core_.running = false;
        core_.notify_incoming();
        // Has to precede the two clearing calls, which drop the references to the script's
        // objects. The GIL must be held from here on.
        call_on_stop_common_();
        clear_common_pyobjects_();
        clear_role_pyobjects();
    }
    void cleanup_on_start_failure() override { ++cleanup_calls; }
    void clear_role_pyobjects() override {
        ++clear_role_calls;
        py_on_produce_ = pybind11::object();
        slot_type_ = pybind11::object();
    }
    void on_script_error() override { ++script_errors; }
    bool has_connection_for_stop() const override { return true; }
    void update_fz_checksum_after_init() override { ++fz_checksum_updates; }

private:
    TestRoleConfig cfg_;
    scripting::SchemaSpec slot_spec_;
    pybind11::object py_on_produce_;
    pybind11::object slot_type_;
};

} // namespace quorvane::test
