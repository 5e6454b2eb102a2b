// The broker thread: socket set-up, one pass per poll, shut-down.
//
//   set-up (context, ZAP handler with CURVE, ROUTER, bind, on_ready, greeted peer links)
//     └─> pass* : poll ≤100 ms (none while a reply is queued; skipped after a pass that took a
//                 message, at most kPassesWithoutPoll times in a row) │ lock query_mutex │ queued requests
//                 │ liveness timers, relay-id expiry │ peers seen leaving, queued sends the
//                 │ windows admit │ ≤2 ms of held messages whose bodies were read aside, senders
//                 │ in turn │ ≤1 ms of ROUTER messages, 64 at most (a large body goes to the body parser and its
//                 │ sender's next messages are held behind it; beyond the held bounds it is
//                 │ refused, so the ROUTER is never left unread) │ ≤2 ms of queued replies
//                 │ one message per readable link │ link events │ unlock
//           └─> stop_requested: BYE and close the links, close ROUTER, "Broker: stopped.",
//               stop the ZAP handler, end the context
//
// stop_requested is tested before every pass, the first included, so a stop
// before run() still goes through set-up and shut-down.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <vector>

#include <poll.h>

#include <zmq_addon.hpp>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/notifications.hpp"
#include "zap_handler.hpp"
#include "utils/bounded_json.hpp"
#include "utils/format_tools.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;

namespace {

// One I/O thread for every connection: each of its wake-ups reads whatever
// many connections have sent meanwhile. A second thread splits them and
// doubles the wake-ups (and the hub's CPU under thousands of heartbeats),
// and a large fan-out is bounded by its send budgets, not by a thread.
constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;
// Under load the next ROUTER message is usually waiting when a pass ends:
// the next pass then tries to receive it straight away instead of calling
// the poll (a system call per message). The links and monitors are polled
// again after this many such passes at most.
constexpr int kPassesWithoutPoll = 64;
// Held messages handled per pass at most (besides the one received).
constexpr int kHeldPerPass = 16;
// Poll time-out while some peer's messages wait for ZeroMQ to free earlier ones.
constexpr std::chrono::milliseconds kSendPumpInterval{5};

} // namespace

namespace internal {

// What one pass listens on: the ROUTER, the body parser's wake-up, then each
// link's DEALER, then each link's monitor. A poll interrupted by a signal
// counts as one that found nothing; any other poll error ends run().
class PassPoll {
public:
    PassPoll(zmq::socket_t &router, int parsed_fd, std::vector<BrokerServiceImpl::OutboundPeer> &links)
        : router_fd_(router.get(zmq::sockopt::fd)) {
        items_.push_back({router.handle(), 0, ZMQ_POLLIN, 0});
        items_.push_back({nullptr, parsed_fd, ZMQ_POLLIN, 0});
        for (auto &link : links) items_.push_back({link.socket.handle(), 0, ZMQ_POLLIN, 0});
        for (auto &link : links) items_.push_back({link.monitor.handle(), 0, ZMQ_POLLIN, 0});
        links_ = links.size();
    }
    // No poll: nothing is marked readable.
    void skip() {
        for (auto &item : items_) item.revents = 0;
        router_woke_ = false;
    }
    // `router_drained`: the ROUTER was found empty and not touched since.
    // zmq::poll asks every socket for its events before and after it sleeps,
    // each a few system calls; a drained ROUTER with no links needs none of
    // them, and the receive after the wake-up takes the commands anyway.
    void wait(std::chrono::milliseconds timeout, bool router_drained) {
        skip();
        if (router_drained && links_ == 0) {
            pollfd fds[2] = {{router_fd_, POLLIN, 0}, {items_[1].fd, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(timeout.count())) < 0) {
                if (errno != EINTR) throw zmq::error_t();
                return;
            }
            router_woke_ = (fds[0].revents & POLLIN) != 0;
            if ((fds[1].revents & POLLIN) != 0) items_[1].revents = ZMQ_POLLIN;
            return;
        }
        try {
            zmq::poll(items_.data(), items_.size(), timeout);
        } catch (const zmq::error_t &e) {
            if (e.num() != EINTR) throw;
        }
    }
    bool router_readable() const { return readable(0); }
    // The ROUTER's descriptor woke the wait: a message may be waiting.
    bool router_woke() const { return router_woke_; }
    bool parsed_readable() const { return readable(1); }
    bool link_readable(std::size_t i) const { return readable(2 + i); }
    bool monitor_readable(std::size_t i) const { return readable(2 + links_ + i); }

private:
    bool readable(std::size_t i) const { return (items_[i].revents & ZMQ_POLLIN) != 0; }
    zmq::fd_t router_fd_;
    std::vector<zmq::pollitem_t> items_;
    std::size_t links_ = 0;
    bool router_woke_ = false;
};

// Whether the next pass polls: after a pass that took a ROUTER message it
// receives straight away, at most kPassesWithoutPoll times in a row.
struct PassPacing {
    bool took_message = false;
    bool router_drained = false; // the ROUTER was found empty and not touched since
    int passes_without_poll = 0;
};

} // namespace internal

