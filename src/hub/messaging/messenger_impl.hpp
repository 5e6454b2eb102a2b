#pragma once
// State and worker of a hub::Messenger.
//
// Worker states:
//
//   not started --connect()--> running --StopCmd (destructor)--> ended
//                                 |
//                                 +--context terminated (ETERM)--> ended, not
//                                    connected; queued and later commands are
//                                    answered with their failure result
//
// Connection: not connected --ConnectCmd ok--> connected --DisconnectCmd,
// StopCmd, ETERM--> not connected. A lost broker link changes no state; the
// monitor fires the hub-dead callback once per outage of a link that had
// completed its handshake.
//
// Promptness: DisconnectCmd and StopCmd go to the front of the queue and
// raise `urgent`; a running request polls in short slices and gives up as
// soon as `urgent` is non-zero, so disconnect and destruction never wait for
// a broker reply. StopCmd answers every command still queued with its failure
// result, except the withdrawals (DEREG_REQ, CONSUMER_DEREG_REQ), which a
// StopCmd still sends before the broker socket closes; within a budget inside
// that bound it also waits for the replies of every withdrawal sent and not
// yet answered (the one it interrupted among them).
//
// Why the replies: a hub that is behind with this connection (ZeroMQ stops
// reading a peer whose receive queue is full) drops what it has not read yet
// when the connection ends; only the reply proves a withdrawal was read.
// AwaitWithdrawalsCmd lets a caller wait for them longer before it stops.
//
// Request time-outs count from when the command was queued. A withdrawal
// waits for its reply only while nothing else is queued.
//
// Threads: the worker holds a shared reference to this object while it runs,
// so a messenger destroyed from its own callback detaches the worker instead
// of joining it from itself; the worker then ends at the StopCmd and frees the
// object. A call from the worker that would wait on the worker is refused.
//
// Locks: api_mutex (connect/disconnect, whole call) before queue_mutex (push
// or pop the queue); callbacks_mutex alone, never held while a callback
// runs. Worker-only state needs no lock: the monitor socket, the link state,
// the client keys, the heartbeat registry, the reply ledger and
// next_heartbeat.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "hub/messenger.hpp"
#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_commands.hpp"
#include "hub/messaging/reply_ledger.hpp"

namespace quorvane::hub {

// One channel that receives heartbeats from this messenger.
struct HeartbeatEntry {
    std::string channel_name;
    uint64_t producer_pid = 0;
    bool suppressed = false;
    // Periodic heartbeats dropped in a row because the socket could not take
    // them; the first drop of an outage is logged, the resumption ends it.
    uint64_t dropped = 0;
    // An immediate heartbeat could not be sent and the outage was logged;
    // cleared by the next heartbeat of the channel that goes out.
    bool immediate_outage = false;
};

// One request to the broker, as the worker sends it and waits for its reply.
struct BrokerRequest {
    BrokerRequest(std::string_view request_type, std::string_view ack_type, nlohmann::json request_body,
                  std::string op, int32_t timeout, std::string registered_channel = {}, uint64_t registered_pid = 0)
        : type(request_type), ack(ack_type), body(std::move(request_body)), operation(std::move(op)),
          timeout_ms(timeout), channel(std::move(registered_channel)), pid(registered_pid) {}

