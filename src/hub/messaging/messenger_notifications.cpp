// Reading what the broker pushes (notifications, late replies) and what the
// socket monitor reports (handshakes, a lost link), on the worker. Neither
// ever blocks: both poll with time-out 0 and receive without waiting.
//
// Link states the monitor drives (one hub-dead callback and one
// authentication ERROR per outage):
//
//   down --HANDSHAKE_SUCCEEDED--> up --DISCONNECTED--> down (on_hub_dead fires)
//   down --HANDSHAKE_FAILED_*--> down (first one of the outage: ERROR line)
#include <charconv>
#include <cstring>

#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "hub/notifications.hpp"

namespace quorvane::hub {

using internal::invoke_callback;
using internal::LogLevel;
using internal::mlog;
namespace proto = protocol;

namespace {

// Copies the callback out while the lock is held and releases it on return, so the caller runs
// user code without holding the mutex; std::mutex is not recursive, and a callback that came back
// for it would deadlock. A channel with no entry gives a default-made, empty callback, which the
// callers' `if` treats as nothing to call.
template <typename Map>
typename Map::mapped_type find_callback(std::mutex &mu, const Map &map, const std::string &channel) {
    std::lock_guard lock(mu);
    const auto it = map.find(channel);
    return it == map.end() ? typename Map::mapped_type{} : it->second;
}

} // namespace

void MessengerImpl::process_incoming(BrokerSocket &sock) {
    // At most kIncomingPerPass messages are taken per call, so a flood from the broker cannot hold
    // the worker here; what remains stays queued in the socket for a later pass. The socket is
    // tested again before each read because it must not be dereferenced when empty.
    for (int n = 0; n < kIncomingPerPass && sock && internal::readable_now(*sock); ++n) {
        handle_unsolicited_(sock, internal::receive_message(*sock), {});
    }
}

// These are the six types that dispatch_incoming has branches for. The two lists must change
// together: a type added only here would reach the dispatcher and vanish without a line.
bool MessengerImpl::is_notification(std::string_view type) {
    return type == proto::kChannelClosingNotify || type == proto::kForceShutdown ||
           type == proto::kConsumerDiedNotify || type == proto::kChannelErrorNotify ||
           type == proto::kChannelEventNotify || type == proto::kChannelBroadcastNotify;
}

void MessengerImpl::dispatch_incoming(const std::vector<std::string> &frames) {
    // Frame 1 is the type and frame 2 the JSON text; frame 0 is not looked at. A shorter message
    // is ignored, and frames after the third are not read.
    if (frames.size() < 3) {
        return;
    }
    const std::string &type = frames[1];
    const std::string &text = frames[2];
    if (type == proto::kChannelClosingNotify) {
        on_channel_closing_notice_(text);
    } else if (type == proto::kForceShutdown) {
        on_force_shutdown_notice_(text);
    } else if (type == proto::kConsumerDiedNotify) {
        on_consumer_died_notice_(text);
    } else if (type == proto::kChannelErrorNotify || type == proto::kChannelEventNotify ||
               type == proto::kChannelBroadcastNotify) {
        on_channel_event_notice_(type, text);
    }
    // Any other type is dropped without a line.
}

void MessengerImpl::on_channel_closing_notice_(const std::string &text) {
    proto::ChannelNotice notice;
    bool deregistered = false;
    try {
        const auto body = proto::parse_body(text);
        notice = proto::read_channel_notice(body);
        const auto reason = body.find("reason");
        // is_string() must come first, since get_ref throws on another JSON type and the whole
        // notice would then be rejected as bad. A missing or non-string reason simply counts as an
        // ordinary closing.
        deregistered = reason != body.end() && reason->is_string() &&
                       reason->get_ref<const std::string &>() == proto::kReasonProducerDeregistered;
    } catch (const std::exception &e) {
        mlog<LogLevel::WARN>("Messenger: bad CHANNEL_CLOSING_NOTIFY JSON: {}", e.what());
        return;
    }
    mlog<LogLevel::INFO>("Messenger: CHANNEL_CLOSING_NOTIFY for '{}'", notice.channel_name);
    // The producer withdrew: the hub forgot the channel with its
    // consumers, so a consumer's withdrawal has nothing left to remove.
    if (deregistered) {
        if (const auto it = consumer_registrations.find(notice.channel_name); it != consumer_registrations.end())
            it->second = kDroppedByBroker;
    }
    std::function<void()> per_channel;
    std::function<void(const std::string &)> global;
    {
        // Both candidates are copied under one lock and called after it is released.
        std::lock_guard lock(callbacks_mutex);
        if (const auto it = closing_callbacks.find(notice.channel_name); it != closing_callbacks.end()) {
            per_channel = it->second;
        }
        global = global_closing_callback;
    }
    // The channel's own callback takes precedence, so one notice never fires both. The global one
    // needs the name as its argument and is skipped when the notice carries none.
    if (per_channel) {
        invoke_callback("on_channel_closing", per_channel);
    } else if (global && !notice.channel_name.empty()) {
        invoke_callback("on_channel_closing", global, notice.channel_name);
    }
}

void MessengerImpl::on_force_shutdown_notice_(const std::string &text) {
    proto::ChannelNotice notice;
    try {
        notice = proto::read_channel_notice(proto::parse_body(text));
    } catch (const std::exception &e) {
        mlog<LogLevel::WARN>("Messenger: bad FORCE_SHUTDOWN JSON: {}", e.what());
        return;
    }
    mlog<LogLevel::WARN>("Messenger: FORCE_SHUTDOWN for '{}' — broker grace period expired", notice.channel_name);
    // The broker has forgotten us on this channel (expired or taken over).
    bool registered = false;
    // The same channel can stand in both maps, as producer and as consumer, so the search does not
    // stop at the first hit.
    for (auto *registrations : {&producer_registrations, &consumer_registrations}) {
        if (const auto it = registrations->find(notice.channel_name); it != registrations->end()) {
            it->second = kDroppedByBroker;
            registered = true;
        }
    }
    std::function<void()> cb;
    {
        // An endpoint still being built has set no callback yet: it finds
        // the notice when it sets one.
        std::lock_guard lock(callbacks_mutex);
        // The lookup and the note of a miss share one lock, so a callback stored under the same
        // mutex cannot slip in between and lose the notice. Channels in neither registration map
        // are not noted, so stray names do not pile up in the set.
        if (const auto it = force_shutdown_callbacks.find(notice.channel_name); it != force_shutdown_callbacks.end()) {
            cb = it->second;
        } else if (registered) {
            missed_force_shutdowns.insert(notice.channel_name);
        }
    }
    if (cb) invoke_callback("on_force_shutdown", cb);
}

void MessengerImpl::on_consumer_died_notice_(const std::string &text) {
    proto::ConsumerDiedNotice notice;
    try {
        notice = proto::read_consumer_died(proto::parse_body(text));
    } catch (const std::exception &e) {
        mlog<LogLevel::WARN>("Messenger: bad CONSUMER_DIED_NOTIFY JSON: {}", e.what());
        return;
    }
    mlog<LogLevel::WARN>("Messenger: CONSUMER_DIED_NOTIFY '{}' pid={} ({})", notice.channel_name,
                         notice.consumer_pid, notice.reason);
    // The callback is looked up only after the body was read in full, so it never sees a
    // half-filled notice.
    if (auto cb = find_callback(callbacks_mutex, consumer_died_callbacks, notice.channel_name)) {
        invoke_callback("on_consumer_died", cb, notice.consumer_pid, notice.reason);
    }
}

void MessengerImpl::on_channel_event_notice_(const std::string &type, const std::string &text) {
    // Declared outside the try block because the callback receives the whole JSON body beside the
    // event text.
    nlohmann::json body;
    proto::ChannelEventNotice notice;
    try {
        body = proto::parse_body(text);
        notice = proto::read_channel_event(body, type);
    } catch (const std::exception &e) {
        mlog<LogLevel::WARN>("Messenger: bad {} JSON: {}", type, e.what());
        return;
    }
    if (type == proto::kChannelErrorNotify) {
        mlog<LogLevel::ERROR>("Messenger: CHANNEL_ERROR_NOTIFY '{}' event={}", notice.channel_name, notice.event);
    } else {
        // Broadcasts are logged with the event text too.
        mlog<LogLevel::WARN>("Messenger: CHANNEL_EVENT_NOTIFY '{}' event={}", notice.channel_name, notice.event);
    }
    // Errors, events and broadcasts all end in the channel_error_callbacks entry; the callback is
    // not given the message type and has only the event and the body to tell them apart.
    if (auto cb = find_callback(callbacks_mutex, channel_error_callbacks, notice.channel_name)) {
        invoke_callback("on_channel_error", cb, notice.event, body);
    }
}

// The hub's cut-off notices: ERROR INVALID_REQUEST without correlation id,
// "This client ...: N <messages> ... dropped ..." (fell behind, did not read,
// asked faster than it read).
bool MessengerImpl::take_cut_off_notice_(const std::string &type, const std::string &text) {
    // True means the message was a cut-off notice and has been counted and logged; false leaves it
    // untouched for the caller.
    if (type != proto::kError) return false;
    std::string message;
    try {
        const auto body = proto::parse_body(text);
        const auto id = body.find("correlation_id");
        // Passes when the id is absent or an empty string. Anything else, JSON null included,
        // marks the ERROR as not being such a notice.
        if (id != body.end() && !(id->is_string() && id->get_ref<const std::string &>().empty())) return false;
        const auto it = body.find("message");
        if (it == body.end() || !it->is_string()) return false;
        message = it->get<std::string>();
    } catch (const std::exception &) {
        return false;
    }
    if (message.rfind("This client ", 0) != 0 || message.find("dropped") == std::string::npos) return false;
    // The first run of digits is the count: "This client fell behind: 12 messages were dropped"
    // gives 12. Without digits, or with a number too large for uint64_t, from_chars leaves
    // `dropped` at 0 and the notice is still logged.
    const std::size_t digits = message.find_first_of("0123456789");
    uint64_t dropped = 0;
    if (digits != std::string::npos) {
        const char *first = message.data() + digits;
        std::from_chars(first, message.data() + message.size(), dropped);
    }
    // fetch_add returns the value before the addition, so `dropped` is added once more for the
    // log: 40 before and 12 now gives 52. Relaxed order is enough for a counter that guards no
    // other data.
    const uint64_t total = hub_dropped.fetch_add(dropped, std::memory_order_relaxed) + dropped;
    mlog<LogLevel::WARN>("Messenger: the hub cut this client off: \"{}\" ({} dropped, {} in all)", message, dropped,
                         total);
    return true;
}

void MessengerImpl::record_registration_(std::unordered_map<std::string, uint64_t> &registrations,
                                         const std::string &channel) {
    // Overwrites whatever was there, so registering again also clears a kDroppedByBroker mark.
    registrations[channel] = link_generation;
    // A shutdown of an earlier registration is not this one's.
    std::lock_guard lock(callbacks_mutex);
    missed_force_shutdowns.erase(channel);
}

void MessengerImpl::process_monitor_events() {
    while (monitor_socket && internal::readable_now(*monitor_socket)) {
        zmq::message_t event;
        if (!monitor_socket->recv(event, zmq::recv_flags::dontwait)) {
            return;
        }
        std::string address;
        // The address frame is read before any event is skipped; left in the socket, it would be
        // taken for the next event.
        if (event.more()) {
            zmq::message_t part;
            if (!monitor_socket->recv(part, zmq::recv_flags::dontwait)) {
                return;
            }
            address = part.to_string();
        }
        // An event frame holds a 16-bit id and a 32-bit value, 6 bytes together; the value is not
        // used here.
        if (event.size() < 6) {
            continue;
        }
        const auto *bytes = static_cast<const unsigned char *>(event.data());
        // Bytes 00 02 give 0x0200, which is ZMQ_EVENT_DISCONNECTED.
        const uint16_t id = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); // little-endian
        switch (id) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            link_up = true;
            // A completed handshake ends the outage, so the next failure may log its ERROR line
            // again.
            auth_failure_logged = false;
            mlog<LogLevel::DEBUG>("Messenger: broker link up at '{}'.", address);
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
            mlog<LogLevel::DEBUG>("Messenger: broker handshake failed at '{}' (event {:#x}).", address, id);
            // ZeroMQ keeps retrying, so failures can repeat; each gets a DEBUG line, but the three
            // kinds share this flag and only the first raises the ERROR.
            if (!auth_failure_logged) {
                auth_failure_logged = true;
                mlog<LogLevel::ERROR>(
                    "Messenger: broker authentication failed for '{}' — check the broker public key.", address);
            }
            break;
        case ZMQ_EVENT_DISCONNECTED: {
            if (!link_up) {
                break; // a handshake that never completed is no lost hub
            }
            // Cleared before anything else, so a further DISCONNECTED without a handshake in
            // between stops at the test above. link_lost_() then runs ahead of the user callback,
            // which therefore finds the messenger's own state already updated.
            link_up = false;
            link_lost_();
            mlog<LogLevel::WARN>(
                "Messenger: broker connection lost (ZMQ_EVENT_DISCONNECTED) — firing on_hub_dead callback");
            Messenger::HubDeadCallback cb;
            {
                std::lock_guard lock(callbacks_mutex);
                cb = hub_dead_callback;
            }
            if (cb) {
                invoke_callback("on_hub_dead", cb);
            }
            break;
        }
        default:
            break;
        }
    }
}

} // namespace quorvane::hub
