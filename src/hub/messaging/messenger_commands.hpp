#pragma once
// The commands a messenger's worker executes, in the fixed order of the
// command variant. A command with a result carries the promise its caller
// waits on, in a member named `result`; commands are moved into the queue
// and their strings are copies of the caller's arguments.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/broker_messages.hpp"
#include "hub/registration_records.hpp"

namespace quorvane::hub {

// A request with a time-out: when it was queued (stamped by the queue), so
// its time-out counts from there and the time it waits behind earlier
// commands is part of it; and who settles it. The worker claims it when it
// starts it; a caller whose time-out passes while the request still waits
// takes it back, and the worker then skips it (nothing was sent).
struct RequestTicket {
    enum State : int { Queued, Running, Abandoned };
    std::chrono::steady_clock::time_point queued_at{};
    std::shared_ptr<std::atomic<int>> state = std::make_shared<std::atomic<int>>(Queued);

    // Worker: true when the request is to run.
    bool claim_for_worker() const {
        int expected = Queued;
        return state->compare_exchange_strong(expected, Running) || expected == Running;
    }
    // Caller: true when the request had not started and now never will.
    bool abandon() const {
        int expected = Queued;
        return state->compare_exchange_strong(expected, Abandoned);
    }
};

// Carries a copy of the client secret key, wiped when the command is
// destroyed, whether it ran or not.
struct ConnectCmd {
    std::string broker_endpoint;
    std::string broker_pubkey;
    std::string client_pubkey;
    std::string client_seckey;
    std::promise<bool> result;

    ConnectCmd() = default;
    ConnectCmd(std::string endpoint, std::string server_key, std::string public_key, std::string secret_key)
        : broker_endpoint(std::move(endpoint)), broker_pubkey(std::move(server_key)),
          client_pubkey(std::move(public_key)), client_seckey(std::move(secret_key)) {}
    ConnectCmd(ConnectCmd &&other) noexcept = default;
    ConnectCmd &operator=(ConnectCmd &&other) noexcept = default;
    ~ConnectCmd() { wipe_secret(client_seckey); }

    static void wipe_secret(std::string &secret);
};

struct DisconnectCmd {
    std::promise<void> result;
};

struct RegisterProducerCmd {
    std::string channel;
    ProducerInfo info;
};

struct RegisterConsumerCmd {
    std::string channel;
    ConsumerInfo info;
};

struct DiscoverChannelCmd {
    std::string channel;
    int32_t timeout_ms = 0;
    std::promise<std::optional<ConsumerInfo>> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

struct DeregisterConsumerCmd {
    std::string channel;
};

struct UnregisterChannelCmd {
    std::string channel;
};

struct ChecksumErrorReportCmd {
    std::string channel;
    int32_t slot_index = 0;
    std::string error;
};

// The REG_REQ fields (protocol::ChannelRegistration) and the reply wait.
struct CreateChannelCmd {
    protocol::ChannelRegistration registration;
    int32_t timeout_ms = 5000;
    std::promise<bool> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

struct ConnectChannelCmd {
    std::string channel;
    int32_t timeout_ms = 0;
    std::string expected_schema_hash; // raw bytes; empty: no comparison
    std::string consumer_uid;
    std::string consumer_name;
    std::string expected_schema_id;
    std::string consumer_queue_type;
    std::promise<std::optional<ConsumerInfo>> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

struct StopCmd {};

struct SuppressHeartbeatCmd {
    std::string channel;
    bool suppress = false;
};

struct HeartbeatNowCmd {
    std::string channel;
    nlohmann::json metrics; // null when none
};

struct QuerySchemaCmd {
    std::string channel;
    int32_t timeout_ms = 0;
    std::promise<std::optional<ChannelSchemaInfo>> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

struct ChannelNotifyCmd {
    std::string target_channel;
    std::string sender_uid;
    std::string event;
    std::string data;
};

struct ChannelBroadcastCmd {
    std::string target_channel;
    std::string sender_uid;
    std::string message;
    std::string data;
};

struct ChannelListCmd {
    int32_t timeout_ms = 0;
    std::promise<std::vector<nlohmann::json>> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

struct MetricsReportCmd {
    std::string channel;
    std::string uid;
    nlohmann::json metrics;
};

struct QueryShmBlocksCmd {
    std::string channel;
    int32_t timeout_ms = 0;
    std::promise<std::string> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

struct RolePresenceReqCmd {
    std::string uid;
    int32_t timeout_ms = 0;
    std::promise<bool> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

struct RoleInfoReqCmd {
    std::string uid;
    int32_t timeout_ms = 0;
    std::promise<std::optional<RoleInfoResult>> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

// Waits for the replies of the withdrawals sent before it; true when none is
// left unanswered.
struct AwaitWithdrawalsCmd {
    int32_t timeout_ms = 0;
    std::promise<bool> result;
    RequestTicket ticket{}; // last: aggregate initialisers leave it out
};

using MessengerCommand =
    std::variant<ConnectCmd, DisconnectCmd, RegisterProducerCmd, RegisterConsumerCmd, DiscoverChannelCmd,
                 DeregisterConsumerCmd, UnregisterChannelCmd, ChecksumErrorReportCmd, CreateChannelCmd,
                 ConnectChannelCmd, StopCmd, SuppressHeartbeatCmd, HeartbeatNowCmd, QuerySchemaCmd, ChannelNotifyCmd,
                 ChannelBroadcastCmd, ChannelListCmd, MetricsReportCmd, QueryShmBlocksCmd, RolePresenceReqCmd,
                 RoleInfoReqCmd, AwaitWithdrawalsCmd>;

template <class P> struct PromiseValue;
template <class T> struct PromiseValue<std::promise<T>> {
    using type = T;
};

// Answers a command that will never run with its failure result (false,
// empty, nothing), so its caller does not wait for ever.
inline void answer_failure(MessengerCommand &cmd) {
    std::visit(
        [](auto &c) {
            if constexpr (requires { c.result; }) {
                using Promise = std::decay_t<decltype(c.result)>;
                try {
                    if constexpr (std::is_same_v<Promise, std::promise<void>>) {
                        c.result.set_value();
                    } else {
                        c.result.set_value(typename PromiseValue<Promise>::type{});
                    }
                } catch (const std::future_error &) {
                    // already answered
                }
            }
        },
        cmd);
}

} // namespace quorvane::hub
