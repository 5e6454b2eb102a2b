#pragma once
// The broker client of a process. Each messenger owns one connection to the
// broker and one worker thread: every operation becomes a command that the
// worker executes in queue order; the worker also reads the notifications the
// broker pushes, watches the link through a socket monitor and sends the
// periodic heartbeats of the channels this messenger created.
//
// Threads: any caller thread may use the operations. Every notification
// callback and the hub-dead callback run on the worker, one at a time; a
// callback may set callbacks and queue commands, but must not wait for a
// result from the same messenger. Lock order: API mutex before queue mutex;
// no callback runs under a lock of the messenger.
//
// Destroy every messenger before the process-wide ZeroMQ context is shut
// down (zmq_context.hpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::hub {

class MessengerImpl;
struct MessengerAccess;

class QUORVANE_API Messenger {
public:
    using HubDeadCallback = std::function<void()>;
    using ConsumerDiedCallback = std::function<void(uint64_t pid, std::string reason)>;
    using ChannelErrorCallback = std::function<void(std::string event, nlohmann::json body)>;

    Messenger();
    // Stops and joins the worker; commands still queued are dropped.
    ~Messenger();
    Messenger(Messenger &&other) noexcept;
    Messenger &operator=(Messenger &&other) noexcept;
    Messenger(const Messenger &) = delete;
    Messenger &operator=(const Messenger &) = delete;

    // The process-wide messenger of the hub module; null while that module
    // does not run. The caller does not own it.
    static Messenger *get_instance();

    // Sets up the broker link on the worker (starting the worker on first use)
    // and waits for the outcome. An empty `broker_pubkey` connects in plain
    // text; a 40-character Z85 key makes this a CURVE client with the given
    // client key pair, or a fresh one when those are not both 40 characters.
    // True means the socket is set up, not that the broker answered.
    bool connect(const std::string &broker_endpoint, const std::string &broker_pubkey = {},
                 const std::string &client_pubkey = {}, const std::string &client_seckey = {});
    // Closes the link and forgets the heartbeat registry; returns at once when
    // not connected. The worker keeps running for a later connect.
    void disconnect();

    // Callback setters work at any time. Per-channel setters: an empty
    // function removes the channel's entry.
    void on_hub_dead(HubDeadCallback cb);
    void on_channel_closing(std::function<void(const std::string &channel)> cb);
    void on_channel_closing(const std::string &channel, std::function<void()> cb);
    void on_force_shutdown(const std::string &channel, std::function<void()> cb);
    void on_consumer_died(const std::string &channel, ConsumerDiedCallback cb);
    void on_channel_error(const std::string &channel, ChannelErrorCallback cb);

    // Heartbeats of channels this messenger created. Each only queues a
    // command and does nothing before the first connect.
    void suppress_periodic_heartbeat(const std::string &channel, bool suppress);
    void enqueue_heartbeat(const std::string &channel);
    void enqueue_heartbeat(const std::string &channel, nlohmann::json metrics);

private:
    // Library code that extends the worker reaches the implementation here.
    friend struct MessengerAccess;
    std::unique_ptr<MessengerImpl> pImpl;
};

} // namespace quorvane::hub