namespace {

// Every part of one message. A part interrupted by a signal is read again;
// false when nothing was waiting.
bool recv_message(zmq::socket_t &router, std::vector<zmq::message_t> &frames) {
    for (;;) {
        zmq::message_t part;
        zmq::recv_result_t got;
        try {
            got = router.recv(part, zmq::recv_flags::dontwait);
        } catch (const zmq::error_t &e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        if (!got) return !frames.empty();
        const bool more = part.more();
        frames.push_back(std::move(part));
        if (!more) return true;
    }
}

// A routing id as text for a log line: generated ids are binary.
std::string hex_identity(std::string_view identity) {
    std::string out;
    for (const unsigned char c : identity) out += fmt::format("{:02x}", c);
    return out;
}

// The "correlation_id" of a body, if it is an object that has one.
std::string correlation_id_of(std::string_view text) {
    try {
        const nlohmann::json body = utils::parse_json_bounded(text);
        if (body.is_object()) return hub::protocol::get_string(body, "correlation_id");
    } catch (const std::exception &) {
    }
    return {};
}

// Runs `f` on every way out of the scope.
template <typename F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit &) = delete;
    OnExit &operator=(const OnExit &) = delete;

private:
    F f_;
};

// Binds and returns the endpoint bound (a wildcard port resolved).
// A refused bind ("Address already in use") names the endpoint it was for.
std::string bind_router(zmq::socket_t &router, const std::string &endpoint) {
    try {
        router.bind(endpoint);
    } catch (const zmq::error_t &e) {
        throw std::runtime_error("cannot bind '" + format_tools::printable(endpoint) + "': " + e.what());
    }
    std::string bound = router.get(zmq::sockopt::last_endpoint);
    while (!bound.empty() && bound.back() == '\0') bound.pop_back();
    return bound;
}

} // namespace

void BrokerServiceImpl::run() {
    zmq::context_t context(kIoThreads, kMaxSockets);
    // Up before the bind, so that no CURVE connection is admitted without it;
    // stopped before the context ends, on every way out of run().
    std::optional<internal::ZapHandler> zap;
    if (cfg.use_curve) zap.emplace(context);
    zmq::socket_t router(context, zmq::socket_type::router);
    configure_router_(router);
    // Its socket belongs to the context: closed on every way out of run(),
    // a failed bind included, before the context ends.
    router_connections.emplace(context, router);
    departures.emplace(*router_connections);
    connection_limit.emplace(*router_connections, cfg.max_connections);
    peer_queues.set_progress_probe([this](const std::string &identity) {
        return internal::connection_progress(departures->descriptor_of(identity));
    });
    // A peer past the not-reading time that ZeroMQ still holds messages for
    // is disconnected: nothing else frees them.
    peer_queues.set_disconnector([this](const std::string &identity) { return departures->disconnect(identity); });
    const OnExit departures_scope([this] {
        peer_queues.set_disconnector({});
        peer_queues.set_progress_probe({});
        connection_limit.reset();
        departures.reset();
        router_connections.reset();
    });
    announce_(bind_router(router, cfg.broker_endpoint));
    std::vector<OutboundPeer> links = open_outbound_links(context);
    outbound_links = &links;
    const OnExit links_scope([this] { outbound_links = nullptr; });
    internal::t_line_throttle = &line_throttle;
    const OnExit throttle_scope([] { internal::t_line_throttle = nullptr; });

    run_passes_(router, links);

    close_sockets_(router, links);
    if (zap) zap->stop();
    context.close(); // retries while interrupted by a signal
}

