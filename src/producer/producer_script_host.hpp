#pragma once
// producer::ProducerScriptHost: the Python role host of quorvane-producer.
// On the interpreter thread it builds the record types, binds the inbox,
// registers the channel, builds the output queue and the flexible-zone view,
// waits for required roles, starts the control, inbox and production-loop
// threads, calls on_init, and stops all of it in order.
//
// Threads: start_role/stop_role/cleanup run on the interpreter thread; the
// loop (run_loop_), control (run_ctrl_thread_) and inbox (run_inbox_thread_)
// threads take the GIL only around script calls. Endpoint and messenger
// callbacks only queue messages or set flags.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include "hub/inbox.hpp"
#include "hub/item_queue.hpp"
#include "hub/messenger.hpp"
#include "hub/producer.hpp"
#include "producer_api.hpp"
#include "producer_config.hpp"
#include "producer_fork_guard.hpp"
#include "script_error_log.hpp"
#include "scripting/python/python_role_host_base.hpp"
#include "scripting/python/schema_spec.hpp"

namespace quorvane::producer {

class QUORVANE_PYTHON_LOCAL ProducerScriptHost : public scripting::PythonRoleHostBase {
public:
    ProducerScriptHost();
    ~ProducerScriptHost() override;

    // Moves the configuration in; before startup_().
    void set_config(ProducerConfig cfg);
    const ProducerConfig &config() const { return config_; }
    ProducerAPI &api() { return api_; }
    // The first error line logged while the role started; empty when none.
    static std::string first_start_error();
    // The role stopped itself on a script error ("stop_on_script_error").
    bool stopped_by_script_error() const { return stopped_by_script_error_.load(); }
    // The hub dropped the channel (FORCE_SHUTDOWN). Latched by the messenger's
    // callback: the script thread may reset the producer while main reads this.
    bool dropped_by_hub() const { return dropped_by_hub_.load(); }
    // Called on the thread that starts the role right after the channel's
    // data block was made: from then on its segment name is the role's to
    // remove, also while on_init runs. Set before startup_().
    std::function<void()> on_block_made;

protected:
    const char *role_tag() const override { return "prod"; }
    const char *role_name() const override { return "producer"; }
    std::string role_uid() const override;
    std::string script_base_dir() const override;
    std::string script_type_str() const override;
    std::string required_callback_name() const override { return "on_produce"; }
    void wire_api_identity() override;
    void extract_callbacks(pybind11::module_ &module) override;
    bool has_required_callback() const override;
    bool build_role_types() override;
    void print_validate_layout() override;
    bool start_role() override;
    void stop_role() override;
    void cleanup_on_start_failure() override;
    void clear_role_pyobjects() override;
    void on_script_error() override;
    bool has_connection_for_stop() const override;
    void update_fz_checksum_after_init() override;

    // Production loop (thread body), its cycles (ProductionLoop, in
    // producer_loop.cpp) and its script call; true = commit.
    class ProductionLoop;
    void run_loop_();
    bool call_on_produce_(const pybind11::object &slot, const pybind11::object &flexzone,
                          const pybind11::list &messages);
    pybind11::object make_out_slot_view_(void *data, size_t len);
    // A script error of a running role: counted, written as the log's rate
    // limit allows (`line` in full, `text` in a count line), and with
    // "stop_on_script_error" the end of the role unless `may_stop` is false.
    // Any thread.
    void script_error_(std::string_view cause, const std::string &line, std::string_view text,
                       bool may_stop = true);
    // With "stop_on_script_error": stops the role at once, as
    // api.set_critical_error() does (stop reason "critical_error").
    void stop_on_script_error_();

    // Control and inbox threads.
    void run_ctrl_thread_();
    // True once another process made the channel's segment anew under its
    // name; the first to see it logs it and requests the stop. Any thread.
    bool stop_if_taken_over_();
    void run_inbox_thread_();
    pybind11::object make_inbox_slot_view_(const void *data, size_t len);
    // on_inbox for one item (takes the GIL); the answer's code.
    uint8_t on_inbox_item_(const hub::InboxItem &item);

