#include "producer_api.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <Python.h>

#include "hub/broker_messages.hpp"
#include "hub/broker_protocol.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/inbox.hpp"
#include "hub/item_queue.hpp"
#include "hub/messenger.hpp"
#include "hub/producer.hpp"
#include "hub/token_counter.hpp"
#include "inbox_handle.hpp"
#include "scripting/python/ctypes_views.hpp"
#include "scripting/python/script_gil_release.hpp"
#include "scripting/python/schema_spec.hpp"
#include "producer_config.hpp"
#include "utils/config_reader.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/three_phase_backoff.hpp"

namespace py = pybind11;
using json = nlohmann::json;

namespace quorvane::producer {

namespace {

// wait_for_role: the longest single presence query, and how often the
// pause after a negative answer looks for a stop request.
constexpr int64_t kPresenceSliceMs = 200;
constexpr int64_t kStopCheckMs = 20;

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view bytes_view(const py::bytes &data) {
    char *ptr = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &ptr, &len) != 0) throw py::error_already_set();
    return {ptr, static_cast<size_t>(len)};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF; // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < len || p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += len;
    }
    return true;
}

// Texts bound for the broker travel in JSON documents, which carry UTF-8
// only. pybind11 hands bytes through as a std::string, so a script can pass
// any bytes: refused here, where the script sees it, rather than failing every
// later send of the document (a heartbeat that never leaves times the
// channel out).
void require_utf8(std::string_view text, const char *call, const char *arg) {
    if (!is_valid_utf8(text)) throw py::value_error(std::string(call) + ": " + arg + " is not valid UTF-8");
}

// A message that would pass the hub's body bound is refused before it is
// queued: the hub would drop it, or ZeroMQ the role's whole connection.
void require_within_hub_bound(std::size_t bytes, const char *call, const char *what) {
    if (bytes <= hub::protocol::kMaxBodyBytes) return;
    throw py::value_error(std::string(call) + ": " + what + " would be " + std::to_string(bytes) +
                          " bytes, over the hub's bound of " + std::to_string(hub::protocol::kMaxBodyBytes) +
                          " bytes (1 MiB) per message; nothing was sent");
}

std::size_t body_bytes(const json &body) {
    const std::optional<std::string> text = hub::protocol::serialize_body(body);
    return text ? text->size() : 0; // text that cannot be serialised was refused before
}

// What one custom metric adds to the heartbeat's metrics document at most:
// its key as JSON text, the colon, the longest number text (a double such
// as -1.2345678901234567e-308) and the comma.
constexpr std::size_t kMetricValueTextMax = 24;
std::size_t metric_entry_bytes(const std::string &key) { return json(key).dump().size() + kMetricValueTextMax + 2; }

// The heartbeat beside the custom metrics: its channel name, the producer's
// pid and the base metrics (a few dozen numbers and their keys).
constexpr std::size_t kHeartbeatRoomBytes = 2048;

// A uid or channel name for a hub query. The hub takes names of at most
// kMaxIdentityBytes, and its answers and the log lines about them repeat the
// name: a longer one is refused here, shown escaped and cut.
void require_name(std::string_view text, const char *call, const char *arg) {
    if (text.size() > kMaxIdentityBytes)
        throw py::value_error(std::string(call) + ": " + arg + " must be at most " +
                              std::to_string(kMaxIdentityBytes) + " bytes, got " + std::to_string(text.size()) +
                              " bytes: '" + utils::config_word_text(text) + "'");
}

// The most of a script's log text one line carries, counted after escaping.
constexpr std::size_t kMaxScriptLogBytes = 4096;

} // namespace

const char *stop_reason_text(int32_t code) noexcept {
    switch (static_cast<StopReason>(code)) {
    case StopReason::PeerDead:
        return "peer_dead";
    case StopReason::HubDead:
        return "hub_dead";
    case StopReason::CriticalError:
        return "critical_error";
    default:
        return "normal";
    }
}