    std::string_view type;
    std::string_view ack; // its acknowledgement; "ERROR" is always accepted too
    nlohmann::json body;  // without "correlation_id", which the worker adds
    std::string operation; // e.g. "create_channel('x')", for log lines
    int32_t timeout_ms = 0;
    // Queries: a time-out of 0 or less sends and gives up without polling, and
    // a message of fewer than three frames is discarded. Registrations: 0
    // looks once, a negative time-out has no limit, and such a message ends
    // the wait as an invalid reply.
    bool query = false;
    // Registrations: the channel and pid a late success is withdrawn with.
    std::string channel;
    uint64_t pid = 0;
    // Sees every message of three or more frames before it is matched.
    internal::StrayHandler seen;
    // Fire-and-forget (a withdrawal whose outcome is only logged): once sent,
    // the wait for its reply ends as soon as another command is queued, so
    // later requests do not wait behind it; a reply that comes later is
    // settled by the ledger.
    bool yields = false;
};

// Yielded: a yielding request was sent and stopped waiting for its reply.
enum class RequestStatus { Reply, NotSent, Unserialisable, TimedOut, Aborted, InvalidReply, Yielded };

struct RequestOutcome {
    RequestStatus status = RequestStatus::TimedOut;
    std::vector<std::string> frames; // the reply (also when it is invalid)
    std::string error;               // for Unserialisable
    bool polled = false;             // TimedOut after a poll (not at once)
    bool sent = false;               // it went out: its reply may still come
};

using BrokerSocket = std::optional<zmq::socket_t>;

class MessengerImpl : public std::enable_shared_from_this<MessengerImpl> {
public:
    static constexpr std::chrono::milliseconds kHeartbeatPeriod{2000};
    // Notifications read per pass, so that a flood cannot starve commands and
    // heartbeats.
    static constexpr int kIncomingPerPass = 100;

    MessengerImpl() = default;
    ~MessengerImpl();
    MessengerImpl(const MessengerImpl &) = delete;
    MessengerImpl &operator=(const MessengerImpl &) = delete;

    // Queues a command; false (command untouched) once the worker has ended
    // or is stopping. An urgent command (disconnect, stop) goes ahead of
    // every queued one and makes a running request give up.
    bool enqueue(MessengerCommand &&cmd, bool urgent = false);
    // Queues a command with a promise and waits for its result; the failure
    // result when the worker can no longer run it, or at once (with an ERROR
    // line naming `operation`) when called from the worker itself.
    template <class Cmd, class Result = typename PromiseValue<decltype(Cmd::result)>::type>
    Result submit(Cmd &&cmd, std::string_view operation, bool urgent = false) {
        if (refuse_on_worker(operation)) {
            return Result();
        }
        // A messenger destroyed while this caller waits frees its state only
        // after the caller has left.
        const auto keep_alive = shared_from_this();
        auto future = cmd.result.get_future();
        std::optional<RequestTicket> ticket;
        std::chrono::milliseconds limit{0};
        if constexpr (requires {
                          cmd.ticket;
                          cmd.timeout_ms;
                      }) {
            if (cmd.timeout_ms > 0) {
                ticket = cmd.ticket;
                limit = std::chrono::milliseconds(cmd.timeout_ms);
            }
        }
        MessengerCommand wrapped(std::move(cmd));
        if (!enqueue(std::move(wrapped), urgent)) {
            answer_failure(wrapped);
        }
        // A request still queued behind another caller's long one when its
        // own time-out passes is taken back: the worker skips it. One the
        // worker has started is bounded by what is left of its time-out.
        if (ticket && future.wait_for(limit) == std::future_status::timeout && ticket->abandon()) {
            log_abandoned_(operation, limit);
            return Result();
        }
        return future.get();
    }
    // The line of a request taken back before it started.
    static void log_abandoned_(std::string_view operation, std::chrono::milliseconds limit);

    // True on the worker thread, where nothing may wait for the worker.
    bool on_worker_thread() const;
    // On the worker: logs the refusal of `operation` and answers true.
    bool refuse_on_worker(std::string_view operation) const;

    void start_worker();
    void worker_loop();
    // Stops the worker: queues StopCmd ahead of everything and joins the
    // worker, or detaches it when called from the worker itself.
    void shutdown();
    // True while a command waits in the queue.
    bool has_queued_();
    // On StopCmd: the withdrawals (DEREG_REQ, CONSUMER_DEREG_REQ) still
    // queued are sent before the broker socket closes, and the replies of
    // every withdrawal sent are awaited, all within kStopFlushBudget; the
    // other queued commands are left to be refused.
    void flush_withdrawals_(BrokerSocket &sock);
    // A withdrawal's reply wait in milliseconds, and whether it yields to
    // later commands: 5000 and yes normally; during a stop's flush what is
    // left of its budget, and no (what is left in the queue is refused anyway).
    int32_t withdrawal_wait_ms_(bool &yields) const;
    // True while a disconnect or stop waits in the queue.
    bool abort_requested() const { return urgent.load() > 0; }

