/*
 * Runs the producer's real loop inside a test process and records what it does to its output
 * queue. A scenario child writes the script, builds a configuration and starts the host, which
 * either defers to the real start or wires the loop to an in-process writer. The loop thread then
 * drives that writer while the test thread takes copies under the same mutex. At shutdown the
 * script's RESULT is saved as JSON text before the base class drops its Python objects.
 */
#include "loop_test_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <pybind11/embed.h>

#include "support/test_helpers.hpp"

namespace quorvane::test {

namespace py = pybind11;

void *FakeWriter::write_acquire(std::chrono::milliseconds timeout) {
    const auto at = LoopClock::now();
    uint64_t n = 0;
    {
        // The lock is dropped before has_slot and the sleep, so a refused 50 ms try does not block
        // the test's snapshots. The index n stays right because one loop thread makes the
        // acquisitions.
        std::lock_guard lk(mu_);
        n = acquires_.size();
    }
    const bool got = has_slot(n);
    if (!got && !refuse_at_once && timeout.count() > 0) std::this_thread::sleep_for(timeout);
    std::lock_guard lk(mu_);
    // Recorded after the wait, so a try shows up in acquires() once it is over, though its stamp
    // is the entry time.
    acquires_.push_back({timeout, at, got});
    if (!got) return nullptr;
    buf_.assign(size, 0xAB); // what a reused slot may hold
    return buf_.data();
}

void FakeWriter::write_commit() {
    std::lock_guard lk(mu_);
    // Stored as a copy, since the next granted acquisition overwrites buf_.
    committed_.push_back(buf_);
    ops_ += 'c';
}

void FakeWriter::write_discard() {
    std::lock_guard lk(mu_);
    ops_ += 'd';
}

std::vector<FakeWriter::Acquire> FakeWriter::acquires() const {
    std::lock_guard lk(mu_);
    return acquires_;
}

std::vector<std::vector<uint8_t>> FakeWriter::committed() const {
    std::lock_guard lk(mu_);
    return committed_;
}

std::string FakeWriter::ops() const {
    std::lock_guard lk(mu_);
    return ops_;
}

TestLoopHost::TestLoopHost(producer::ProducerConfig cfg, bool fake_output, size_t item_size)
    : fake_output_(fake_output), item_size_(item_size) {
    set_config(std::move(cfg));
}

// The fake start keeps the real one's order from the running flag on:
// threads, on_init, then the loop and the GIL release.
bool TestLoopHost::start_role() {
    if (!fake_output_) {
        if (!ProducerScriptHost::start_role()) return false;
        if (inbox_queue_) inbox_endpoint_ = inbox_queue_->actual_endpoint();
        return true;
    }
    if (!build_role_types()) return false;
    // An item size of 32 over the 16-byte record leaves 16 extra bytes in the slot; 8 makes it too
    // short for the view.
    fake.size = item_size_ ? item_size_ : slot_size_;
    out_queue_ = without_output ? nullptr : &fake;
    // Must precede the cast: pybind11 converts a C++ class only once a module has registered it.
    py::module_::import("quorvane_producer");
    api_obj_ = py::cast(&api_, py::return_value_policy::reference);
    api_.wired_.queue = out_queue_;
    fz_view_ = py::none();
    api_.wired_.flexzone = &fz_view_;
    if (inbox_configured()) {
        inbox_queue_ = hub::InboxQueue::bind_at(
            "tcp://127.0.0.1:0", scripting::schema_spec_to_zmq_fields(inbox_spec_, inbox_item_size_), "aligned", 0);
        if (!inbox_queue_ || !inbox_queue_->start()) return false;
        // Port 0 lets the system pick a free port, so the endpoint is read back after the start.
        inbox_endpoint_ = inbox_queue_->actual_endpoint();
    }
    core_.running = true;
    if (inbox_queue_) inbox_thread_ = std::thread([this] { run_inbox_thread_(); });
    call_on_init_common_();
    // If running was cleared by now, for instance during on_init, no loop thread starts, yet the
    // role still counts as started.
    if (core_.running) loop_thread_ = std::thread([this] { run_loop_(); });
    released_gil_.emplace();
    return true;
}

// Runs with the GIL after the worker threads were joined.
void TestLoopHost::clear_role_pyobjects() {
    try {
        const std::string name = "_qvr_" + scripting::role_uid_suffix(config_.uid) + "_producer";
        // get gives None for a module that was not loaded; result_json_ then stays "null".
        py::object module = py::module_::import("sys").attr("modules").attr("get")(name);
        if (!module.is_none() && py::hasattr(module, "RESULT"))
            result_json_ = py::module_::import("json").attr("dumps")(module.attr("RESULT")).cast<std::string>();
    } catch (const std::exception &e) {
        // Fails the test without rethrowing, so the base cleanup below still runs.
        ADD_FAILURE() << "RESULT not readable: " << e.what();
    }
    ProducerScriptHost::clear_role_pyobjects();
}

producer::ProducerConfig loop_config(const std::string &script_dir, int period_ms) {
    producer::ProducerConfig cfg;
    cfg.uid = "PROD-LOOP-1A2B3C4D";
    cfg.name = "loop";
    cfg.channel = "loop";
    cfg.script_path = script_dir;
    cfg.target_period_ms = period_ms;
    cfg.loop_timing = period_ms > 0 ? LoopTimingPolicy::Fixed_rate : LoopTimingPolicy::Max_rate;
    // Alignment puts b at offset 8, leaving 4 padding bytes after a.
    cfg.slot_schema_json = nlohmann::json::parse(R"({"fields":[{"name":"a","type":"uint32"},{"name":"b","type":"float64"}]})");
    return cfg;
}

void write_script(const std::string &dir, const std::string &script) {
    write_file(std::filesystem::path(dir) / "script" / "python" / "__init__.py", script);
}


std::string run_host_scenario(const Scenario &body) {
    return run_logged_scenario(
        [&](const ScenarioLog &log) {
            // The final 0 keeps a value already set in the environment.
            setenv("QUORVANE_PYTHON_HOME", "/usr", 0);
            body(log);
        },
        ScenarioSetup().with_zmq_context().with_hub().with_library_waits_scaled().echoing_log(LogEcho::OnFailure));
}

} // namespace quorvane::test