void BrokerServiceImpl::configure_router_(zmq::socket_t &router) {
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::handshake_ivl, static_cast<int>(kHandshakeInterval.count()));
    // Bounded receives and sends per peer: no frame beyond the body limit is
    // read in, and a peer that does not read costs at most its send budget
    // (peer_send_queue.hpp), which needs full and unknown peers reported.
    router.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(kMaxRouterFrameBytes));
    router.set(zmq::sockopt::sndhwm, kPeerSendHighWaterMark);
    router.set(zmq::sockopt::rcvhwm, kPeerReceiveHighWaterMark);
    router.set(zmq::sockopt::router_mandatory, 1);
    router.set(zmq::sockopt::sndbuf, kPeerKernelSendBufferBytes);
    // The newest connection with a routing id takes it over: a client that
    // claims a peer hub's uid first cannot keep that hub out (the ZAP request
    // does not carry the client's routing id, so it cannot be refused there).
    // Without it libzmq 4.3.4 also keeps every refused duplicate's pipe, unread,
    // after that client has gone: memory that grows with each one.
    // Known cost, in libzmq 4.3.4 itself: a taken-over pipe that still holds
    // unread messages, acknowledged between two parts of another peer's
    // message, moves libzmq's fair queue off that message (fq.cpp resets its
    // cursor), which asserts "!_more" or reads the next part from another
    // pipe. Rare (not reproduced here), and not mendable from this side.
    router.set(zmq::sockopt::router_handover, 1);
    if (cfg.use_curve) {
        router.set(zmq::sockopt::curve_server, 1);
        router.set(zmq::sockopt::curve_secretkey, server_secret_z85);
        router.set(zmq::sockopt::curve_publickey, server_public_z85);
    }
}

void BrokerServiceImpl::announce_(const std::string &bound) {
    if (cfg.on_ready) cfg.on_ready(bound, server_public_z85);
    blog<LogLevel::INFO>("Broker: listening on {}", bound);
    if (cfg.use_curve) blog<LogLevel::INFO>("Broker: server_public_key = {}", server_public_z85);
}

void BrokerServiceImpl::run_passes_(zmq::socket_t &router, std::vector<OutboundPeer> &links) {
    internal::PassPoll poll(router, held.wake_fd(), links);
    internal::PassPacing pacing;
    while (!stop_requested.load()) {
        const RouterInput input = await_input_(poll, pacing);
        std::lock_guard lock(query_mutex);
        line_throttle.flush(internal::report_suppressed_lines);
        pacing.took_message = run_pass_(router, input);
        serve_links_(router, links, poll);
        pacing.router_drained = router_untouched_since_empty_();
    }
}

BrokerServiceImpl::RouterInput BrokerServiceImpl::await_input_(internal::PassPoll &poll,
                                                               internal::PassPacing &pacing) {
    if (pacing.took_message && pacing.passes_without_poll < kPassesWithoutPoll) {
        ++pacing.passes_without_poll;
        poll.skip();
        return RouterInput::Maybe;
    }
    pacing.passes_without_poll = 0;
    // A reply being built, or a held message that can be handled,
    // goes on in the next pass without waiting.
    // Frees that refill a window are not woken for: looked at often
    // while a peer has messages queued or held by ZeroMQ.
    const bool busy = peer_queues.can_build() || held.any_ready();
    const auto timeout = busy                        ? std::chrono::milliseconds(0)
                         : peer_queues.has_backlog() ? kSendPumpInterval
                                                     : kPollTimeout;
    poll.wait(timeout, pacing.router_drained);
    if (poll.parsed_readable()) held.clear_wake();
    if (poll.router_woke()) return RouterInput::Maybe;
    if (poll.router_readable()) return RouterInput::Readable;
    return RouterInput::None;
}