    // One overload per command; only StopCmd returns true (the loop ends).
    bool handle_command(ConnectCmd &cmd, BrokerSocket &sock);
    // ConnectCmd's steps: the answer when the command ends before any socket
    // (already connected, bad endpoint or key); the CurveZMQ keys (false,
    // logged, when no key pair can be made); the monitor of the new socket
    // (none, logged, when libzmq refuses it).
    std::optional<bool> connect_precheck_(const ConnectCmd &cmd) const;
    bool set_curve_keys_(const ConnectCmd &cmd, BrokerSocket &sock);
    void attach_monitor_(zmq::context_t &ctx, BrokerSocket &sock);
    bool handle_command(DisconnectCmd &cmd, BrokerSocket &sock);
    bool handle_command(StopCmd &cmd, BrokerSocket &sock);
    bool handle_command(SuppressHeartbeatCmd &cmd, BrokerSocket &sock);
    bool handle_command(HeartbeatNowCmd &cmd, BrokerSocket &sock);
    // Channel, discovery, query and report commands (messenger_channel_commands.cpp).
    bool handle_command(RegisterProducerCmd &cmd, BrokerSocket &sock);
    bool handle_command(RegisterConsumerCmd &cmd, BrokerSocket &sock);
    bool handle_command(DiscoverChannelCmd &cmd, BrokerSocket &sock);
    bool handle_command(DeregisterConsumerCmd &cmd, BrokerSocket &sock);
    bool handle_command(UnregisterChannelCmd &cmd, BrokerSocket &sock);
    bool handle_command(ChecksumErrorReportCmd &cmd, BrokerSocket &sock);
    bool handle_command(CreateChannelCmd &cmd, BrokerSocket &sock);
    bool handle_command(ConnectChannelCmd &cmd, BrokerSocket &sock);
    bool handle_command(QuerySchemaCmd &cmd, BrokerSocket &sock);
    bool handle_command(ChannelNotifyCmd &cmd, BrokerSocket &sock);
    bool handle_command(ChannelBroadcastCmd &cmd, BrokerSocket &sock);
    bool handle_command(ChannelListCmd &cmd, BrokerSocket &sock);
    bool handle_command(MetricsReportCmd &cmd, BrokerSocket &sock);
    bool handle_command(QueryShmBlocksCmd &cmd, BrokerSocket &sock);
    bool handle_command(RolePresenceReqCmd &cmd, BrokerSocket &sock);
    bool handle_command(RoleInfoReqCmd &cmd, BrokerSocket &sock);
    bool handle_command(AwaitWithdrawalsCmd &cmd, BrokerSocket &sock);
    // Reads the broker's messages (notifications dispatched, late replies
    // settled) until no withdrawal that went out is left unanswered, the link
    // is lost, `deadline` passes or `abort` says so; true when none is left.
    bool await_withdrawal_replies_(BrokerSocket &sock, internal::SteadyTime deadline,
                                   const internal::AbortCheck &abort);

    // Reads what the broker pushed, at most kIncomingPerPass messages.
    void process_incoming(BrokerSocket &sock);
    // A notification goes to its callbacks; anything else is dropped without
    // a line.
    void dispatch_incoming(const std::vector<std::string> &frames);
    static bool is_notification(std::string_view type);
    // dispatch_incoming's steps, one per notification; `text` is the body.
    void on_channel_closing_notice_(const std::string &text);
    void on_force_shutdown_notice_(const std::string &text);
    void on_consumer_died_notice_(const std::string &text);
    void on_channel_event_notice_(const std::string &type, const std::string &text);
    // An ERROR without correlation id whose text says the hub cut this
    // client off: logged (WARN) and its count added to hub_dropped; true when
    // `text` was one.
    bool take_cut_off_notice_(const std::string &type, const std::string &text);
    // A registration of `channel` made on the current link; a FORCE_SHUTDOWN
    // of an earlier one is forgotten.
    void record_registration_(std::unordered_map<std::string, uint64_t> &registrations, const std::string &channel);
    // A message that is no pending request's reply: a notification is
    // dispatched; a late reply is settled with the reply ledger (a late
    // registration success withdrawn, a stale acknowledgement discarded);
    // anything else is dropped, with a WARN line naming its type when
    // `operation` (the request that was waiting) is not empty.
    void handle_unsolicited_(BrokerSocket &sock, const std::vector<std::string> &frames,
                             std::string_view operation);

