#pragma once
// producer::ProducerAPI: the one object through which a producer script
// reaches its running role (passed to every callback as `api`). It also keeps
// the role's production counters and builds the heartbeat metrics document.
//
// Threads: script-facing operations run with the GIL held (interpreter, loop
// and inbox threads); snapshot_metrics_json runs on the control thread
// without the GIL and touches no Python object. Counters are atomics; the
// custom-metric table is guarded by a token spin lock. The calls that act
// for the role are refused in a process the script forked where they are
// bound (producer_module.cpp), not here.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "hub/shared_spin_lock.hpp"
#include "scripting/python/python_script_host.hpp" // QUORVANE_PYTHON_LOCAL

namespace quorvane::hub {
class DataBlockProducer;
class Producer;
class Messenger;
class QueueWriter;
} // namespace quorvane::hub

namespace quorvane::producer {

// Why the role stopped; the last reason written wins.
enum class StopReason : int32_t {
    Normal = 0,
    PeerDead = 1,
    HubDead = 2,
    CriticalError = 3,
};

// "peer_dead", "hub_dead", "critical_error" for their codes; "normal" otherwise.
const char *stop_reason_text(int32_t code) noexcept;

// A consumer identity as scripts write it: an even-length all-hexadecimal
// text is decoded two digits per byte (either case); any other text is used
// as its own bytes.
std::string decode_consumer_identity(std::string_view text);

class ProducerAPI;

// Script-side wrapper of one spin lock of the output data block. The owner is
// the calling thread, not the wrapper. Called from Python with the GIL held:
// lock, try_lock_for and enter try once with it, then wait with it released,
// so the current owner can run Python code and let go meanwhile.
//
// A script may keep a wrapper past role stop, when the block is unmapped:
// every operation first checks that `api` still writes to `block` (under the
// GIL, which the host holds when it unwires the endpoint) and raises
// ValueError otherwise. A wait already under way when the block goes is not
// covered: the host joins the threads it runs scripts on before closing.
class QUORVANE_PYTHON_LOCAL ProducerSpinLockPy {
public:
    ProducerSpinLockPy(hub::SharedSpinLock lock, const ProducerAPI *api, const hub::DataBlockProducer *block)
        : lock_(std::move(lock)), api_(api), block_(block) {}

    void lock();
    void unlock();
    bool try_lock_for(int timeout_ms);
    bool is_locked_by_current_process() const;
    ProducerSpinLockPy &enter();
    void exit(const pybind11::object &exc_type, const pybind11::object &exc_value,
              const pybind11::object &traceback);

private:
    // ValueError once the role no longer writes to the block behind lock_.
    void require_connected_() const;

    hub::SharedSpinLock lock_;
    const ProducerAPI *api_;
    const hub::DataBlockProducer *block_;
};

class QUORVANE_PYTHON_LOCAL ProducerAPI {
public:
    ProducerAPI() = default;
    // The inbox cache should have been emptied (clear_inbox_cache) on the
    // interpreter thread; what is left is dropped here under the GIL, or
    // leaked once the interpreter has ended.
    ~ProducerAPI();
    ProducerAPI(const ProducerAPI &) = delete;
    ProducerAPI &operator=(const ProducerAPI &) = delete;

    // --- identity and control ---
    std::string uid() const { return uid_; }
    std::string name() const { return name_; }
    std::string channel() const { return channel_; }
    std::string log_level() const { return log_level_; }
    std::string script_dir() const { return script_dir_; }
    std::string role_dir() const { return role_dir_; }
    std::string logs_dir() const;
    std::string run_dir() const;
    void log(const std::string &level, const std::string &msg) const;
    void stop();
    void set_critical_error();
    bool critical_error() const;
    std::string stop_reason() const;

    // --- counters and metrics ---
    uint64_t script_error_count() const;
    uint64_t out_slots_written() const;
    uint64_t out_drop_count() const;
    uint64_t last_cycle_work_us() const;
    uint64_t ctrl_queue_dropped() const;
    // Messages the hub dropped for this role when it cut it off.
    uint64_t hub_dropped_count() const;
    uint64_t loop_overrun_count() const;
    size_t out_capacity() const;
    std::string out_policy() const;
    pybind11::dict metrics() const;
    // The heartbeat metrics document; control thread, no GIL.
    nlohmann::json snapshot_metrics_json();

    void report_metric(const std::string &key, double value);
    void report_metrics(const std::unordered_map<std::string, double> &kv);
    void clear_custom_metrics();
    // report_metric(s): refused whole (ValueError) when the heartbeat would
    // pass the hub's body bound.
    void report_metrics_(const char *call, const std::unordered_map<std::string, double> &kv);

    // --- output channel ---
    pybind11::object flexzone() const;
    bool update_flexzone_checksum();
    bool broadcast(const pybind11::bytes &data);
    bool send(const std::string &identity, const pybind11::bytes &data);
    pybind11::list consumers() const;
    uint32_t spinlock_count() const;
    // The data block of the output channel; null without endpoint or over ZeroMQ.
    hub::DataBlockProducer *output_block() const;
    pybind11::object spinlock(size_t index);

    // --- broker ---
    void notify_channel(const std::string &target_channel, const std::string &event, const std::string &data);
    void broadcast_channel(const std::string &target_channel, const std::string &message, const std::string &data);
    pybind11::list list_channels();
    pybind11::object shm_blocks(const std::string &channel);
    bool wait_for_role(const std::string &uid, int timeout_ms);

    // --- inboxes of other roles ---
    pybind11::object open_inbox(const std::string &target_uid);
    // Drops every cached handle (and its record type); before Python finalises.
    void clear_inbox_cache();

    // What the script host wires in (not owned), written whole by the host on
    // its interpreter thread while none of its worker threads runs: the
    // messenger and the stop flags and reason for the host's life; the
    // endpoint, its queue and the flexzone view only while the role runs
    // (null otherwise).
    struct Wiring {
        hub::Producer *producer = nullptr;
        hub::Messenger *messenger = nullptr;
        hub::QueueWriter *queue = nullptr;
        pybind11::object *flexzone = nullptr;
        std::atomic<bool> *shutdown_flag = nullptr;
        std::atomic<bool> *host_shutdown = nullptr;
        // The host's stop reason, also written by endpoint and messenger callbacks.
        std::atomic<int32_t> *stop_reason = nullptr;
    };
    Wiring wired_;

    std::atomic<bool> critical_error_{false};
    std::string uid_, name_, channel_, log_level_;
    std::string script_dir_;
    std::string role_dir_;

    std::atomic<uint64_t> script_errors_{0};
    std::atomic<uint64_t> out_written_{0};
    std::atomic<uint64_t> out_drops_{0};
    std::atomic<uint64_t> last_cycle_work_us_{0};
    // Cycles of a paced loop that started later than their deadline by more
    // than the pacing slack (written by the production loop).
    std::atomic<uint64_t> loop_overruns_{0};

private:
    template <typename Fn> void with_custom_metrics_(Fn &&fn);
    // api.stop(), a set critical error, or the program's or the host's stop flag.
    bool stop_requested_() const;

    std::atomic<uint64_t> custom_metrics_owner_{0};
    std::unordered_map<std::string, double> custom_metrics_;
    // What custom_metrics_ adds to a heartbeat at most (metric_entry_bytes
    // summed); under custom_metrics_owner_ with the map.
    std::size_t custom_metrics_bytes_ = 0;
    std::unordered_map<std::string, pybind11::object> inbox_cache_;
};

} // namespace quorvane::producer
