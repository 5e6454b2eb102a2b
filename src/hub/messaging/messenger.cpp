#include "hub/messenger.hpp"

#include <sodium.h>

#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "hub/zmq_context.hpp"

namespace quorvane::hub {

using internal::LogLevel;
using internal::mlog;

std::atomic<uint64_t> MessengerImpl::s_monitor_counter{0};

// ---------------------------------------------------------------------------
// Queue and worker
// ---------------------------------------------------------------------------

MessengerImpl::~MessengerImpl() {
    if (worker_started.load()) {
        enqueue(StopCmd{});
    }
    if (worker.joinable()) {
        worker.join();
    }
    wipe_keys_();
}

bool MessengerImpl::enqueue(MessengerCommand &&cmd) {
    {
        std::lock_guard lock(queue_mutex);
        if (!accepting) {
            return false;
        }
        commands.push_back(std::move(cmd));
    }
    queue_cv.notify_one();
    return true;
}

void MessengerImpl::start_worker() {
    if (worker.joinable()) {
        worker.join(); // a worker that has ended
    }
    {
        std::lock_guard lock(queue_mutex);
        accepting = true;
    }
    worker_started.store(true);
    worker = std::thread([this] { worker_loop(); });
}

void MessengerImpl::wipe_keys_() {
    if (!client_seckey.empty()) {
        sodium_memzero(client_seckey.data(), client_seckey.size());
    }
    client_seckey.clear();
    client_pubkey.clear();
}

void MessengerImpl::drop_link_(BrokerSocket &sock) {
    close_monitor();
    sock.reset();
    connected.store(false);
    heartbeat_registry.clear();
    wipe_keys_();
}

void MessengerImpl::end_worker_terminated_(BrokerSocket &sock) {
    drop_link_(sock);
    std::deque<MessengerCommand> pending;
    {
        std::lock_guard lock(queue_mutex);
        accepting = false;
        pending.swap(commands);
    }
    for (auto &cmd : pending) {
        answer_failure(cmd);
    }
    worker_started.store(false);
}

void MessengerImpl::worker_loop() {
    using clock = std::chrono::steady_clock;
    BrokerSocket sock;
    next_heartbeat = clock::now() + kHeartbeatPeriod;

    for (;;) {
        std::deque<MessengerCommand> batch;
        {
            std::unique_lock lock(queue_mutex);
            const auto has_work = [this] { return !commands.empty(); };
            if (connected.load()) {
                const auto now = clock::now();
                const auto deadline = next_heartbeat > now ? next_heartbeat : now + std::chrono::milliseconds(200);
                queue_cv.wait_until(lock, deadline, has_work);
            } else {
                queue_cv.wait(lock, has_work);
            }
            batch.swap(commands);
        }

        for (size_t i = 0; i < batch.size(); ++i) {
            bool stop = false;
            try {
                stop = std::visit([&](auto &cmd) { return handle_command(cmd, sock); }, batch[i]);
            } catch (const zmq::error_t &e) {
                if (e.num() == ETERM) {
                    mlog<LogLevel::INFO>("Messenger: ZMQ context terminated; worker exiting.");
                    for (size_t j = i; j < batch.size(); ++j) {
                        answer_failure(batch[j]);
                    }
                    end_worker_terminated_(sock);
                    return;
                }
                mlog<LogLevel::ERROR>("Messenger: ZMQ error in command handler: {} ({})", e.what(), e.num());
                answer_failure(batch[i]);
            } catch (const std::exception &e) {
                mlog<LogLevel::ERROR>("Messenger: error in command handler: {}", e.what());
                answer_failure(batch[i]);
            }
            if (stop) {
                // Commands behind the StopCmd are destroyed unexecuted; their
                // callers see a broken promise.
                worker_started.store(false);
                sock.reset();
                return;
            }
        }

        if (sock) {
            try {
                process_incoming(sock);
            } catch (const zmq::error_t &e) {
                if (e.num() == ETERM) {
                    mlog<LogLevel::INFO>("Messenger: ZMQ context terminated; worker exiting.");
                    end_worker_terminated_(sock);
                    return;
                }
                mlog<LogLevel::ERROR>("Messenger: ZMQ error in process_incoming: {} ({})", e.what(), e.num());
            }
            if (monitor_socket) {
                try {
                    process_monitor_events();
                } catch (const zmq::error_t &e) {
                    if (e.num() != ETERM) {
                        mlog<LogLevel::WARN>("Messenger: ZMQ error polling monitor: {} ({})", e.what(), e.num());
                    }
                }
            }
        }

        const auto now = clock::now();
        if (sock && now >= next_heartbeat) {
            try {
                send_heartbeats(sock);
            } catch (const zmq::error_t &e) {
                if (e.num() == ETERM) {
                    mlog<LogLevel::INFO>("Messenger: ZMQ context terminated during heartbeat; exiting.");
                    end_worker_terminated_(sock);
                    return;
                }
                mlog<LogLevel::ERROR>("Messenger: ZMQ error in send_heartbeats: {} ({})", e.what(), e.num());
            }
            next_heartbeat = now + kHeartbeatPeriod;
        }
    }
}

// ---------------------------------------------------------------------------
// Connect, disconnect, stop
// ---------------------------------------------------------------------------

bool MessengerImpl::handle_command(ConnectCmd &cmd, BrokerSocket &sock) {
    struct WipeSecret {
        std::string &s;
        ~WipeSecret() {
            if (!s.empty()) {
                sodium_memzero(s.data(), s.size());
            }
        }
    } wipe_cmd_secret{cmd.client_seckey};

    if (connected.load()) {
        mlog<LogLevel::WARN>("Messenger: Already connected.");
        cmd.result.set_value(true);
        return false;
    }
    if (cmd.broker_endpoint.empty()) {
        mlog<LogLevel::ERROR>("Messenger: Broker endpoint cannot be empty.");
        cmd.result.set_value(false);
        return false;
    }
    if (!cmd.broker_pubkey.empty() && cmd.broker_pubkey.size() != 40) {
        mlog<LogLevel::ERROR>("Messenger: broker_pubkey must be 40 Z85 chars or empty (plain TCP).");
        cmd.result.set_value(false);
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
        sock->set(zmq::sockopt::linger, 0);
        if (curve) {
            if (cmd.client_pubkey.size() == 40 && cmd.client_seckey.size() == 40) {
                wipe_keys_();
                client_pubkey = cmd.client_pubkey;
                client_seckey = cmd.client_seckey;
                mlog<LogLevel::INFO>("Messenger: Using actor keypair for CurveZMQ (pubkey: {}...)",
                                     client_pubkey.substr(0, 8));
            } else {
                char pub[41] = {};
                char sec[41] = {};
                if (zmq_curve_keypair(pub, sec) != 0) {
                    sodium_memzero(sec, sizeof(sec));
                    mlog<LogLevel::ERROR>("Messenger: Failed to generate ephemeral CurveZMQ key pair.");
                    sock.reset();
                    cmd.result.set_value(false);
                    return false;
                }
                wipe_keys_();
                client_pubkey.assign(pub, 40);
                client_seckey.assign(sec, 40);
                sodium_memzero(sec, sizeof(sec));
                mlog<LogLevel::DEBUG>("Messenger: Using ephemeral CurveZMQ keypair.");
            }
            sock->set(zmq::sockopt::curve_serverkey, cmd.broker_pubkey);
            sock->set(zmq::sockopt::curve_publickey, client_pubkey);
            sock->set(zmq::sockopt::curve_secretkey, client_seckey);
        }
        sock->set(zmq::sockopt::heartbeat_ivl, 5000);
        sock->set(zmq::sockopt::heartbeat_timeout, 30000);
        sock->connect(cmd.broker_endpoint);

        const uint64_t n = s_monitor_counter.fetch_add(1);
        monitor_endpoint = fmt::format("inproc://messenger-monitor-{}", n);
        if (zmq_socket_monitor(sock->handle(), monitor_endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) {
            mlog<LogLevel::ERROR>(
                "Messenger: zmq_socket_monitor() failed (errno {}) — hub-dead detection disabled for this connection.",
                zmq_errno());
            monitor_endpoint.clear();
        } else {
            monitor_socket.reset();
            monitor_socket.emplace(*ctx, zmq::socket_type::pair);
            monitor_socket->set(zmq::sockopt::linger, 0);
            monitor_socket->connect(monitor_endpoint);
            mlog<LogLevel::DEBUG>("Messenger: monitor socket attached at {}", monitor_endpoint);
        }
    } catch (const zmq::error_t &e) {
        mlog<LogLevel::ERROR>("Messenger: Failed to connect to broker at {}: {} ({})", cmd.broker_endpoint, e.what(),
                              e.num());
        close_monitor();
        sock.reset();
        connected.store(false);
        cmd.result.set_value(false);
        return false;
    }

    connected.store(true);
    mlog<LogLevel::INFO>("Messenger: Connected to broker at {} ({}).", cmd.broker_endpoint,
                         curve ? "CurveZMQ" : "plain TCP");
    cmd.result.set_value(true);
    return false;
}

bool MessengerImpl::handle_command(DisconnectCmd &cmd, BrokerSocket &sock) {
    if (connected.load()) {
        try {
            close_monitor();
            if (sock) {
                sock->close();
            }
        } catch (const zmq::error_t &e) {
            mlog<LogLevel::ERROR>("Messenger: Error during disconnect: {}", e.what());
        }
        drop_link_(sock);
        mlog<LogLevel::INFO>("Messenger: Disconnected from broker.");
    }
    cmd.result.set_value();
    return false;
}

bool MessengerImpl::handle_command(StopCmd &, BrokerSocket &sock) {
    drop_link_(sock);
    return true;
}

void MessengerImpl::close_monitor() {
    if (monitor_socket) {
        monitor_socket->close();
        monitor_socket.reset();
        monitor_endpoint.clear();
    }
}

// ---------------------------------------------------------------------------
// Messenger
// ---------------------------------------------------------------------------

Messenger::Messenger() : pImpl(std::make_unique<MessengerImpl>()) {}

Messenger::~Messenger() = default;

Messenger::Messenger(Messenger &&other) noexcept = default;

Messenger &Messenger::operator=(Messenger &&other) noexcept {
    if (this != &other) {
        auto previous = std::move(pImpl);
        pImpl = std::move(other.pImpl);
        previous.reset(); // stops the worker this messenger held before
    }
    return *this;
}

bool Messenger::connect(const std::string &broker_endpoint, const std::string &broker_pubkey,
                        const std::string &client_pubkey, const std::string &client_seckey) {
    if (!pImpl) {
        return false;
    }
    std::lock_guard api(pImpl->api_mutex);
    if (pImpl->connected.load()) {
        mlog<LogLevel::WARN>("Messenger: Already connected.");
        return true;
    }
    if (get_zmq_context() == nullptr) {
        mlog<LogLevel::ERROR>("Messenger: connect() — ZeroMQ context is not running.");
        return false;
    }
    if (!pImpl->worker_started.load()) {
        pImpl->start_worker();
    }
    return pImpl->submit(ConnectCmd{broker_endpoint, broker_pubkey, client_pubkey, client_seckey, {}});
}

void Messenger::disconnect() {
    if (!pImpl) {
        return;
    }
    std::lock_guard api(pImpl->api_mutex);
    if (!pImpl->connected.load()) {
        return;
    }
    pImpl->submit(DisconnectCmd{});
}

void Messenger::on_hub_dead(HubDeadCallback cb) {
    if (!pImpl) {
        return;
    }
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

void Messenger::on_force_shutdown(const std::string &channel, std::function<void()> cb) {
    if (pImpl) {
        set_channel_callback(pImpl->callbacks_mutex, pImpl->force_shutdown_callbacks, channel, std::move(cb));
    }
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

void Messenger::suppress_periodic_heartbeat(const std::string &channel, bool suppress) {
    if (pImpl && pImpl->worker_started.load()) {
        pImpl->enqueue(SuppressHeartbeatCmd{channel, suppress});
    }
}

void Messenger::enqueue_heartbeat(const std::string &channel) {
    if (pImpl && pImpl->worker_started.load()) {
        pImpl->enqueue(HeartbeatNowCmd{channel, nullptr});
    }
}

void Messenger::enqueue_heartbeat(const std::string &channel, nlohmann::json metrics) {
    if (pImpl && pImpl->worker_started.load()) {
        pImpl->enqueue(HeartbeatNowCmd{channel, std::move(metrics)});
    }
}

} // namespace quorvane::hub
