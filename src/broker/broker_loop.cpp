// The broker thread: socket set-up, one pass per poll, shut-down.
//
//   set-up (context, ROUTER, bind, on_ready)
//     └─> pass* : poll ≤100 ms │ lock query_mutex │ queued requests │ liveness timers │ one ROUTER message │ unlock
//           └─> stop_requested: close ROUTER, "Broker: stopped.", end the context
//
// stop_requested is tested before every pass, the first included, so a stop
// before run() still goes through set-up and shut-down.
#include <cerrno>
#include <iterator>
#include <vector>

#include <zmq_addon.hpp>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/notifications.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;

namespace {

constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;

// Readable after a poll. A poll interrupted by a signal counts as one that
// found nothing; any other poll error ends run().
bool poll_router(zmq::socket_t &router) {
    zmq::pollitem_t item{router.handle(), 0, ZMQ_POLLIN, 0};
    try {
        zmq::poll(&item, 1, kPollTimeout);
    } catch (const zmq::error_t &e) {
        if (e.num() != EINTR) throw;
        return false;
    }
    return (item.revents & ZMQ_POLLIN) != 0;
}

} // namespace

void BrokerServiceImpl::run() {
    zmq::context_t context(kIoThreads, kMaxSockets);
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    if (cfg.use_curve) {
        router.set(zmq::sockopt::curve_server, 1);
        router.set(zmq::sockopt::curve_secretkey, server_secret_z85);
        router.set(zmq::sockopt::curve_publickey, server_public_z85);
    }
    router.bind(cfg.broker_endpoint);
    std::string bound = router.get(zmq::sockopt::last_endpoint);
    while (!bound.empty() && bound.back() == '\0') bound.pop_back();

    if (cfg.on_ready) cfg.on_ready(bound, server_public_z85);
    blog<LogLevel::INFO>("Broker: listening on {}", bound);
    if (cfg.use_curve) blog<LogLevel::INFO>("Broker: server_public_key = {}", server_public_z85);

    while (!stop_requested.load()) {
        const bool router_readable = poll_router(router);
        std::lock_guard lock(query_mutex);
        run_pass_(router, router_readable);
    }

    router.close();
    blog<LogLevel::INFO>("Broker: stopped.");
    context.close(); // retries while interrupted by a signal
}

void BrokerServiceImpl::run_pass_(zmq::socket_t &router, bool router_readable) {
    handle_close_requests_(router);
    check_heartbeat_timeouts(router);
    check_dead_consumers(router);
    check_closing_deadlines(router);
    if (router_readable) receive_one_(router);
}

void BrokerServiceImpl::handle_close_requests_(zmq::socket_t &router) {
    std::deque<std::string> names;
    {
        std::lock_guard lock(close_queue_mutex);
        names.swap(close_queue);
    }
    for (const std::string &name : names) {
        ChannelEntry *entry = registry.find_channel_mutable(name);
        if (entry == nullptr || entry->status == ChannelStatus::Closing) continue;
        blog<LogLevel::INFO>("Broker: script-requested close for channel '{}'", name);
        enter_closing_(router, name, *entry, std::string(hub::protocol::kReasonScriptRequested));
    }
}

void BrokerServiceImpl::receive_one_(zmq::socket_t &router) {
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(router, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        blog<LogLevel::WARN>("Broker: recv_multipart failed, possible ZMQ error or context termination.");
        return;
    }
    if (frames.size() < 4) {
        blog<LogLevel::WARN>("Broker: malformed message (expected ≥4 frames, got {})", frames.size());
        return;
    }
    // Tested on the frame itself, before any copy or parse of the body.
    if (frames[3].size() > kMaxBodyBytes) {
        blog<LogLevel::WARN>("Broker: oversized payload ({} bytes) — dropped", frames[3].size());
        return;
    }
    const std::string msg_type = frames[2].to_string();
    const std::string_view text = frames[3].to_string_view();
    blog<LogLevel::TRACE>("Broker: recv msg_type='{}' payload_len={}", msg_type, text.size());
    try {
        // Strict: no comments, nothing after the value.
        const nlohmann::json body = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
        process_message(router, frames[0], msg_type, body);
    } catch (const nlohmann::json::exception &e) {
        blog<LogLevel::WARN>("Broker: malformed JSON: {}", e.what());
    } catch (const hub::protocol::ProtocolError &e) {
        blog<LogLevel::WARN>("Broker: malformed JSON: {}", e.what());
    }
}

} // namespace quorvane::broker