std::string decode_consumer_identity(std::string_view text) {
    if (text.size() % 2 != 0) return std::string(text);
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::string(text);
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

ProducerAPI::~ProducerAPI() {
    if (inbox_cache_.empty()) return;
    // Dropping a reference needs a live interpreter and the GIL; after
    // finalisation the objects are gone with it, so only the handles are forgotten.
    if (!Py_IsInitialized()) {
        for (auto &entry : inbox_cache_) (void)entry.second.release();
        return;
    }
    py::gil_scoped_acquire gil;
    inbox_cache_.clear();
}

// Token spin lock over custom_metrics_: the holder only touches the map, so a
// contended taker spins briefly and then backs off.
template <typename Fn> void ProducerAPI::with_custom_metrics_(Fn &&fn) {
    const uint64_t token = hub::detail::next_token();
    const utils::ThreePhaseBackoff backoff;
    for (uint64_t attempt = 0;; ++attempt) {
        uint64_t expected = 0;
        // acquire: pairs with the holder's release below, so the map it left is seen whole.
        if (custom_metrics_owner_.compare_exchange_weak(expected, token, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
            break;
        }
        backoff(attempt); // spins a few microseconds, then yields and waits longer
    }
    struct Release {
        std::atomic<uint64_t> &owner;
        uint64_t token;
        ~Release() {
            uint64_t expected = token;
            owner.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
        }
    } release{custom_metrics_owner_, token};
    fn();
}

// --- identity and control ---------------------------------------------------

std::string ProducerAPI::logs_dir() const { return role_dir_.empty() ? std::string() : role_dir_ + "/logs"; }
std::string ProducerAPI::run_dir() const { return role_dir_.empty() ? std::string() : role_dir_ + "/run"; }

void ProducerAPI::log(const std::string &level, const std::string &msg) const {
    // The program's own statements log at ERROR only: the other level words
    // write nothing.
    // The text is the script's: escaped, so that it can neither break nor
    // forge a line nor reach a terminal raw, and cut to one line's worth.
    if (level == "error" || level == "Error") {
        std::string shown = format_tools::printable(msg);
        if (shown.size() > kMaxScriptLogBytes) {
            const std::size_t cut = shown.size() - kMaxScriptLogBytes;
            shown.resize(kMaxScriptLogBytes);
            shown += "... (" + std::to_string(cut) + " more bytes)";
        }
        utils::Logger::instance().log_fmt<utils::Logger::Level::ERROR>("[prod/{}] {}", uid_, shown);
    }
}

void ProducerAPI::stop() {
    if (wired_.shutdown_flag) wired_.shutdown_flag->store(true, std::memory_order_release);
    if (wired_.host_shutdown) wired_.host_shutdown->store(true, std::memory_order_release);
}

void ProducerAPI::set_critical_error() {
    critical_error_.store(true, std::memory_order_release);
    if (wired_.stop_reason) {
        wired_.stop_reason->store(static_cast<int32_t>(StopReason::CriticalError),
                                                      std::memory_order_release);
    }
    stop();
}

bool ProducerAPI::critical_error() const { return critical_error_.load(std::memory_order_acquire); }

std::string ProducerAPI::stop_reason() const {
    if (!wired_.stop_reason) return "normal";
    return stop_reason_text(wired_.stop_reason->load(std::memory_order_acquire));
}

// --- counters and metrics ------------------------------------------------------

uint64_t ProducerAPI::script_error_count() const { return script_errors_.load(std::memory_order_relaxed); }
uint64_t ProducerAPI::out_slots_written() const { return out_written_.load(std::memory_order_relaxed); }
uint64_t ProducerAPI::out_drop_count() const { return out_drops_.load(std::memory_order_relaxed); }
uint64_t ProducerAPI::last_cycle_work_us() const { return last_cycle_work_us_.load(std::memory_order_relaxed); }
uint64_t ProducerAPI::hub_dropped_count() const {
    return wired_.messenger ? wired_.messenger->hub_dropped_count() : 0;
}
uint64_t ProducerAPI::ctrl_queue_dropped() const {
    return wired_.producer ? wired_.producer->ctrl_queue_dropped() : 0;
}

// With a data block, the loop's own count: the block's acquisition-to-
// acquisition figure counts every pacing sleep that woke a little late.
uint64_t ProducerAPI::loop_overrun_count() const {
    if (output_block()) return loop_overruns_.load(std::memory_order_relaxed);
    return wired_.queue ? wired_.queue->metrics().overrun_count : 0;
}

size_t ProducerAPI::out_capacity() const { return wired_.queue ? wired_.queue->capacity() : 0; }
std::string ProducerAPI::out_policy() const { return wired_.queue ? wired_.queue->policy_info() : std::string(); }

namespace {

// The data block's loop metrics that scripts and heartbeats see, in the order
// of the metrics() dict (the heartbeat document is ordered by key anyway).
struct LoopMetricField {
    const char *key;
    uint64_t hub::ContextMetrics::*member;
    bool in_heartbeat;
};
constexpr LoopMetricField kLoopMetricFields[] = {
    {"context_elapsed_us", &hub::ContextMetrics::context_elapsed_us, false},
    {"iteration_count", &hub::ContextMetrics::iteration_count, true},
    {"last_iteration_us", &hub::ContextMetrics::last_iteration_us, true},
    {"max_iteration_us", &hub::ContextMetrics::max_iteration_us, true},
    {"last_slot_wait_us", &hub::ContextMetrics::last_slot_wait_us, true},
    {"loop_overrun_count", &hub::ContextMetrics::loop_overrun_count, true},
    {"last_slot_work_us", &hub::ContextMetrics::last_slot_work_us, true},
    {"period_ms", &hub::ContextMetrics::period_ms, true},
};

} // namespace

py::dict ProducerAPI::metrics() const {
    py::dict d;
    d["last_cycle_work_us"] = last_cycle_work_us();
    d["script_errors"] = script_error_count();
    d["out_written"] = out_slots_written();
    d["drops"] = out_drop_count();
    d["hub_dropped_count"] = hub_dropped_count();
    if (hub::DataBlockProducer *shm = output_block()) {
        const hub::ContextMetrics m = shm->metrics_snapshot(); // beside the loop thread's acquisitions
        for (const LoopMetricField &f : kLoopMetricFields) d[f.key] = m.*f.member;
        d["loop_overrun_count"] = loop_overrun_count();
    }
    return d;
}

json ProducerAPI::snapshot_metrics_json() {
    json base = json::object();
    base["out_written"] = out_slots_written();
    base["drops"] = out_drop_count();
    base["script_errors"] = script_error_count();
    base["last_cycle_work_us"] = last_cycle_work_us();
    base["ctrl_queue_dropped"] = ctrl_queue_dropped();
    base["hub_dropped_count"] = hub_dropped_count();
    if (hub::DataBlockProducer *shm = output_block()) {
        const hub::ContextMetrics m = shm->metrics_snapshot();
        for (const LoopMetricField &f : kLoopMetricFields) {
            if (f.in_heartbeat) base[f.key] = m.*f.member;
        }
        base["loop_overrun_count"] = loop_overrun_count();
    }
    json custom = json::object();
    with_custom_metrics_([&] {
        for (const auto &[key, value] : custom_metrics_) custom[key] = value;
    });
    return json{{"base", std::move(base)}, {"custom", std::move(custom)}};
}

void ProducerAPI::report_metric(const std::string &key, double value) {
    report_metrics_("report_metric", {{key, value}});
}

void ProducerAPI::report_metrics(const std::unordered_map<std::string, double> &kv) {
    report_metrics_("report_metrics", kv);
}

// The metrics travel in every heartbeat: a report that would take it past the
// hub's bound is refused whole, and the metrics stay as they were.
void ProducerAPI::report_metrics_(const char *call, const std::unordered_map<std::string, double> &kv) {
    std::vector<std::size_t> entry_bytes;
    entry_bytes.reserve(kv.size());
    for (const auto &entry : kv) {
        require_utf8(entry.first, call, "key");
        entry_bytes.push_back(metric_entry_bytes(entry.first));
    }
    const std::size_t room = kHeartbeatRoomBytes + json(channel_).dump().size();
    std::size_t would_be = 0;
    with_custom_metrics_([&] {
        would_be = room + custom_metrics_bytes_;
        std::size_t i = 0;
        for (const auto &entry : kv) {
            if (custom_metrics_.count(entry.first) == 0) would_be += entry_bytes[i];
            ++i;
        }
        if (would_be > hub::protocol::kMaxBodyBytes) return;
        i = 0;
        for (const auto &[key, value] : kv) {
            if (custom_metrics_.insert_or_assign(key, value).second) custom_metrics_bytes_ += entry_bytes[i];
            ++i;
        }
    });
    require_within_hub_bound(would_be, call, "the heartbeat with these metrics");
}

void ProducerAPI::clear_custom_metrics() {
    with_custom_metrics_([&] {
        custom_metrics_.clear();
        custom_metrics_bytes_ = 0;
    });
}

// --- output channel -------------------------------------------------------------

py::object ProducerAPI::flexzone() const { return wired_.flexzone ? *wired_.flexzone : py::none(); }

bool ProducerAPI::update_flexzone_checksum() {
    if (!wired_.queue) return false;
    wired_.queue->sync_flexzone_checksum();
    return true;
}

bool ProducerAPI::broadcast(const py::bytes &data) {
    if (!wired_.producer) return false;
    const std::string_view bytes = bytes_view(data);
    wired_.producer->send(bytes.data(), bytes.size());
    return true;
}

bool ProducerAPI::send(const std::string &identity, const py::bytes &data) {
    if (!wired_.producer) return false;
    const std::string_view bytes = bytes_view(data);
    wired_.producer->send_to(decode_consumer_identity(identity), bytes.data(), bytes.size());
    return true;
}

py::list ProducerAPI::consumers() const {
    py::list out;
    if (!wired_.producer) return out;
    for (const std::string &identity : wired_.producer->connected_consumers()) {
        out.append(format_tools::bytes_to_hex(identity));
    }
    return out;
}

hub::DataBlockProducer *ProducerAPI::output_block() const { return wired_.producer ? wired_.producer->shm() : nullptr; }

uint32_t ProducerAPI::spinlock_count() const {
    hub::DataBlockProducer *shm = output_block();
    return shm ? static_cast<uint32_t>(shm->spinlock_count()) : 0;
}

py::object ProducerAPI::spinlock(size_t index) {
    hub::DataBlockProducer *shm = output_block();
    if (!shm) throw py::value_error("spinlock: SHM output channel not connected");
    return py::cast(ProducerSpinLockPy(shm->get_spinlock(index), this, shm), py::return_value_policy::move);
}

// --- broker ----------------------------------------------------------------------

void ProducerAPI::notify_channel(const std::string &target_channel, const std::string &event, const std::string &data) {
    require_utf8(target_channel, "notify_channel", "target_channel");
    require_utf8(event, "notify_channel", "event");
    require_utf8(data, "notify_channel", "data");
    require_within_hub_bound(body_bytes(hub::protocol::make_channel_notify_req(target_channel, uid_, event, data)),
                             "notify_channel", "the message");
    if (wired_.messenger) wired_.messenger->enqueue_channel_notify(target_channel, uid_, event, data);
}

void ProducerAPI::broadcast_channel(const std::string &target_channel, const std::string &message,
                                    const std::string &data) {
    require_utf8(target_channel, "broadcast_channel", "target_channel");
    require_utf8(message, "broadcast_channel", "message");
    require_utf8(data, "broadcast_channel", "data");
    require_within_hub_bound(
        body_bytes(hub::protocol::make_channel_broadcast_req(target_channel, uid_, message, data)),
        "broadcast_channel", "the message");
    if (wired_.messenger) wired_.messenger->enqueue_channel_broadcast(target_channel, uid_, message, data);
}

py::list ProducerAPI::list_channels() {
    py::list out;
    if (!wired_.messenger) return out;
    for (const json &row : wired_.messenger->list_channels(5000)) {
        // value() raises the JSON library's type errors for a row that is not
        // an object or a member of the wrong type; they reach Python as RuntimeError.
        py::dict d;
        d["name"] = row.value("name", std::string());
        d["status"] = row.value("status", std::string());
        d["schema_id"] = row.value("schema_id", std::string());
        d["producer_uid"] = row.value("producer_uid", std::string());
        d["consumer_count"] = row.value("consumer_count", int32_t{0});
        out.append(std::move(d));
    }
    return out;
}

py::object ProducerAPI::shm_blocks(const std::string &channel) {
    require_name(channel, "shm_blocks", "channel");
    if (!wired_.messenger) return py::none();
    const std::string text = wired_.messenger->query_shm_blocks(channel, 5000);
    if (text.empty()) return py::none();
    return py::module_::import("json").attr("loads")(text);
}

bool ProducerAPI::wait_for_role(const std::string &uid, int timeout_ms) {
    require_name(uid, "wait_for_role", "uid");
    if (!wired_.messenger) return false;
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const Clock::time_point deadline = Clock::now() + milliseconds(timeout_ms);
    scripting::ScriptGilRelease nogil;
    // One query per slice; the broker answers an absent role at once, so
    // the rest of the slice is waited out, in short steps that watch for a
    // stop request: the role's stop ends the wait (False).
    while (!stop_requested_()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const Clock::time_point slice_end = std::min(deadline, now + milliseconds(kPresenceSliceMs));
        const auto slice = std::chrono::duration_cast<milliseconds>(slice_end - now).count();
        if (wired_.messenger->query_role_presence(uid, static_cast<int>(std::max<int64_t>(slice, 1)))) return true;
        while (!stop_requested_() && Clock::now() < slice_end)
            std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(kStopCheckMs), slice_end - Clock::now()));
    }
    return false;
}