void BrokerServiceImpl::serve_links_(zmq::socket_t &router, std::vector<OutboundPeer> &links,
                                     const internal::PassPoll &poll) {
    for (std::size_t i = 0; i < links.size(); ++i)
        if (poll.link_readable(i)) handle_outbound_message(router, links[i]);
    for (std::size_t i = 0; i < links.size(); ++i)
        if (poll.monitor_readable(i)) handle_link_event(links[i]);
}

void BrokerServiceImpl::close_sockets_(zmq::socket_t &router, std::vector<OutboundPeer> &links) {
    held.stop();
    close_outbound_links(links);
    connection_limit.reset();
    departures.reset();
    router_connections.reset();
    router.close();
    blog<LogLevel::INFO>("Broker: stopped.");
}

bool BrokerServiceImpl::run_pass_(zmq::socket_t &router, RouterInput input) {
    router_empty_at_send_.reset();
    handle_close_requests_(router);
    handle_broadcast_requests(router);
    handle_targeted_requests(router);
    check_heartbeat_timeouts(router);
    check_dead_consumers(router);
    check_closing_deadlines(router);
    prune_relay_dedup();
    pump_sends_(router);
    handle_held_messages_(router);
    const bool took = input != RouterInput::None && receive_some_(router, input);
    advance_replies_(router);
    return took;
}