    // Sends `req` with a fresh "correlation_id" and waits, within one deadline
    // for the send and the reply, for its acknowledgement or "ERROR" under the
    // reply ledger's rules. Logs nothing but late-reply lines; ZeroMQ errors
    // propagate.
    RequestOutcome request_(BrokerSocket &sock, BrokerRequest req);

    // One DISC_REQ try within `wait_ms`: the reply body; nullopt and `give_up`
    // false to try again; nullopt and `give_up` true (logged) to stop.
    std::optional<nlohmann::json> send_disc_req(BrokerSocket &sock, const std::string &channel, int wait_ms,
                                                bool &give_up);
    // CONSUMER_REG_REQ (registering) or CONSUMER_DEREG_REQ of register_consumer
    // and deregister_consumer; the outcome is only logged.
    void consumer_exchange_(BrokerSocket &sock, bool registering, const std::string &name);
    // Discovery with retries while the channel is not ready, within
    // `timeout_ms`; every failure is logged and gives nullopt.
    std::optional<ConsumerInfo> discover_(BrokerSocket &sock, const std::string &channel, int32_t timeout_ms);

    // A query: sends the request and returns the reply's frames; nullopt after
    // logging the not-connected, send-failed, refusal or time-out line of
    // `req.operation` (e.g. "list_channels()"). ZeroMQ errors propagate.
    std::optional<std::vector<std::string>> query_(BrokerSocket &sock, BrokerRequest req,
                                                   bool poll_timeout_line = false);
    void process_monitor_events();
    // The ERROR line of a request that timed out before any handshake.
    void log_no_broker_answer_();
    // Stops `sock`'s monitor, then closes the reading end.
    void close_monitor(BrokerSocket &sock);
    // The broker link is gone: counts and pending late replies are forgotten.
    void link_lost_();
    // True, after an INFO line, when the withdrawal `operation` of `channel`
    // has nothing left to withdraw at the broker (see link_generation); the
    // registration is forgotten either way.
    bool withdrawal_moot_(std::unordered_map<std::string, uint64_t> &registrations, std::string_view operation,
                          const std::string &channel);

    void send_heartbeats(BrokerSocket &sock);
    void send_immediate_heartbeat(BrokerSocket &sock, HeartbeatEntry &entry, const nlohmann::json &metrics);

    // Closes the broker socket and the monitor, clears `connected`, forgets the
    // heartbeat registry and wipes the client secret key.
    void drop_link_(BrokerSocket &sock);
    void wipe_keys_();
    // Refuses new commands and answers the queued ones with their failure.
    void refuse_queued_();
    // Worker end after the context was terminated: refuse new commands and
    // answer the queued ones.
    void end_worker_terminated_(BrokerSocket &sock);

    // Who writes what. "Worker" is the worker thread; "caller" any thread
    // calling the Messenger.