bool ProducerAPI::stop_requested_() const {
    return (wired_.shutdown_flag && wired_.shutdown_flag->load()) ||
           (wired_.host_shutdown && wired_.host_shutdown->load()) ||
           critical_error_.load();
}

// --- inboxes of other roles ----------------------------------------------------------

py::object ProducerAPI::open_inbox(const std::string &target_uid) {
    require_name(target_uid, "open_inbox", "target_uid");
    if (auto it = inbox_cache_.find(target_uid); it != inbox_cache_.end()) return it->second;
    if (!wired_.messenger) return py::none();

    std::optional<hub::RoleInfoResult> info;
    {
        scripting::ScriptGilRelease nogil;
        info = wired_.messenger->query_role_info(target_uid, 1000);
    }
    if (!info) return py::none();
    if (!info->inbox_schema.is_object() || !info->inbox_schema.contains("fields")) return py::none();

    scripting::SchemaSpec spec;
    try {
        spec = scripting::parse_schema_json(info->inbox_schema);
    } catch (const std::exception &) {
        return py::none();
    }
    py::object slot_type = scripting::build_ctypes_struct(spec, "InboxSlot");
    const size_t item_size = scripting::ctypes_sizeof(slot_type);
    std::vector<hub::ZmqSchemaField> fields = scripting::schema_spec_to_zmq_fields(spec, item_size);

    std::unique_ptr<hub::InboxClient> client =
        hub::InboxClient::connect_to(info->inbox_endpoint, uid_, std::move(fields), info->inbox_packing);
    // A client whose items differ in size from the record type would let a
    // view run past its buffer: refused before anything is opened.
    if (!client || client->item_size() != item_size || !client->start()) return py::none();

    scripting::InboxHandle handle;
    handle.client_ = std::shared_ptr<hub::InboxClient>(std::move(client));
    handle.spec_ = std::move(spec);
    handle.slot_type_ = std::move(slot_type);
    handle.item_size_ = item_size;
    py::object obj = py::cast(std::move(handle), py::return_value_policy::move);
    inbox_cache_[target_uid] = obj;
    return obj;
}

void ProducerAPI::clear_inbox_cache() {
    for (auto &entry : inbox_cache_) {
        try {
            entry.second.cast<scripting::InboxHandle &>().slot_type_ = py::none();
        } catch (const py::cast_error &) {
        }
    }
    inbox_cache_.clear();
}

} // namespace quorvane::producer