void BrokerServiceImpl::advance_replies_(zmq::socket_t &router) {
    drop_departed_();
    const auto deadline = std::chrono::steady_clock::now() + kReplySliceBudget;
    while (const std::optional<internal::PeerSendQueues::Build> build =
               peer_queues.next_build(router, kFrameTypeControl)) {
        try {
            const bool done = build->reply->step(registry, channel_metrics, deadline);
            peer_queues.note_build_size(build->reply->size());
            if (!done) return;
        } catch (const nlohmann::json::exception &e) {
            blog<LogLevel::WARN>("Broker: malformed JSON: {}", e.what());
            peer_queues.abandon_build(router, kFrameTypeControl);
            continue;
        }
        if (build->reply_type == hub::protocol::kChannelListAck)
            blog<LogLevel::TRACE>("Broker: CHANNEL_LIST_ACK channels={}", build->reply->rows());
        auto text = std::make_shared<const std::string>(build->reply->take_text());
        if (peer_queues.finish_build(router, kFrameTypeControl, std::move(text)) ==
            internal::PeerSendQueues::Result::Gone)
            blog<LogLevel::DEBUG>("Broker: {} to a peer that has left — dropped", build->reply_type);
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

void BrokerServiceImpl::drop_departed_() {
    if (departures)
        for (const std::string &identity : departures->take_departed()) peer_queues.departed(identity);
}

void BrokerServiceImpl::pump_sends_(zmq::socket_t &router) {
    drop_departed_();
    if (connection_limit)
        connection_limit->close_due([this](const std::string &identity) { return peer_queues.owed_bytes(identity) == 0; });
    peer_queues.pump(router, kFrameTypeControl);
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

bool BrokerServiceImpl::receive_some_(zmq::socket_t &router, RouterInput input) {
    // Reading and dispatching a small message costs microseconds, a pass with
    // a reply being built milliseconds: one message per pass would leave a
    // waiting request behind every other connection's messages.
    const auto deadline = std::chrono::steady_clock::now() + kReceiveSliceBudget;
    if (!receive_one_(router, input)) return false;
    for (int taken = 1; taken < kReceivesPerPass && std::chrono::steady_clock::now() < deadline; ++taken)
        if (!receive_one_(router, RouterInput::Maybe)) break;
    return true;
}

bool BrokerServiceImpl::receive_one_(zmq::socket_t &router, RouterInput input) {
    std::vector<zmq::message_t> frames;
    if (!recv_message(router, frames)) {
        router_empty_at_send_ = peer_queues.sends();
        if (input == RouterInput::Readable)
            blog<LogLevel::WARN>("Broker: recv_multipart failed, possible ZMQ error or context termination.");
        return false;
    }
    if (frames.size() < 4) {
        blog<LogLevel::WARN>("Broker: malformed message (expected ≥4 frames, got {})", frames.size());
        return true;
    }
    // Tested on the frame itself, before any copy or parse of the body.
    if (frames[3].size() > kMaxBodyBytes) {
        blog<LogLevel::WARN>("Broker: oversized payload ({} bytes) — dropped", frames[3].size());
        return true;
    }
    // Judged before anything of the body is read or held: a refused
    // connection's body is never parsed.
    if (refuse_connection_(router, frames, note_sender_(frames))) return true;
    // The CURVE client key the ZAP handler gave the connection; a peer hub's
    // greeting is checked against it.
    const char *key = cfg.use_curve ? zmq_msg_gets(frames[3].handle(), "User-Id") : nullptr;
    std::string user_id = key != nullptr ? key : "";
    // A small beat is never held behind its sender's large bodies: its
    // channel would time out while a stream of others' bodies is parsed.
    if (frames[3].size() <= kSmallHeartbeatBytes && frames[2].to_string_view() == hub::protocol::kHeartbeatReq) {
        dispatch_(router, frames, user_id, nullptr);
        return true;
    }
    const bool large = frames[3].size() >= kParseAsideBodyBytes;
    switch (held.admit(frames[0].to_string_view(), large, frames[3].size())) {
    case internal::HeldMessages::Admission::Handle:
        dispatch_(router, frames, user_id, nullptr);
        break;
    case internal::HeldMessages::Admission::Hold:
        held.hold({std::move(frames), std::move(user_id), large, std::nullopt});
        break;
    case internal::HeldMessages::Admission::Refuse:
        refuse_(router, frames, large);
        break;
    }
    return true;
}

void BrokerServiceImpl::refuse_(zmq::socket_t &router, const std::vector<zmq::message_t> &frames, bool large) {
    const std::string msg_type = frames[2].to_string();
    const std::string_view sender = frames[0].to_string_view();
    if (held.first_refusal_of_run(sender))
        blog<LogLevel::WARN>("Broker: peer {} has {} messages ({} bytes) waiting to be read, all peers {} ({} bytes) "
                             "— {} of {} bytes refused, as are its next messages until it catches up",
                             hex_identity(sender), held.messages_of(sender), held.bytes_of(sender),
                             held.total_messages(), held.total_bytes(), msg_type, frames[3].size());
    // Reports are never answered, but their sender is told how many were
    // refused, in its order. Either refusal is an answer like any other,
    // dropped and counted at the sender's owed bound.
    if (internal::is_report_type(msg_type)) {
        if (!held.hold_report_refusal(zmq::message_t(frames[0].data(), frames[0].size())) &&
            peer_queues.take_query(sender))
            send_refusal_(router, frames[0], "", "1 report(s)");
        return;
    }
    if (!peer_queues.take_query(sender)) return;
    // The correlation id of a small body is cheap to read; a large one is
    // not read at all (that is what is refused).
    const std::string correlation_id = large ? std::string() : correlation_id_of(frames[3].to_string_view());
    // In its place: after the replies to the sender's messages still held.
    if (!held.hold_refusal(zmq::message_t(frames[0].data(), frames[0].size()), correlation_id))
        send_refusal_(router, frames[0], correlation_id);
}

void BrokerServiceImpl::send_refusal_(zmq::socket_t &router, const zmq::message_t &identity,
                                      const std::string &correlation_id, std::string_view refused) {
    send_reply(router, identity, hub::protocol::kError,
               make_error(correlation_id, hub::protocol::kErrInvalidRequest,
                          fmt::format("Too many messages of this client waiting to be read; {} not handled", refused)));
}

int BrokerServiceImpl::note_sender_(const std::vector<zmq::message_t> &frames) {
    peer_queues.heard_from(frames[0].to_string_view());
    const int fd = zmq_msg_get(frames[1].handle(), ZMQ_SRCFD);
    if (departures) departures->heard_from(frames[0].to_string_view(), fd);
    return fd;
}

bool BrokerServiceImpl::refuse_connection_(zmq::socket_t &router, const std::vector<zmq::message_t> &frames, int fd) {
    if (!connection_limit) return false;
    switch (connection_limit->judge(fd, frames[0].to_string_view())) {
    case internal::ConnectionLimit::Verdict::Serve:
        return false;
    case internal::ConnectionLimit::Verdict::Drop:
        return true;
    case internal::ConnectionLimit::Verdict::Refuse:
        break;
    }
    // As at the held bound: a small body's correlation id is read by the
    // catching reader, a large body not at all.
    const std::string correlation_id =
        frames[3].size() < kParseAsideBodyBytes ? correlation_id_of(frames[3].to_string_view()) : std::string();
    send_reply(router, frames[0], hub::protocol::kError,
               make_error(correlation_id, hub::protocol::kErrInvalidRequest, connection_limit->refusal_text()));
    return true;
}

void BrokerServiceImpl::handle_held_messages_(zmq::socket_t &router) {
    // Bounded per pass, so the ROUTER is not starved.
    const auto deadline = std::chrono::steady_clock::now() + kHeldSliceBudget;
    // A refusal costs a queued ERROR and is not counted: the refusals of a
    // sender that pipelines go out as fast as they are queued.
    for (int handled = 0; handled < kHeldPerPass;) {
        std::optional<internal::HeldMessages::Ready> ready = held.take_ready();
        if (!ready) return;
        const internal::HeldMessages::Message &message = ready->message;
        if (message.refused_correlation_id) {
            send_refusal_(router, message.frames[0], *message.refused_correlation_id);
        } else if (message.refused_reports != 0) {
            if (peer_queues.take_query(message.frames[0].to_string_view()))
                send_refusal_(router, message.frames[0], "", fmt::format("{} report(s)", message.refused_reports));
        } else {
            note_sender_(ready->message.frames);
            dispatch_(router, ready->message.frames, ready->message.user_id,
                      ready->parsed ? &*ready->parsed : nullptr);
            ++handled;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

void BrokerServiceImpl::dispatch_(zmq::socket_t &router, const std::vector<zmq::message_t> &frames,
                                  const std::string &user_id, internal::BodyParser::Result *parsed) {
    const std::string msg_type = frames[2].to_string();
    current_user_id = user_id;
    if (refuse_peer_claim(frames[0], msg_type)) return;
    // A request whose answer would pass the sender's owed bound is dropped,
    // unread, and counted; reports are always taken in.
    if (!internal::is_report_type(msg_type) && !peer_queues.take_query(frames[0].to_string_view())) {
        if (parsed != nullptr && parsed->body) held.reclaim(std::move(*parsed->body));
        return;
    }
    const std::string_view text = frames[3].to_string_view();
    blog<LogLevel::TRACE>("Broker: recv msg_type='{}' payload_len={}", msg_type, text.size());
    if (parsed != nullptr && !parsed->body) {
        blog<LogLevel::WARN>("Broker: malformed JSON: {}", parsed->error);
        return;
    }
    nlohmann::json body;
    try {
        // Strict: no comments, nothing after the value; nesting bounded.
        body = parsed != nullptr ? std::move(*parsed->body) : utils::parse_json_bounded(text);
        process_message(router, frames[0], msg_type, body);
    } catch (const nlohmann::json::exception &e) {
        blog<LogLevel::WARN>("Broker: malformed JSON: {}", e.what());
    } catch (const hub::protocol::ProtocolError &e) {
        blog<LogLevel::WARN>("Broker: malformed JSON: {}", e.what());
    }
    // A large body's document is freed off this thread.
    if (parsed != nullptr) held.reclaim(std::move(body));
}

} // namespace quorvane::broker
