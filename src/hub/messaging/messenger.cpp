/*
 * Runs a messenger's broker link on one worker thread, fed by a mutex-guarded command queue.
 * Public calls start the worker on the first connect and queue commands; the worker takes one per
 * pass, then reads the broker socket and its monitor and sends heartbeats when due. Disconnect and
 * stop go to the front of the queue. When a link ends, its sockets, heartbeat entries and keys go
 * together and a generation number moves on, so registrations made on it can be told from current
 * ones. A terminated ZMQ context ends the worker, and a later connect can start a new one.
 */
#include "hub/messenger.hpp"

#include <sodium.h>

#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "hub/zmq_context.hpp"
#include "utils/wait_scale.hpp"

namespace quorvane::hub {

using internal::LogLevel;
using internal::mlog;

// Shared by all messengers of the process, because inproc names must be unique within a context
// and several messengers may use the same one.
std::atomic<uint64_t> MessengerImpl::s_monitor_counter{0};

// ---------------------------------------------------------------------------
// Queue and worker
// ---------------------------------------------------------------------------

void ConnectCmd::wipe_secret(std::string &secret) {
    // Zeroed before clear(), which merely sets the length to 0 and would leave the characters in
    // the buffer.
    if (!secret.empty()) {
        sodium_memzero(secret.data(), secret.size());
    }
    secret.clear();
}

MessengerImpl::~MessengerImpl() {
    // The worker has ended (it holds a reference while it runs); what it left
    // queued is answered here.
    refuse_queued_();
    if (worker.joinable()) {
        worker.detach(); // only when the worker itself dropped the last reference
    }
    wipe_keys_();
}

void MessengerImpl::log_abandoned_(std::string_view operation, std::chrono::milliseconds limit) {
    mlog<LogLevel::WARN>("Messenger: {} timed out ({}ms) waiting behind earlier requests; not sent.", operation,
                         limit.count());
}

// worker_id is stored as the first step of worker_loop, before a command or callback can run
// there.
bool MessengerImpl::on_worker_thread() const { return worker_id.load() == std::this_thread::get_id(); }

bool MessengerImpl::refuse_on_worker(std::string_view operation) const {
    if (!on_worker_thread()) {
        return false;
    }
    mlog<LogLevel::ERROR>("Messenger: {} refused — called from a messenger callback, it would wait for itself.",
                          operation);
    return true;
}

// Stamps the queue time on commands that carry a ticket, then hands the command over. On false the
// command has not been moved from, so the caller still holds it whole.
bool MessengerImpl::enqueue(MessengerCommand &&cmd, bool urgent_cmd) {
    std::visit(
        [](auto &c) {
            if constexpr (requires { c.ticket; }) {
                c.ticket.queued_at = std::chrono::steady_clock::now();
            }
        },
        cmd);
    // Notified under the lock: the worker may run the command and a callback
    // may destroy the messenger before an unlocked notify would happen.
    std::lock_guard lock(queue_mutex);
    // Checked under the same lock that refuse_queued_ and shutdown use to clear it, so no command
    // can slip in behind the final sweep and stay unanswered.
    if (!accepting) {
        return false;
    }
    if (urgent_cmd) {
        // Counted before the command becomes visible to the worker; the DisconnectCmd and StopCmd
        // handlers take the count back. Going to the front also means that of two waiting urgent
        // commands the later one runs first.
        urgent.fetch_add(1);
        commands.push_front(std::move(cmd));
    } else {
        commands.push_back(std::move(cmd));
    }
    queue_cv.notify_one();
    return true;
}

void MessengerImpl::start_worker() {
    // After a terminated context the thread has ended but is still joinable, and assigning to a
    // joinable std::thread would end the process.
    if (worker.joinable()) {
        worker.join(); // a worker that has ended
    }
    {
        std::lock_guard lock(queue_mutex);
        // The last worker left accepting false when it swept the queue; without this reset each
        // new command would be refused.
        accepting = true;
        stopping.store(false);
    }
    // Set before the thread exists, because a worker that ends early clears it; a store after the
    // launch could overwrite that and leave a dead worker marked as running.
    worker_started.store(true);
    // The captured shared pointer keeps this object alive for as long as the loop runs, even when
    // a callback destroys the owning Messenger.
    worker = std::thread([self = shared_from_this()] { self->worker_loop(); });
}

bool MessengerImpl::has_queued_() {
    std::lock_guard lock(queue_mutex);
    return !commands.empty();
}

// The stop overtakes whatever is queued: the worker then flushes waiting withdrawals and refuses
// the rest. A repeated call finds accepting false and adds no second stop.
void MessengerImpl::shutdown() {
    if (worker_started.load()) {
        StopCmd stop;
        {
            std::lock_guard lock(queue_mutex);
            if (accepting) {
                accepting = false; // nothing is queued behind the stop
                stopping.store(true);
                urgent.fetch_add(1);
                commands.emplace_front(std::move(stop));
            }
        }
        queue_cv.notify_one();
    }
    // A thread cannot join itself, so a shutdown from a callback detaches instead. From another
    // thread the join means the worker is finished on return.
    if (worker.joinable()) {
        if (on_worker_thread()) {
            worker.detach(); // the worker ends at the StopCmd and drops its reference
        } else {
            worker.join();
        }
    }
}

void MessengerImpl::wipe_keys_() {
    ConnectCmd::wipe_secret(client_seckey);
    client_pubkey.clear();
}

// The common end of a link, used by disconnect, stop and context termination. It can follow a
// partial close, since close_monitor skips a socket whose handle is already gone.
void MessengerImpl::drop_link_(BrokerSocket &sock) {
    // Not connected before the sockets close: a context shut-down waiting for
    // them returns only then, and its caller must find the link gone.
    connected.store(false);
    close_monitor(sock);
    sock.reset();
    heartbeat_registry.clear();
    link_lost_();
    link_up = false;
    auth_failure_logged = false;
    wipe_keys_();
}

// Moving the generation on makes the registrations stored under the old number stale at once,
// without a walk through the maps that hold them.
void MessengerImpl::link_lost_() {
    ledger.reset();
    ++link_generation;
}

// Tells whether a withdrawal has become pointless because the broker no longer holds the
// registration. The record is erased in either case. Made on generation 3 with the link still at 3
// gives false and the withdrawal goes ahead; after a loss the link is at 4 and the answer is true.
// An unknown channel also gives false.
bool MessengerImpl::withdrawal_moot_(std::unordered_map<std::string, uint64_t> &registrations,
                                     std::string_view operation, const std::string &channel) {
    process_monitor_events(); // a link lost a moment ago counts
    const auto it = registrations.find(channel);
    if (it == registrations.end()) return false;
    const uint64_t made_on = it->second;
    registrations.erase(it);
    if (made_on == link_generation) return false;
    // kDroppedByBroker is stored in place of a generation, so it just picks the wording here; the
    // withdrawal is moot in both branches.
    if (made_on == kDroppedByBroker) {
        mlog<LogLevel::INFO>("Messenger: {}('{}') not sent — the broker has already dropped the registration.",
                             operation, channel);
    } else {
        mlog<LogLevel::INFO>("Messenger: {}('{}') not sent — the broker link it was registered on is gone.",
                             operation, channel);
    }
    return true;
}

// Closing the queue and emptying it happen under one lock, so no command falls between the two.
// The answers are given after the lock is released, so a caller woken by one does not find the
// queue still held.
void MessengerImpl::refuse_queued_() {
    std::deque<MessengerCommand> pending;
    {
        std::lock_guard lock(queue_mutex);
        accepting = false;
        pending.swap(commands);
    }
    for (auto &cmd : pending) {
        answer_failure(cmd);
    }
}

// The link goes first, so callers woken by a refusal already see connected as false. The refused
// urgent commands never reach the handlers that lower the count, hence the reset to 0.
// worker_started is cleared last, as from then on connect() may start a new worker.
void MessengerImpl::end_worker_terminated_(BrokerSocket &sock) {
    drop_link_(sock);
    refuse_queued_();
    urgent.store(0);
    worker_started.store(false);
}

namespace {

// A request's time-out counts from when it was queued. One that ran out
// while it waited keeps 1 ms, so that its handler ends it with its own
// time-out line; 0 (look once) and negative (no limit) stay as they are.
void charge_queue_wait(MessengerCommand &cmd) {
    std::visit(
        [](auto &c) {
            // Commands without both a ticket and a time-out pass through unchanged.
            if constexpr (requires {
                              c.ticket;
                              c.timeout_ms;
                          }) {
                using namespace std::chrono;
                if (c.timeout_ms <= 0) {
                    return;
                }
                const int64_t waited = duration_cast<milliseconds>(steady_clock::now() - c.ticket.queued_at).count();
                // With 5000 ms allowed and 1200 ms spent in the queue, 3800 ms remain; after 6000
                // ms the difference is -1000 and the result is 1. The floor matters because 0
                // would turn an expired limit into a single look.
                c.timeout_ms = static_cast<int32_t>(std::max<int64_t>(1, c.timeout_ms - std::max<int64_t>(0, waited)));
            }
        },
        cmd);
}

// False when the command's caller stopped waiting before it started.
bool claim_for_worker(const MessengerCommand &cmd) {
    return std::visit(
        [](const auto &c) {
            if constexpr (requires { c.ticket; }) {
                return c.ticket.claim_for_worker();
            } else {
                return true;
            }
        },
        cmd);
}

// Runs one step of the worker; true when it hit ETERM (already logged).
template <typename Fn>
bool guard_worker_step(std::string_view what, Fn &&fn) {
    try {
        fn();
    } catch (const zmq::error_t &e) {
        if (e.num() == ETERM) {
            mlog<LogLevel::INFO>("Messenger: ZMQ context terminated; worker exiting.");
            return true;
        }
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in {}: {} ({})", what, e.what(), e.num());
    }
    return false;
}

} // namespace

// One pass handles at most one command and then serves the socket, so a long queue cannot keep
// incoming messages and heartbeats waiting until it is empty. The socket is a local of this
// function and reaches the handlers by reference, which keeps it on this thread.
void MessengerImpl::worker_loop() {
    using clock = std::chrono::steady_clock;
    worker_id.store(std::this_thread::get_id());
    BrokerSocket sock;
    next_heartbeat = clock::now() + kHeartbeatPeriod;

    for (;;) {
        std::optional<MessengerCommand> cmd;
        {
            std::unique_lock lock(queue_mutex);
            const auto has_work = [this] { return !commands.empty(); };
            // While connected the wait has a deadline, so the socket is read and heartbeats go out
            // even when no command comes. If the heartbeat time has already passed, 200 ms from
            // now is used instead, which keeps the loop from spinning. Without a link there is
            // nothing to poll, and the worker sleeps until a command arrives.
            if (connected.load()) {
                const auto now = clock::now();
                const auto deadline = next_heartbeat > now ? next_heartbeat : now + std::chrono::milliseconds(200);
                queue_cv.wait_until(lock, deadline, has_work);
            } else {
                queue_cv.wait(lock, has_work);
            }
            if (!commands.empty()) {
                // Taken out under the lock but run after it is released, so other threads can
                // queue commands while a handler waits for the broker.
                cmd.emplace(std::move(commands.front()));
                commands.pop_front();
            }
        }

        // An abandoned command is discarded before it has any effect; the rest of the pass still
        // runs.
        if (cmd && !claim_for_worker(*cmd)) {
            cmd.reset();
        }
        if (cmd) {
            charge_queue_wait(*cmd);
            bool stop = false;
            try {
                stop = std::visit([&](auto &c) { return handle_command(c, sock); }, *cmd);
            } catch (const zmq::error_t &e) {
                if (e.num() == ETERM) {
                    mlog<LogLevel::INFO>("Messenger: ZMQ context terminated; worker exiting.");
                    // A handler that throws may not have answered, so the failure is answered
                    // here; otherwise the calling thread could wait on a result that never comes.
                    answer_failure(*cmd);
                    end_worker_terminated_(sock);
                    return;
                }
                mlog<LogLevel::ERROR>("Messenger: ZMQ error in command handler: {} ({})", e.what(), e.num());
                answer_failure(*cmd);
            } catch (const std::exception &e) {
                mlog<LogLevel::ERROR>("Messenger: error in command handler: {}", e.what());
                answer_failure(*cmd);
            }
            // StopCmd's handler returns true after it has flushed the withdrawals and dropped the
            // link, so what is still queued can just be refused.
            if (stop) {
                refuse_queued_();
                worker_started.store(false);
                return;
            }
        }

        if (sock) {
            if (guard_worker_step("process_incoming", [&] { process_incoming(sock); })) {
                end_worker_terminated_(sock);
                return;
            }
            if (monitor_socket) {
                try {
                    process_monitor_events();
                } catch (const zmq::error_t &e) {
                    // ETERM is passed over without a line; the guarded steps on the broker socket
                    // are the ones that end the worker for it.
                    if (e.num() != ETERM) {
                        mlog<LogLevel::WARN>("Messenger: ZMQ error polling monitor: {} ({})", e.what(), e.num());
                    }
                }
            }
        }

        const auto now = clock::now();
        if (sock && now >= next_heartbeat) {
            if (guard_worker_step("send_heartbeats", [&] { send_heartbeats(sock); })) {
                end_worker_terminated_(sock);
                return;
            }
            // Counted from now and not from the missed deadline, so after a long command one
            // heartbeat goes out per channel, not a burst to catch up.
            next_heartbeat = now + kHeartbeatPeriod;
        }
    }
}

// ---------------------------------------------------------------------------
// Connect, disconnect, stop
// ---------------------------------------------------------------------------

bool MessengerImpl::handle_command(ConnectCmd &cmd, BrokerSocket &sock) {
    // Checked again on the worker, where the link state changes, although Messenger::connect has
    // already looked at connected.
    if (const std::optional<bool> answer = connect_precheck_(cmd)) {
        cmd.result.set_value(*answer);
        return false;
    }
    zmq::context_t *ctx = get_zmq_context();
    if (ctx == nullptr) {
        mlog<LogLevel::ERROR>("Messenger: connect() — ZeroMQ context is not running.");
        cmd.result.set_value(false);
        return false;
    }

    const bool curve = !cmd.broker_pubkey.empty();
    try {
        sock.reset();
        sock.emplace(*ctx, zmq::socket_type::dealer);
        // With linger 0 a close discards unsent messages, so terminating the context does not wait
        // for a broker that is gone.
        sock->set(zmq::sockopt::linger, 0);
        // Keys, limits and heartbeat settings all come before connect(), since libzmq applies such
        // options to connections made afterwards.
        if (curve && !set_curve_keys_(cmd, sock)) {
            sock.reset();
            cmd.result.set_value(false);
            return false;
        }
        sock->set(zmq::sockopt::sndhwm, send_high_water_mark);
        sock->set(zmq::sockopt::sndbuf, send_buffer_bytes);
        sock->set(zmq::sockopt::heartbeat_ivl, 5000);
        sock->set(zmq::sockopt::heartbeat_timeout, 30000);
        // Watched before it connects: a handshake done before the monitor
        // was attached would go unseen, and the loss of a link never seen
        // up fires no hub-dead callback.
        attach_monitor_(*ctx, sock);
        sock->connect(cmd.broker_endpoint);
    } catch (const zmq::error_t &e) {
        mlog<LogLevel::ERROR>("Messenger: Failed to connect to broker at {}: {} ({})", cmd.broker_endpoint, e.what(),
                              e.num());
        // The monitor goes first, while the socket still has the handle needed to switch its
        // events off.
        close_monitor(sock);
        sock.reset();
        connected.store(false);
        cmd.result.set_value(false);
        return false;
    }

    // A ZMQ connect returns before the peer has answered, so connected means that a socket is set
    // up for the endpoint. link_up starts as false because no handshake has been seen yet.
    connected.store(true);
    link_up = false;
    auth_failure_logged = false;
    broker_endpoint = cmd.broker_endpoint;
    broker_curve = curve;
    mlog<LogLevel::INFO>("Messenger: Connected to broker at {} ({}).", cmd.broker_endpoint,
                         curve ? "CurveZMQ" : "plain TCP");
    cmd.result.set_value(true);
    return false;
}

// A value ends the connect with that answer; nullopt lets it go on. Being connected already counts
// as success, even if the command names another endpoint. A key of 39 characters is refused, while
// an empty one selects plain TCP.
std::optional<bool> MessengerImpl::connect_precheck_(const ConnectCmd &cmd) const {
    if (connected.load()) {
        mlog<LogLevel::WARN>("Messenger: Already connected.");
        return true;
    }
    if (cmd.broker_endpoint.empty()) {
        mlog<LogLevel::ERROR>("Messenger: Broker endpoint cannot be empty.");
        return false;
    }
    if (!cmd.broker_pubkey.empty() && cmd.broker_pubkey.size() != 40) {
        mlog<LogLevel::ERROR>("Messenger: broker_pubkey must be 40 Z85 chars or empty (plain TCP).");
        return false;
    }
    return std::nullopt;
}

// The given pair is used when both halves have 40 characters; otherwise, even if just one half is
// wrong, a new pair is made for this connection. Must run before the socket connects.
bool MessengerImpl::set_curve_keys_(const ConnectCmd &cmd, BrokerSocket &sock) {
    if (cmd.client_pubkey.size() == 40 && cmd.client_seckey.size() == 40) {
        wipe_keys_();
        client_pubkey = cmd.client_pubkey;
        client_seckey = cmd.client_seckey;
        mlog<LogLevel::INFO>("Messenger: Using actor keypair for CurveZMQ (pubkey: {}...)",
                             client_pubkey.substr(0, 8));
    } else {
        // Room for 40 Z85 characters and the terminating NUL that zmq_curve_keypair writes;
        // assign(…, 40) leaves the NUL out.
        char pub[41] = {};
        char sec[41] = {};
        if (zmq_curve_keypair(pub, sec) != 0) {
            sodium_memzero(sec, sizeof(sec));
            mlog<LogLevel::ERROR>("Messenger: Failed to generate ephemeral CurveZMQ key pair.");
            return false;
        }
        // The old pair is wiped once the new one exists, so a failed generation leaves the members
        // as they were.
        wipe_keys_();
        client_pubkey.assign(pub, 40);
        client_seckey.assign(sec, 40);
        // The stack copy of the secret is zeroed as well, since the member now holds the one that
        // is needed.
        sodium_memzero(sec, sizeof(sec));
        mlog<LogLevel::DEBUG>("Messenger: Using ephemeral CurveZMQ keypair.");
    }
    sock->set(zmq::sockopt::curve_serverkey, cmd.broker_pubkey);
    sock->set(zmq::sockopt::curve_publickey, client_pubkey);
    sock->set(zmq::sockopt::curve_secretkey, client_seckey);
    return true;
}

// Needs an open socket that is not yet connected. When the monitor cannot be started the connect
// still goes ahead, without notice of a lost link.
void MessengerImpl::attach_monitor_(zmq::context_t &ctx, BrokerSocket &sock) {
    const uint64_t n = s_monitor_counter.fetch_add(1);
    monitor_endpoint = fmt::format("inproc://messenger-monitor-{}", n);
    // A lost link shows as DISCONNECTED; a wrong broker key only in the
    // handshake-failure events (libzmq reports DISCONNECTED after those too).
    constexpr int kEvents = ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                            ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                            ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
    if (zmq_socket_monitor(sock->handle(), monitor_endpoint.c_str(), kEvents) != 0) {
        mlog<LogLevel::ERROR>(
            "Messenger: zmq_socket_monitor() failed (errno {}) — hub-dead detection disabled for this connection.",
            zmq_errno());
        // An empty endpoint tells close_monitor that there is no monitoring to switch off.
        monitor_endpoint.clear();
        return;
    }
    monitor_socket.reset();
    // An inproc endpoint is visible within one context, so the reading end must come from the same
    // context as the broker socket.
    monitor_socket.emplace(ctx, zmq::socket_type::pair);
    monitor_socket->set(zmq::sockopt::linger, 0);
    monitor_socket->connect(monitor_endpoint);
    mlog<LogLevel::DEBUG>("Messenger: monitor socket attached at {}", monitor_endpoint);
}

// Answers in each case, even when the link was already gone by the time the command ran. The
// worker goes on running, ready for the next connect.
bool MessengerImpl::handle_command(DisconnectCmd &cmd, BrokerSocket &sock) {
    urgent.fetch_sub(1);
    if (connected.load()) {
        try {
            close_monitor(sock);
            if (sock) {
                sock->close();
            }
        } catch (const zmq::error_t &e) {
            mlog<LogLevel::ERROR>("Messenger: Error during disconnect: {}", e.what());
        }
        // Repeats the close steps without effect if they succeeded above, and finishes them if an
        // error cut them short. The caller is answered after this, so it finds the link down.
        drop_link_(sock);
        mlog<LogLevel::INFO>("Messenger: Disconnected from broker.");
    }
    cmd.result.set_value();
    return false;
}

bool MessengerImpl::handle_command(StopCmd &, BrokerSocket &sock) {
    urgent.fetch_sub(1);
    // Has to come before drop_link_, which closes the socket and resets the ledger that the flush
    // relies on.
    flush_withdrawals_(sock);
    drop_link_(sock);
    return true;
}

// Sends the withdrawals still waiting in the queue so that a stop does not leave registrations
// behind, and then waits for open replies. Both share one time budget.
void MessengerImpl::flush_withdrawals_(BrokerSocket &sock) {
    std::vector<MessengerCommand> withdrawals;
    {
        std::lock_guard lock(queue_mutex);
        // Withdrawals are lifted out in queue order, and the others stay for the worker to refuse.
        // The handlers run after the lock is released, because they can wait for the broker.
        for (auto it = commands.begin(); it != commands.end();) {
            if (std::holds_alternative<UnregisterChannelCmd>(*it) ||
                std::holds_alternative<DeregisterConsumerCmd>(*it)) {
                withdrawals.push_back(std::move(*it));
                it = commands.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!connected.load() || !sock || (withdrawals.empty() && !ledger.withdrawal_unanswered())) {
        return;
    }
    // One deadline for the whole flush: withdrawal_wait_ms_ gives each handler what is left of it,
    // so ten withdrawals do not take ten full waits.
    stop_flush_deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(platform::scaled_wait_ms(static_cast<int>(kStopFlushBudget.count())));
    try {
        for (auto &cmd : withdrawals) {
            try {
                std::visit([&](auto &c) { handle_command(c, sock); }, cmd);
            } catch (const zmq::error_t &e) {
                // ETERM leaves the whole loop, as no further send can succeed; another error costs
                // just the withdrawal it hit.
                if (e.num() == ETERM) {
                    throw;
                }
                mlog<LogLevel::ERROR>("Messenger: ZMQ error in command handler: {} ({})", e.what(), e.num());
            }
        }
        // The withdrawal this stop interrupted, and any that stopped waiting
        // for its reply earlier, are read only once their replies come.
        if (!await_withdrawal_replies_(sock, *stop_flush_deadline, {})) {
            mlog<LogLevel::WARN>("Messenger: a withdrawal is still unanswered as the messenger stops; the broker may "
                                 "keep the registration until its own time-out.");
        }
    } catch (const zmq::error_t &e) {
        if (e.num() != ETERM) { // ETERM: the stop ends the worker anyway
            mlog<LogLevel::ERROR>("Messenger: ZMQ error awaiting withdrawal replies: {} ({})", e.what(), e.num());
        }
    }
    // Cleared on the error paths too, so that later waits would not be cut to an old deadline.
    stop_flush_deadline.reset();
}

// Outside a stop a withdrawal gets the full wait and yields is set to true. During a stop it gets
// the time left until the shared deadline and yields is false: with 1200 ms left under a larger
// cap it returns 1200, and 50 ms past the deadline the -50 is clamped to 0.
int32_t MessengerImpl::withdrawal_wait_ms_(bool &yields) const {
    using namespace std::chrono;
    const int32_t kWithdrawalWaitMs = platform::scaled_wait_ms(5000);
    if (!stop_flush_deadline) {
        yields = true;
        return kWithdrawalWaitMs;
    }
    yields = false;
    const auto left = duration_cast<milliseconds>(*stop_flush_deadline - steady_clock::now()).count();
    return static_cast<int32_t>(std::clamp<int64_t>(left, 0, kWithdrawalWaitMs));
}

// Monitoring stops before the reading end closes: libzmq sends the events
// from its I/O thread with a blocking send, and one sent to a monitor that
// nobody reads any more (the link dropping while the socket is torn down)
// blocks that thread, and every socket of the process's context, for good.
void MessengerImpl::close_monitor(BrokerSocket &sock) {
    if (!monitor_endpoint.empty() && sock && sock->handle() != nullptr) {
        // A null address is libzmq's way to end monitoring on a socket.
        zmq_socket_monitor(sock->handle(), nullptr, 0);
    }
    if (monitor_socket) {
        monitor_socket->close();
        monitor_socket.reset();
        monitor_endpoint.clear();
    }
}

// ---------------------------------------------------------------------------
// Messenger
// ---------------------------------------------------------------------------

Messenger::Messenger() : pImpl(std::make_shared<MessengerImpl>()) {}

// Releasing pImpl would not be enough: the running worker holds a reference of its own and would
// go on without an owner.
Messenger::~Messenger() {
    if (pImpl) {
        pImpl->shutdown();
    }
}

// Leaves other with an empty pImpl, which is why the public methods test it before use.
Messenger::Messenger(Messenger &&other) noexcept = default;

// The new state is in place before the old worker is stopped, and shutdown() may block until that
// worker has ended. Without the self-check an assignment to itself would shut down its own worker.
Messenger &Messenger::operator=(Messenger &&other) noexcept {
    if (this != &other) {
        auto previous = std::move(pImpl);
        pImpl = std::move(other.pImpl);
        if (previous) {
            previous->shutdown(); // stops the worker this messenger held before
        }
    }
    return *this;
}

bool Messenger::connect(const std::string &broker_endpoint, const std::string &broker_pubkey,
                        const std::string &client_pubkey, const std::string &client_seckey) {
    if (!pImpl || pImpl->refuse_on_worker("connect()")) {
        return false;
    }
    // Held until the answer is in, so two connects cannot both find no worker and start one each,
    // and a disconnect cannot run in between.
    std::lock_guard api(pImpl->api_mutex);
    if (pImpl->connected.load()) {
        mlog<LogLevel::WARN>("Messenger: Already connected.");
        return true;
    }
    // Looked at before the worker is started, so a connect without a running context leaves no
    // idle thread behind.
    if (get_zmq_context() == nullptr) {
        mlog<LogLevel::ERROR>("Messenger: connect() — ZeroMQ context is not running.");
        return false;
    }
    // False before the first connect and again after a terminated context has ended the worker.
    if (!pImpl->worker_started.load()) {
        pImpl->start_worker();
    }
    return pImpl->submit(ConnectCmd(broker_endpoint, broker_pubkey, client_pubkey, client_seckey), "connect()");
}

void Messenger::disconnect() {
    if (!pImpl || pImpl->refuse_on_worker("disconnect()")) {
        return;
    }
    std::lock_guard api(pImpl->api_mutex);
    if (!pImpl->connected.load()) {
        return;
    }
    // Urgent, so it does not wait behind requests queued earlier; these stay in the queue and run
    // afterwards without a link.
    pImpl->submit(DisconnectCmd{}, "disconnect()", /*urgent=*/true);
}

void Messenger::on_hub_dead(HubDeadCallback cb) {
    if (!pImpl) {
        return;
    }
    // The lock guards the change against a worker reading the callbacks; an empty function takes
    // the former callback away.
    std::lock_guard lock(pImpl->callbacks_mutex);
    pImpl->hub_dead_callback = std::move(cb);
}

void Messenger::on_channel_closing(std::function<void(const std::string &)> cb) {
    if (!pImpl) {
        return;
    }
    std::lock_guard lock(pImpl->callbacks_mutex);
    pImpl->global_closing_callback = std::move(cb);
}

namespace {
template <typename Map, typename Fn>
void set_channel_callback(std::mutex &mu, Map &map, const std::string &channel, Fn cb) {
    std::lock_guard lock(mu);
    // A new callback replaces the former one. An empty one erases the entry, so the map holds no
    // functions that cannot be called.
    if (cb) {
        map[channel] = std::move(cb);
    } else {
        map.erase(channel);
    }
}
} // namespace

void Messenger::on_channel_closing(const std::string &channel, std::function<void()> cb) {
    if (pImpl) {
        set_channel_callback(pImpl->callbacks_mutex, pImpl->closing_callbacks, channel, std::move(cb));
    }
}

// A FORCE_SHUTDOWN that came before the callback was set is not lost: the
// callback runs at once, on the caller's thread.
void Messenger::on_force_shutdown(const std::string &channel, std::function<void()> cb) {
    if (!pImpl) return;
    std::function<void()> run_now;
    {
        // One lock for both: a notice handled between them would be missed
        // again, with the callback then set.
        std::lock_guard lock(pImpl->callbacks_mutex);
        if (cb) {
            // erase() returns 1 when a notice was waiting and removes it, so it is delivered once.
            // The copy is made here because the next line moves cb into the map.
            if (pImpl->missed_force_shutdowns.erase(channel) != 0) run_now = cb;
            pImpl->force_shutdown_callbacks[channel] = std::move(cb);
        } else {
            // A missed notice is left in place here, so a callback set later still gets it.
            pImpl->force_shutdown_callbacks.erase(channel);
        }
    }
    // Run after the lock is released, so the callback may itself set or remove callbacks without
    // blocking on callbacks_mutex.
    if (run_now) internal::invoke_callback("on_force_shutdown", run_now);
}

void Messenger::on_consumer_died(const std::string &channel, ConsumerDiedCallback cb) {
    if (pImpl) {
        set_channel_callback(pImpl->callbacks_mutex, pImpl->consumer_died_callbacks, channel, std::move(cb));
    }
}

void Messenger::on_channel_error(const std::string &channel, ChannelErrorCallback cb) {
    if (pImpl) {
        set_channel_callback(pImpl->callbacks_mutex, pImpl->channel_error_callbacks, channel, std::move(cb));
    }
}

// Takes effect when the worker reaches the command, and then just if the channel has a heartbeat
// entry. Before a worker has been started the call does nothing and is not remembered.
void Messenger::suppress_periodic_heartbeat(const std::string &channel, bool suppress) {
    if (pImpl && pImpl->worker_started.load()) {
        pImpl->enqueue(SuppressHeartbeatCmd{channel, suppress});
    }
}

void Messenger::enqueue_heartbeat(const std::string &channel) {
    if (pImpl && pImpl->worker_started.load()) {
        // The null becomes a JSON null as metrics. The result of enqueue is ignored: a heartbeat
        // refused during a stop is simply lost.
        pImpl->enqueue(HeartbeatNowCmd{channel, nullptr});
    }
}

void Messenger::enqueue_heartbeat(const std::string &channel, nlohmann::json metrics) {
    if (pImpl && pImpl->worker_started.load()) {
        pImpl->enqueue(HeartbeatNowCmd{channel, std::move(metrics)});
    }
}

} // namespace quorvane::hub
