#include "producer_script_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/data_block_config.hpp"
#include "hub/data_block_layout.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/shm_queue.hpp"
#include "hub/zmq_queue.hpp"
#include "scripting/python/ctypes_views.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"
#include "utils/wait_scale.hpp"

namespace quorvane::producer {

namespace fs = std::filesystem;
namespace py = pybind11;
using Level = utils::Logger::Level;
using scripting::IncomingMessage;
using scripting::SchemaSpec;

namespace {

// Longest single wait of one start-up presence query.
constexpr int kPresenceQueryMaxMs = 200;

// How long a stop waits for the hub to answer the channel's withdrawal
// (QUORVANE_WAIT_SCALE stretches it): a hub that does not answer holds the
// exit no longer than this.
constexpr int kWithdrawalAnswerWaitMs = 2000;

// The first error line of the role's start. The log may be a file that
// cannot be written (a full disk, the file-size limit): main repeats the line
// on stderr before its verdict.
std::mutex g_start_error_mutex;
std::string g_start_error;

void log_and_keep_error(std::string line) {
    utils::Logger::instance().log_fmt<Level::ERROR>("{}", line);
    const std::lock_guard<std::mutex> lock(g_start_error_mutex);
    if (g_start_error.empty()) g_start_error = std::move(line);
}

template <typename... Args> void log_error(fmt::format_string<Args...> format, Args &&...args) {
    log_and_keep_error(fmt::format(format, std::forward<Args>(args)...));
}

// As utils::log_escaped: for lines that show the configuration's or a peer's text.
template <typename... Args> void log_error_escaped(fmt::format_string<Args...> format, Args &&...args) {
    log_and_keep_error(fmt::format(fmt::runtime(fmt::string_view(format)),
                                   format_tools::log_safe(std::forward<Args>(args))...));
}

bool is_set(const py::object &o) { return o && !o.is_none(); }

// The schema document a consumer receives for the inbox: one object per
// field, "count" only above 1, "length" only when set, "packing" only when it
// is not the default. nlohmann's objects keep their keys sorted, so dump()
// gives the compact, key-ordered text.
std::string inbox_schema_document(const SchemaSpec &spec) {
    nlohmann::json fields = nlohmann::json::array();
    for (const scripting::FieldDef &f : spec.fields) {
        nlohmann::json field = {{"name", f.name}, {"type", f.type_str}};
        if (f.count > 1) field["count"] = f.count;
        if (f.length != 0) field["length"] = f.length;
        fields.push_back(std::move(field));
    }
    nlohmann::json doc = {{"fields", std::move(fields)}};
    if (spec.packing != "aligned") doc["packing"] = spec.packing;
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

hub::OverflowPolicy overflow_policy_of(const std::string &word) {
    return word == "block" ? hub::OverflowPolicy::Block : hub::OverflowPolicy::Drop;
}

bool record_fits(const char *member, uint64_t size, uint64_t max) {
    if (size <= max) return true;
    log_error("[prod] Producer config: '{}' must describe a record of at most {} bytes, got one of {} bytes", member,
              max, size);
    return false;
}

IncomingMessage event_message(std::string event, nlohmann::json details) {
    IncomingMessage msg;
    msg.event = std::move(event);
    msg.details = std::move(details);
    return msg;
}

} // namespace

ProducerScriptHost::ProducerScriptHost() { install_fork_guard(); }

// The interpreter thread has stopped the role (threads joined, endpoint
// closed) and released every Python reference before shutdown_ returns.
ProducerScriptHost::~ProducerScriptHost() { shutdown_(); }

void ProducerScriptHost::set_config(ProducerConfig cfg) {
    config_ = std::move(cfg);
    python_venv_ = config_.python_venv;
}

std::string ProducerScriptHost::role_uid() const { return config_.uid; }

std::string ProducerScriptHost::first_start_error() {
    const std::lock_guard<std::mutex> lock(g_start_error_mutex);
    return g_start_error;
}

std::string ProducerScriptHost::script_base_dir() const {
    if (config_.role_dir.empty() || fs::path(config_.script_path).is_absolute()) return config_.script_path;
    return (fs::path(config_.role_dir) / config_.script_path).string();
}

std::string ProducerScriptHost::script_type_str() const { return config_.script_type; }

void ProducerScriptHost::wire_api_identity() {
    api_.uid_ = config_.uid;
    api_.name_ = config_.name;
    api_.channel_ = config_.channel;
    api_.log_level_ = config_.log_level;
    api_.script_dir_ = config_.script_path;
    api_.role_dir_ = config_.role_dir;
    api_.wired_ = api_wiring_(false);
}

ProducerAPI::Wiring ProducerScriptHost::api_wiring_(bool role_running) {
    ProducerAPI::Wiring w;
    w.messenger = &messenger_;
    w.shutdown_flag = core_.shutdown_flag;
    w.host_shutdown = &core_.shutdown_requested;
    w.stop_reason = &stop_reason_;
    if (role_running) {
        w.producer = &*out_producer_;
        w.queue = out_queue_;
        w.flexzone = &fz_view_;
    }
    return w;
}

bool ProducerScriptHost::inbox_configured() const {
    const nlohmann::json &s = config_.inbox_schema_json;
    return !s.is_null() && !((s.is_object() || s.is_array()) && s.empty());
}

// The Python members hold None (not a null handle) from here while the
// interpreter runs: the worker threads test them with is_none().
void ProducerScriptHost::extract_callbacks(py::module_ &module) {
    // The first step back from the script's import, which the base makes.
    leave_if_forked_child("the script's import");
    slot_type_ = py::none();
    slot_from_address_ = py::none();
    inbox_type_ = py::none();
    py_on_inbox_ = py::none();
    py_on_produce_ = py::getattr(module, "on_produce", py::none());
    py_on_init_ = py::getattr(module, "on_init", py::none());
    py_on_stop_ = py::getattr(module, "on_stop", py::none());
    if (inbox_configured() && py::hasattr(module, "on_inbox")) py_on_inbox_ = module.attr("on_inbox");
}

bool ProducerScriptHost::has_required_callback() const {
    return is_set(py_on_produce_) && PyCallable_Check(py_on_produce_.ptr()) != 0;
}

bool ProducerScriptHost::build_role_types() {
    std::vector<std::string> dirs;
    if (!config_.hub_dir.empty()) dirs.push_back((fs::path(config_.hub_dir) / "schemas").string());
    try {
        slot_spec_ = scripting::resolve_schema(config_.slot_schema_json, false, {kConfigContext, "slot_schema"}, dirs);
        core_.fz_spec =
            scripting::resolve_schema(config_.flexzone_schema_json, true, {kConfigContext, "flexzone_schema"}, dirs);
        if (inbox_configured())
            inbox_spec_ =
                scripting::resolve_schema(config_.inbox_schema_json, false, {kConfigContext, "inbox_schema"}, dirs);
    } catch (const std::exception &e) {
        log_error("[prod] Schema parse error: {}", e.what());
        return false;
    }
    // A layout that cannot be built is refused by the member that gives it.
    const auto build = [](const char *member, auto &&step) {
        try {
            return step();
        } catch (const std::exception &e) {
            log_error("[prod] {}: '{}': {}", kConfigContext, member, e.what());
            return false;
        }
    };
    const bool built =
        build("slot_schema",
              [this] {
                  if (!build_schema_type_(slot_spec_, slot_type_, slot_size_, "SlotFrame", false)) return false;
                  if (slot_spec_.has_schema && slot_spec_.expose_as == scripting::SchemaSpec::ExposeAs::Ctypes) {
                      slot_from_address_ = slot_type_.attr("from_address");
                      slot_view_size_ = scripting::ctypes_sizeof(slot_type_);
                  }
                  return true;
              }) &&
        build("flexzone_schema", [this] { return build_flexzone_type_(); }) &&
        (!inbox_configured() || build("inbox_schema", [this] {
             return build_schema_type_(inbox_spec_, inbox_type_, inbox_item_size_, "InboxFrame", false);
         }));
    if (!built) return false;
    // Checked here, where the sizes are known, so that --validate refuses a
    // record the channel cannot carry (slots and items have 32-bit sizes).
    return record_fits("slot_schema", slot_size_, hub::kMaxLogicalUnitSize) &&
           record_fits("flexzone_schema", core_.fz_size, hub::kMaxFlexibleZoneSize) &&
           (!inbox_configured() || record_fits("inbox_schema", inbox_item_size_, hub::kMaxLogicalUnitSize));
}

void ProducerScriptHost::print_validate_layout() {
    const std::string head = "\nProducer: " + config_.uid + "\n";
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fflush(stdout);
    print_slot_layout_(slot_type_, slot_spec_, slot_size_, "  Output slot: SlotFrame");
    print_slot_layout_(fz_type_, core_.fz_spec, core_.fz_size, "  FlexZone: FlexFrame");
}

// Whatever leaves start_role, nothing may be left half-built for the base's
// clean-up to trip over: exceptions (a data block that cannot be created, a
// thread that cannot be started) become a refused start.
bool ProducerScriptHost::start_role() {
    try {
        return start_role_steps_();
    } catch (const std::exception &e) {
        log_error("[prod] Producer start failed: {}", e.what());
        return false;
    }
}

bool ProducerScriptHost::item_size_matches_(const char *queue_word, size_t queue_size, const char *schema_word,
                                            size_t schema_size) const {
    if (queue_size == schema_size) return true;
    log_error("[prod] Item size mismatch: {} queue items are {} bytes but the {} schema's record is {} bytes "
              "(zmq_packing '{}')",
              queue_word, queue_size, schema_word, schema_size, config_.zmq_packing);
    return false;
}

bool ProducerScriptHost::start_role_steps_() {
    if (!build_role_types()) return false;
    hub::ProducerOptions opts = channel_options_();
    if (inbox_configured() && !bind_inbox_(opts)) return false;
    if (config_.shm_enabled) set_shm_options_(opts);
    if (!connect_broker_()) return false;
    // Registration, creation and the output's binding; a FORCE_SHUTDOWN in
    // any of them is kept by the endpoint and seen here or by a later check.
    if (!create_channel_(opts)) return false;
    if (dropped_during_start_("channel creation")) return true;
    if (!start_endpoint_()) return false;
    if (dropped_during_start_("endpoint start")) return true;
    if (!make_output_queue_()) return false;
    if (!build_python_side_()) return false;
    if (!wait_for_required_roles_()) return false;
    if (dropped_during_start_("start-up waits")) return true;
    start_threads_and_init_();
    return true;
}

// The hub dropped the channel (FORCE_SHUTDOWN: another process took the role
// over, or it timed out) before the role ran. The start ends at this step:
// nothing more is bound or called (on_init and on_stop included), and the
// role stops as it would after its start.
bool ProducerScriptHost::dropped_during_start_(const char *step) {
    if (!out_producer_ || !out_producer_->force_shutdown_received()) return false;
    utils::log_escaped<Level::WARN>(
        "[prod] Channel '{}' dropped by the hub (FORCE_SHUTDOWN) during the start, at {}; stopping", config_.channel,
        step);
    start_ended_early_ = true;
    core_.shutdown_requested = true;
    return true;
}

hub::ProducerOptions ProducerScriptHost::channel_options_() const {
    hub::ProducerOptions opts;
    opts.channel_name = config_.channel;
    opts.has_shm = config_.shm_enabled;
    opts.schema_hash = scripting::channel_schema_hash(slot_spec_, core_.fz_spec);
    opts.actor_name = config_.name;
    opts.actor_uid = config_.uid;
    // The broker's registration answer; QUORVANE_WAIT_SCALE stretches it.
    opts.timeout_ms = platform::scaled_wait_ms(opts.timeout_ms);
    if (config_.target_period_ms > 0) {
        opts.loop_policy = hub::LoopPolicy::FixedRate;
        opts.period_ms = std::chrono::milliseconds(config_.target_period_ms);
    }
    opts.ctrl_queue_max_depth = config_.ctrl_queue_max_depth;
    opts.peer_dead_timeout_ms = config_.peer_dead_timeout_ms;
    // The ZeroMQ transport is the endpoint's own queue: the broker lists the
    // channel as "zmq" with its endpoint, and items carry the schema tag that
    // consumers check.
    if (config_.transport == Transport::Zmq) {
        opts.data_transport = "zmq";
        opts.zmq_node_endpoint = config_.zmq_out_endpoint;
        opts.zmq_node_bind = config_.zmq_out_bind;
        opts.zmq_schema = scripting::schema_spec_to_zmq_fields(slot_spec_, slot_size_);
        opts.zmq_packing = config_.zmq_packing;
        opts.zmq_buffer_depth = config_.zmq_buffer_depth;
        opts.zmq_overflow_policy = overflow_policy_of(config_.zmq_overflow_policy);
    }
    return opts;
}

bool ProducerScriptHost::bind_inbox_(hub::ProducerOptions &opts) {
    const std::string endpoint = config_.inbox_endpoint.empty() ? "tcp://127.0.0.1:0" : config_.inbox_endpoint;
    const std::string packing = config_.zmq_packing.empty() ? "aligned" : config_.zmq_packing;
    const int hwm = config_.inbox_overflow_policy == "block"
                        ? 0
                        : static_cast<int>(std::min<uint64_t>(config_.inbox_buffer_depth, INT32_MAX));
    inbox_queue_ = hub::InboxQueue::bind_at(
        endpoint, scripting::schema_spec_to_zmq_fields(inbox_spec_, inbox_item_size_), packing, hwm);
    if (inbox_queue_ && !item_size_matches_("inbox", inbox_queue_->item_size(), "inbox", inbox_item_size_)) {
        inbox_queue_.reset();
        return false;
    }
    if (!inbox_queue_ || !inbox_queue_->start()) {
        log_error_escaped("[prod] Failed to start InboxQueue for channel '{}'", config_.channel);
        inbox_queue_.reset();
        return false;
    }
    opts.inbox_endpoint = inbox_queue_->actual_endpoint();
    opts.inbox_schema_json = inbox_schema_document(inbox_spec_);
    opts.inbox_packing = packing;
    return true;
}

// Also with the ZeroMQ transport: the block is the channel's, the records go
// to the queue.
void ProducerScriptHost::set_shm_options_(hub::ProducerOptions &opts) const {
    hub::DataBlockConfig &shm = opts.shm_config;
    shm.policy = hub::DataBlockPolicy::RingBuffer;
    shm.checksum_policy = hub::ChecksumPolicy::Automatic;
    shm.shared_secret = config_.shm_secret;
    shm.ring_buffer_capacity = config_.shm_slot_count;
    shm.consumer_sync_policy = config_.shm_reader_sync_policy;
    shm.flexible_zone_size = core_.fz_size;
    shm.physical_page_size = hub::system_page_size();
    shm.logical_unit_size = slot_size_ == 0 ? 1 : slot_size_;
}

// Without a broker the registration that follows fails. An endpoint libzmq
// cannot even parse (a configuration not read from a file) fails first,
// before anything is registered.
bool ProducerScriptHost::connect_broker_() {
    if (config_.transport == Transport::Zmq &&
        !endpoint_fault(config_.zmq_out_endpoint, output_endpoint_use(config_)).empty()) {
        log_error_escaped("[prod] Failed to create ZmqQueue for endpoint '{}'", config_.zmq_out_endpoint);
        return false;
    }
    if (!config_.broker.empty() &&
        !messenger_.connect(config_.broker, config_.broker_pubkey, config_.auth.client_pubkey,
                            config_.auth.client_seckey)) {
        log_error_escaped("[prod] broker connect failed ({}); aborting", config_.broker);
        return false;
    }
    return true;
}

bool ProducerScriptHost::create_channel_(const hub::ProducerOptions &opts) {
    std::optional<hub::Producer> created;
    try {
        created = hub::Producer::create(messenger_, opts);
    } catch (const std::exception &e) {
        // The registration is withdrawn before create rethrows.
        log_error("[prod] {}", e.what());
    }
    if (!created) {
        log_error_escaped("[prod] Failed to create producer for channel '{}'", config_.channel);
        return false;
    }
    out_producer_.emplace(std::move(*created));
    if (hub::DataBlockProducer *block = out_producer_->shm()) {
        block->clear_metrics();
        // The script may keep views over the block (a slot, the flexzone)
        // and write through them from a thread of its own after the stop.
        block->keep_mapping_at_close();
        if (on_block_made) on_block_made();
    }
    return true;
}

bool ProducerScriptHost::start_endpoint_() {
    // One heartbeat at once; the messenger's periodic heartbeat keeps the
    // channel alive through the start-up waits and on_init and is switched off
    // only when the loop takes over (start_threads_and_init_).
    if (!config_.channel.empty()) messenger_.enqueue_heartbeat(config_.channel);

    register_callbacks_();
    if (!out_producer_->start_embedded()) {
        log_error("[prod] out_producer->start_embedded() failed");
        return false;
    }
    out_producer_->on_peer_dead([this] {
        stop_reason_.store(static_cast<int32_t>(StopReason::PeerDead));
        core_.shutdown_requested = true;
    });
    messenger_.on_hub_dead([this] {
        stop_reason_.store(static_cast<int32_t>(StopReason::HubDead));
        core_.shutdown_requested = true;
    });
    return true;
}

void ProducerScriptHost::start_threads_and_init_() {
    core_.running.store(true);
    ctrl_thread_ = std::thread([this] { run_ctrl_thread_(); });
    if (inbox_queue_) inbox_thread_ = std::thread([this] { run_inbox_thread_(); });

    into_script_("the role's start", [this] { call_on_init_common_(); });

    // From here the control thread heartbeats, and only while the loop makes
    // progress.
    if (!config_.channel.empty()) messenger_.suppress_periodic_heartbeat(config_.channel, true);
    // A stop that came during on_init (the hub's FORCE_SHUTDOWN, a script
    // error, a takeover of the segment's name the periodic check has not
    // seen yet) runs no cycle.
    stop_if_taken_over_();
    if (core_.running.load() && !core_.shutdown_requested.load() && !api_.critical_error())
        loop_thread_ = std::thread([this] { run_loop_(); });
    released_gil_.reset();
    released_gil_.emplace();
}

void ProducerScriptHost::register_callbacks_() {
    hub::Producer &p = *out_producer_;
    p.on_channel_closing([this] { core_.enqueue_message(event_message("channel_closing", nullptr)); });
    p.on_force_shutdown([this] {
        dropped_by_hub_.store(true);
        core_.shutdown_requested = true;
    });
    p.on_consumer_joined([this](const std::string &identity) {
        core_.enqueue_message(event_message("consumer_joined", {{"identity", format_tools::bytes_to_hex(identity)}}));
    });
    p.on_consumer_left([this](const std::string &identity) {
        core_.enqueue_message(event_message("consumer_left", {{"identity", format_tools::bytes_to_hex(identity)}}));
    });
    p.on_consumer_died([this](uint64_t pid, const std::string &reason) {
        core_.enqueue_message(event_message("consumer_died", {{"pid", pid}, {"reason", reason}}));
    });
    p.on_channel_error([this](const std::string &event, const nlohmann::json &body) {
        nlohmann::json details = body.is_object() ? body : nlohmann::json::object();
        details["detail"] = event;
        core_.enqueue_message(event_message("channel_event", std::move(details)));
    });
    p.on_consumer_message([this](const std::string &identity, std::span<const std::byte> payload) {
        IncomingMessage msg;
        msg.sender = identity;
        msg.data.assign(payload.begin(), payload.end());
        core_.enqueue_message(std::move(msg));
    });
}

bool ProducerScriptHost::make_output_queue_() {
    if (config_.transport == Transport::Zmq) {
        // The endpoint made, started and owns it; it also stops it.
        hub::ZmqQueue *queue = out_producer_->queue();
        if (!queue) {
            log_error_escaped("[prod] Failed to create ZmqQueue for endpoint '{}'", config_.zmq_out_endpoint);
            return false;
        }
        if (!item_size_matches_("output", queue->item_size(), "slot", slot_size_)) return false;
        out_queue_ = queue;
    } else {
        hub::DataBlockProducer *block = out_producer_->shm();
        if (!block) {
            log_error_escaped("[prod] transport=shm but SHM unavailable for channel '{}'", config_.channel);
            return false;
        }
        // A slot wait (a reader that never lets go) must not outlive the role.
        block->set_wait_stop([this] {
            return !core_.running.load() || core_.shutdown_requested.load() || api_.critical_error_.load();
        });
        owned_out_queue_ = hub::ShmQueue::from_producer_ref(*block, slot_size_, core_.fz_size, config_.channel);
        if (!owned_out_queue_ || !owned_out_queue_->start()) {
            log_error_escaped("[prod] Queue::start() failed for channel '{}'", config_.channel);
            owned_out_queue_.reset();
            return false;
        }
        out_queue_ = owned_out_queue_.get();
    }
    out_queue_->set_checksum_options(config_.update_checksum, core_.has_fz);
    return true;
}

bool ProducerScriptHost::build_python_side_() {
    try {
        py::module_::import("quorvane_producer");
        api_obj_ = py::cast(&api_, py::return_value_policy::reference);
        fz_view_ = py::none();
        fz_memoryview_ = py::none();

        void *fz = out_queue_->write_flexzone();
        const size_t fz_size = out_queue_->flexzone_size();
        if (fz != nullptr && fz_size != 0) {
            fz_memoryview_ = py::memoryview::from_memory(fz, static_cast<py::ssize_t>(fz_size), false);
            if (core_.fz_spec.expose_as == SchemaSpec::ExposeAs::NumpyArray) {
                py::module_ numpy = py::module_::import("numpy");
                py::object shape;
                if (core_.fz_spec.numpy_shape.empty()) {
                    shape = py::make_tuple(fz_size / fz_type_.attr("itemsize").cast<size_t>());
                } else {
                    py::list dims;
                    for (int64_t d : core_.fz_spec.numpy_shape) dims.append(d);
                    shape = dims;
                }
                fz_view_ = numpy.attr("ndarray")(shape, fz_type_, fz_memoryview_);
            } else {
                fz_view_ = fz_type_.attr("from_buffer")(fz_memoryview_);
            }
        }
        api_.wired_ = api_wiring_(true);
    } catch (py::error_already_set &e) {
        log_error("[prod] Failed to build flexzone view: {}", e.what());
        return false;
    }
    return true;
}

// Each entry has its own deadline. The broker answers an absent role at
// once, so a negative answer waits out the rest of its slice before the next
// query instead of asking again in a tight loop.
bool ProducerScriptHost::wait_for_required_roles_() {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    for (const StartupWait &wait : config_.wait_for_roles) {
        const auto deadline = Clock::now() + milliseconds(wait.timeout_ms);
        bool present = false;
        for (;;) {
            const auto remaining =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (remaining < 1) break;
            // A signal during a long wait ends the start instead of being
            // ignored until the wait runs out.
            if (core_.shutdown_flag && core_.shutdown_flag->load()) {
                log_error_escaped("[prod] Startup wait for role '{}' ended by a shutdown request", wait.uid);
                return false;
            }
            // The hub dropped the channel: the caller ends the start.
            if (core_.shutdown_requested.load()) return true;
            const auto slice = std::min<int64_t>(kPresenceQueryMaxMs, remaining);
            const auto slice_end = Clock::now() + milliseconds(slice);
            py::gil_scoped_release nogil;
            if (messenger_.query_role_presence(wait.uid, static_cast<int>(slice))) {
                present = true;
                break;
            }
            std::this_thread::sleep_until(std::min(slice_end, deadline));
        }
        if (!present) {
            log_error_escaped("[prod] Startup wait failed: role '{}' not present after {}ms", wait.uid,
                              wait.timeout_ms);
            return false;
        }
    }
    return true;
}

void ProducerScriptHost::join_worker_threads_() {
    py::gil_scoped_release nogil;
    if (loop_thread_.joinable()) loop_thread_.join();
    if (ctrl_thread_.joinable()) ctrl_thread_.join();
    if (inbox_thread_.joinable()) inbox_thread_.join();
    if (inbox_queue_) {
        inbox_queue_->stop();
        inbox_queue_.reset();
    }
}

void ProducerScriptHost::release_output_() {
    // The worker threads are joined: nothing reads the wiring meanwhile.
    api_.wired_ = api_wiring_(false);
    out_queue_ = nullptr;
    if (owned_out_queue_) {
        owned_out_queue_->stop();
        owned_out_queue_.reset();
    }
}

void ProducerScriptHost::close_endpoint_() {
    messenger_.on_hub_dead({});
    if (out_producer_) {
        // Stops the ZeroMQ transport's queue as well, then deregisters.
        out_producer_->stop();
        out_producer_->close();
        out_producer_.reset();
    }
    // A hub that is behind with this connection drops what it has not read
    // when the connection ends: the channel would stay listed until its
    // time-out. Its answer is awaited, within a bound, before the role goes
    // on to stop; a lost hub is not waited for.
    messenger_.await_withdrawals(platform::scaled_wait_ms(kWithdrawalAnswerWaitMs));
}

void ProducerScriptHost::stop_role() {
    core_.running.exchange(false);
    core_.notify_incoming();
    join_worker_threads_();
    script_error_log_.flush();
    into_script_("the role's stop", [this] { call_on_stop_common_(); });
    release_output_();
    close_endpoint_();
    clear_role_pyobjects();
    clear_common_pyobjects_();
}

// Threads exist only when start_role failed by an exception after starting
// them; they are stopped like at a normal stop.
void ProducerScriptHost::cleanup_on_start_failure() {
    core_.running.store(false);
    core_.notify_incoming();
    join_worker_threads_();
    release_output_();
    close_endpoint_();
}

void ProducerScriptHost::clear_role_pyobjects() {
    api_.clear_inbox_cache();
    // Null handles, not None: nothing of Python may outlive the interpreter.
    py_on_produce_ = py::object();
    slot_type_ = py::object();
    slot_from_address_ = py::object();
    py_on_inbox_ = py::object();
    inbox_type_ = py::object();
}

// on_init's and on_stop's errors, written by the base; one in on_init stops
// the role like an error of the loop, one in on_stop comes when it stops anyway.
void ProducerScriptHost::on_script_error() {
    api_.script_errors_.fetch_add(1);
    if (core_.running.load()) stop_on_script_error_();
}

void ProducerScriptHost::script_error_(std::string_view cause, const std::string &line, std::string_view text,
                                       bool may_stop) {
    api_.script_errors_.fetch_add(1);
    script_error_log_.error(cause, line, text);
    if (may_stop) stop_on_script_error_();
}

void ProducerScriptHost::stop_on_script_error_() {
    if (!config_.stop_on_script_error || stopped_by_script_error_.exchange(true)) return;
    utils::Logger::instance().log_fmt<Level::ERROR>("[prod] Stopping on the script error (stop_on_script_error)");
    api_.set_critical_error();
    core_.notify_incoming();
}

bool ProducerScriptHost::has_connection_for_stop() const { return out_producer_.has_value() && !start_ended_early_; }

void ProducerScriptHost::update_fz_checksum_after_init() {
    if (out_queue_) out_queue_->sync_flexzone_checksum();
}

} // namespace quorvane::producer
