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
// monitor only fires the hub-dead callback.
//
// Locks: api_mutex (connect/disconnect, whole call) before queue_mutex (push
// or swap out the queue); callbacks_mutex alone, never held while a callback
// runs. Worker-only state needs no lock: the monitor socket, the client keys,
// the heartbeat registry and next_heartbeat.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "hub/messenger.hpp"
#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_commands.hpp"

namespace quorvane::hub {

// One channel that receives heartbeats from this messenger.
struct HeartbeatEntry {
    std::string channel_name;
    uint64_t producer_pid = 0;
    bool suppressed = false;
    // Periodic heartbeats dropped in a row because the socket could not take
    // them; the first drop of an outage is logged, the resumption ends it.
    uint64_t dropped = 0;
};

using BrokerSocket = std::optional<zmq::socket_t>;

class MessengerImpl {
public:
    static constexpr std::chrono::milliseconds kHeartbeatPeriod{2000};

    MessengerImpl() = default;
    ~MessengerImpl();
    MessengerImpl(const MessengerImpl &) = delete;
    MessengerImpl &operator=(const MessengerImpl &) = delete;

    // Queues a command; false (command untouched) once the worker has ended
    // because its context was terminated.
    bool enqueue(MessengerCommand &&cmd);
    // Queues a command with a promise and waits for its result; the failure
    // result when the worker can no longer run it.
    template <class Cmd, class Result = typename PromiseValue<decltype(Cmd::result)>::type>
    Result submit(Cmd &&cmd) {
        auto future = cmd.result.get_future();
        MessengerCommand wrapped(std::move(cmd));
        if (!enqueue(std::move(wrapped))) {
            answer_failure(wrapped);
        }
        return future.get();
    }

    void start_worker();
    void worker_loop();

    // One overload per command; only StopCmd returns true (the loop ends).
    bool handle_command(ConnectCmd &cmd, BrokerSocket &sock);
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

    void process_incoming(BrokerSocket &sock);
    // One message read from the broker socket: a notification goes to its
    // callbacks; anything else is dropped without a line.
    void dispatch_incoming(const std::vector<std::string> &frames);
    static bool is_notification(std::string_view type);
    // A message that arrived while `operation` waited for its reply and is not
    // that reply: a notification is dispatched as usual, anything else is
    // dropped with a WARN line naming its type.
    void handle_stray_(const std::vector<std::string> &frames, std::string_view operation);
    internal::StrayHandler stray_handler_(std::string operation);

    // One DISC_REQ try; the parsed reply body, or nullopt (logged where the
    // failure deserves a line). ZeroMQ errors propagate.
    std::optional<nlohmann::json> send_disc_req(BrokerSocket &sock, const std::string &channel, int wait_ms);
    // Discovery with retries while the channel is not ready, within
    // `timeout_ms`; every failure is logged and gives nullopt.
    std::optional<ConsumerInfo> discover_(BrokerSocket &sock, const std::string &channel, int32_t timeout_ms);

    // A query under the typed reply rule: sends `request`, waits for a reply
    // of one of `reply_types` and returns its frames; nullopt after logging
    // the not-connected, send-failed or time-out line of `operation` (e.g.
    // "list_channels()"). ZeroMQ errors propagate.
    std::optional<std::vector<std::string>> query_(BrokerSocket &sock, const std::string &operation,
                                                   std::string_view request, const nlohmann::json &body,
                                                   std::initializer_list<std::string_view> reply_types,
                                                   int32_t timeout_ms, bool poll_timeout_line = false,
                                                   const internal::StrayHandler &seen = {});
    // Sends a report without waiting for the socket; true when it was sent,
    // false when the socket could not take it or the body is unserialisable
    // (the reason in *error).
    bool send_report_(BrokerSocket &sock, std::string_view type, const nlohmann::json &body, std::string *error);
    void process_monitor_events();
    void close_monitor();

    void send_heartbeats(BrokerSocket &sock);
    void send_immediate_heartbeat(BrokerSocket &sock, const std::string &channel, uint64_t producer_pid,
                                  const nlohmann::json &metrics);

    // Closes the broker socket and the monitor, clears `connected`, forgets the
    // heartbeat registry and wipes the client secret key.
    void drop_link_(BrokerSocket &sock);
    void wipe_keys_();
    // Worker end after the context was terminated: refuse new commands and
    // answer the queued ones.
    void end_worker_terminated_(BrokerSocket &sock);

    std::deque<MessengerCommand> commands;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::thread worker;
    std::atomic<bool> worker_started{false};
    std::atomic<bool> connected{false};
    // Cleared (under queue_mutex) when the worker ended because the context
    // was terminated; set again when a new worker starts.
    bool accepting = true;
    std::mutex api_mutex;

    std::string client_pubkey;
    std::string client_seckey;
    std::vector<HeartbeatEntry> heartbeat_registry;
    std::chrono::steady_clock::time_point next_heartbeat{};

    std::mutex callbacks_mutex;
    std::unordered_map<std::string, std::function<void()>> closing_callbacks;
    std::unordered_map<std::string, std::function<void()>> force_shutdown_callbacks;
    std::unordered_map<std::string, Messenger::ConsumerDiedCallback> consumer_died_callbacks;
    std::unordered_map<std::string, Messenger::ChannelErrorCallback> channel_error_callbacks;
    std::function<void(const std::string &)> global_closing_callback;
    Messenger::HubDeadCallback hub_dead_callback;

    std::optional<zmq::socket_t> monitor_socket;
    std::string monitor_endpoint;

    static std::atomic<uint64_t> s_monitor_counter;
};

// The implementation behind a Messenger (null for a moved-from one).
struct MessengerAccess {
    static MessengerImpl *impl(Messenger &m) { return m.pImpl.get(); }
};

} // namespace quorvane::hub