    // The host's calls into the script (on_init, on_produce, on_inbox,
    // on_stop) go through here: `call` makes one, then a process the script
    // forked in it ends at once, its line naming `where`, before it can act
    // for the role. The import, made by the base, has its own check
    // (extract_callbacks).
    template <class Call>
    void into_script_(const char *where, Call &&call) {
        std::forward<Call>(call)();
        leave_if_forked_child(where);
    }

    // An inbox schema is configured: neither null nor an empty object or array.
    bool inbox_configured() const;

private:
    // start_role's steps, in this order.
    bool start_role_steps_();
    hub::ProducerOptions channel_options_() const;
    bool bind_inbox_(hub::ProducerOptions &opts);
    void set_shm_options_(hub::ProducerOptions &opts) const;
    bool connect_broker_();
    bool create_channel_(const hub::ProducerOptions &opts);
    // True (after a log line) when the hub dropped the channel during the
    // start: the start ends at `step` and the role stops at once.
    bool dropped_during_start_(const char *step);
    // Heartbeat, callbacks, the endpoint's start, peer and hub death handlers.
    bool start_endpoint_();
    void register_callbacks_();
    bool make_output_queue_();
    bool build_python_side_();
    bool wait_for_required_roles_();
    // Control and inbox threads, on_init, then the loop thread.
    void start_threads_and_init_();
    bool item_size_matches_(const char *queue_word, size_t queue_size, const char *schema_word,
                            size_t schema_size) const;
    // With the GIL released: joins the worker threads, stops the inbox.
    void join_worker_threads_();
    // The API's wiring: the host's parts, and the role's while it runs.
    ProducerAPI::Wiring api_wiring_(bool role_running);
    // Unwires the role from the API, then stops the output queue.
    void release_output_();
    void close_endpoint_();

protected:
    ProducerConfig config_;
    ProducerAPI api_;
    hub::Messenger messenger_;
    std::optional<hub::Producer> out_producer_;
    // The writer the loop uses: owned_out_queue_ over the data block, or the
    // endpoint's own ZeroMQ queue (hub::Producer::queue(), started, stopped
    // and destroyed by the endpoint). Null outside a running role.
    hub::QueueWriter *out_queue_ = nullptr;
    std::unique_ptr<hub::QueueWriter> owned_out_queue_;
    scripting::SchemaSpec slot_spec_;
    size_t slot_size_ = 0;
    // The Python members are None from extract_callbacks on and null handles
    // once the role's objects are cleared (nothing survives the interpreter).
    pybind11::object slot_type_;
    // slot_type_.from_address for a ctypes slot, fetched once: the loop lays a
    // view over every slot it writes. None otherwise. slot_view_size_ is the
    // class's ctypes.sizeof.
    pybind11::object slot_from_address_;
    size_t slot_view_size_ = 0;
    pybind11::object py_on_produce_;
    std::thread loop_thread_;
    std::atomic<uint64_t> loop_iterations_{0};
    // Set by the production loop while it waits out its pacing sleep; read by
    // the control thread's progress probe.
    std::atomic<bool> loop_pacing_{false};
    // Why the role stopped (a StopReason): set by the endpoint's peer-dead and
    // the messenger's hub-dead callbacks and by the script's critical error,
    // read by api.stop_reason().
    std::atomic<int32_t> stop_reason_{0};
    std::atomic<bool> stopped_by_script_error_{false};
    std::atomic<bool> dropped_by_hub_{false}; // set by the messenger thread, read by main
    // The start ended early by a FORCE_SHUTDOWN (interpreter thread only).
    bool start_ended_early_ = false;
    ScriptErrorLog script_error_log_;
    std::unique_ptr<hub::InboxQueue> inbox_queue_;
    scripting::SchemaSpec inbox_spec_;
    size_t inbox_item_size_ = 0;
    pybind11::object inbox_type_;
    pybind11::object py_on_inbox_;
    std::thread inbox_thread_;
};

} // namespace quorvane::producer