    // Pushed by callers (enqueue, shutdown), popped and swapped out by the
    // worker and the destructor; queue_mutex.
    std::deque<MessengerCommand> commands;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    // Started by connect() (api_mutex held), joined or detached by shutdown()
    // and the destructor; the owner never runs those concurrently with
    // connect().
    std::thread worker;
    // Worker, at its start; read by every caller (on_worker_thread).
    std::atomic<std::thread::id> worker_id{};
    // Set by start_worker (connect, api_mutex held), cleared by the worker
    // when it ends; read by callers to skip enqueueing.
    std::atomic<bool> worker_started{false};
    // Worker (ConnectCmd, drop_link_, ConnectCmd's failure path); read by
    // callers and the worker. Cleared before the sockets close (drop_link_).
    std::atomic<bool> connected{false};
    // Withdrawals a stop still sends, and those it finds unanswered, wait for
    // their replies this long in all: destruction stays within its promptness
    // bound (500 ms) with room for the request the stop interrupted.
    // QUORVANE_WAIT_SCALE stretches it with the other reply waits.
    static constexpr std::chrono::milliseconds kStopFlushBudget{250};
    // Disconnect and stop commands queued and not yet handled: raised by
    // callers under queue_mutex, lowered by the worker as it handles them.
    std::atomic<int> urgent{0};
    // Set by shutdown() as it queues the StopCmd, cleared by start_worker; read
    // by the worker: a withdrawal the stop interrupts is awaited by the stop.
    std::atomic<bool> stopping{false};
    // Cleared (under queue_mutex) when the worker ended because the context
    // was terminated or a stop was queued; set again when a new worker starts.
    bool accepting = true;
    // Serialises connect() and disconnect(); taken before queue_mutex.
    std::mutex api_mutex;
    // Send high-water mark and kernel send buffer of the broker socket
    // (ZeroMQ's and the system's defaults); tests lower them, before
    // connecting, to fill the pipe quickly. Read by the worker at ConnectCmd,
    // written before the worker starts: the thread's start orders them.
    int send_high_water_mark = 1000;
    int send_buffer_bytes = -1;

    // Worker only (no lock): the reply ledger, the link state, the broker of
    // the current connection, the client keys, the heartbeat registry and
    // timer, the stop's flush deadline and the monitor socket.
    internal::ReplyLedger ledger;
    // Monitor view of the link: up after a completed handshake; the first
    // handshake failure of an outage is logged.
    bool link_up = false;
    bool auth_failure_logged = false;
    // The broker of the current connection, for the lines that say where to
    // look when it never answers.
    std::string broker_endpoint;
    bool broker_curve = false;

    // Also wiped by the destructor, after the worker has ended.
    std::string client_pubkey;
    std::string client_seckey;
    std::vector<HeartbeatEntry> heartbeat_registry;
    std::chrono::steady_clock::time_point next_heartbeat{};
    // Set while StopCmd sends the queued withdrawals.
    std::optional<internal::SteadyTime> stop_flush_deadline;
    // Counts the broker links lost (and closed); a registration records the
    // count of the link it was made on, or kDroppedByBroker once the broker
    // said it dropped it (FORCE_SHUTDOWN). The broker knows a client by the
    // routing identity of its connection, which a later connection does not
    // share: a withdrawal of a registration made on an earlier link, or
    // dropped, could only be refused, and is not sent.
    static constexpr uint64_t kDroppedByBroker = UINT64_MAX;
    uint64_t link_generation = 0;
    std::unordered_map<std::string, uint64_t> producer_registrations;
    std::unordered_map<std::string, uint64_t> consumer_registrations;
    // Written by the worker (cut-off notices), read by any thread.
    std::atomic<uint64_t> hub_dropped{0};

    // The callbacks: set and replaced by callers, copied out and run by the
    // worker; callbacks_mutex, never held while a callback runs.
    std::mutex callbacks_mutex;
    std::unordered_map<std::string, std::function<void()>> closing_callbacks;
    std::unordered_map<std::string, std::function<void()>> force_shutdown_callbacks;
    // Channels this messenger registered (as producer or consumer) whose
    // FORCE_SHUTDOWN came while no callback was set (an endpoint still being
    // built): the next callback set for the channel runs at once. A new
    // registration of the channel clears its entry.
    std::unordered_set<std::string> missed_force_shutdowns;
    std::unordered_map<std::string, Messenger::ConsumerDiedCallback> consumer_died_callbacks;
    std::unordered_map<std::string, Messenger::ChannelErrorCallback> channel_error_callbacks;
    std::function<void(const std::string &)> global_closing_callback;
    Messenger::HubDeadCallback hub_dead_callback;

    // Worker only: opened by ConnectCmd, closed by close_monitor.
    std::optional<zmq::socket_t> monitor_socket;
    std::string monitor_endpoint;

    // Any thread (atomic): numbers the monitor endpoints of the process.
    static std::atomic<uint64_t> s_monitor_counter;
};

// The implementation behind a Messenger (null for a moved-from one).
struct MessengerAccess {
    static MessengerImpl *impl(Messenger &m) { return m.pImpl.get(); }
};

} // namespace quorvane::hub
