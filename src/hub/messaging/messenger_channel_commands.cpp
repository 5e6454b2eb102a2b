// Worker handlers of channel registration (producer side) and consumer
// attachment: REG_REQ, DEREG_REQ, DISC_REQ, CONSUMER_REG_REQ and
// CONSUMER_DEREG_REQ.
//
// Each exchange sends its request and takes as the reply the first message of
// its acknowledgement type or "ERROR"; a notification that arrives meanwhile
// is dispatched to its callbacks and any other message is dropped with a WARN
// line (handle_stray_). The reply's "status" decides: exactly "success" is
// success, anything else a refusal carrying the body's "message".
//
// ZeroMQ errors other than ETERM are logged per operation; ETERM goes up to
// the worker loop, which ends the worker and answers the pending commands.
#include <cerrno>
#include <ctime>

#include "hub/broker_messages.hpp"
#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

using internal::ExchangeStatus;
using internal::LogLevel;
using internal::mlog;
namespace proto = protocol;

namespace {

constexpr int kRegistrationWaitMs = 5000;
constexpr int kDiscoveryTryMaxMs = 500;
constexpr auto kNotReadyPause = std::chrono::milliseconds(50);

void rethrow_if_terminated(const zmq::error_t &e) {
    if (e.num() == ETERM) {
        throw e;
    }
}

// The reply body's "message", or `fallback` when it is absent.
std::string reply_message(const nlohmann::json &body, std::string_view fallback) {
    return proto::get_string(body, "message", fallback);
}

// Sleeps the whole pause, resuming after a signal.
void pause_for(std::chrono::milliseconds pause) {
    timespec req{static_cast<time_t>(pause.count() / 1000), static_cast<long>(pause.count() % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
        req = rem;
    }
}

} // namespace

void MessengerImpl::handle_stray_(const std::vector<std::string> &frames, std::string_view operation) {
    if (frames.size() >= 3 && is_notification(frames[1])) {
        dispatch_incoming(frames);
        return;
    }
    mlog<LogLevel::WARN>("Messenger: {} — dropped '{}' message that arrived while waiting for the reply.", operation,
                         frames.size() > 1 ? frames[1] : std::string());
}

internal::StrayHandler MessengerImpl::stray_handler_(std::string operation) {
    return [this, op = std::move(operation)](const std::vector<std::string> &frames) { handle_stray_(frames, op); };
}

// ---------------------------------------------------------------------------
// Producer side
// ---------------------------------------------------------------------------

bool MessengerImpl::handle_command(CreateChannelCmd &cmd, BrokerSocket &sock) {
    const std::string &name = cmd.registration.channel_name;
    if (!connected.load() || !sock) {
        mlog<LogLevel::ERROR>("Messenger: create_channel('{}') — not connected.", name);
        cmd.result.set_value(false);
        return false;
    }
    bool ok = false;
    try {
        const auto out = internal::exchange_reply(*sock, proto::kRegReq, proto::make_reg_req(cmd.registration),
                                                  cmd.timeout_ms, {proto::kRegAck, proto::kError},
                                                  stray_handler_(fmt::format("create_channel('{}')", name)));
        switch (out.status) {
        case ExchangeStatus::SendFailed:
            mlog<LogLevel::ERROR>("Messenger: create_channel('{}') REG_REQ send failed.", name);
            break;
        case ExchangeStatus::Unserialisable:
            mlog<LogLevel::ERROR>("Messenger: JSON error in create_channel('{}'): {}", name, out.error);
            break;
        case ExchangeStatus::TimedOut:
            mlog<LogLevel::ERROR>("Messenger: create_channel('{}') timed out waiting for REG_ACK.", name);
            break;
        case ExchangeStatus::InvalidReply:
            mlog<LogLevel::ERROR>("Messenger: create_channel('{}') invalid REG_ACK format.", name);
            break;
        case ExchangeStatus::Reply: {
            const auto body = proto::parse_body(out.frames.back());
            if (!proto::is_success(body)) {
                mlog<LogLevel::ERROR>("Messenger: create_channel('{}') REG_ACK failed: {}", name,
                                      reply_message(body, "unknown"));
                break;
            }
            const uint64_t pid = cmd.registration.producer_pid;
            send_immediate_heartbeat(sock, name, pid, nullptr);
            heartbeat_registry.push_back(HeartbeatEntry{name, pid, false, 0});
            mlog<LogLevel::INFO>("Messenger: create_channel('{}') succeeded; heartbeat registered.", name);
            ok = true;
            break;
        }
        }
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in create_channel('{}'): {}", name, e.what());
    } catch (const std::exception &e) { // ProtocolError and nlohmann errors
        mlog<LogLevel::ERROR>("Messenger: JSON error in create_channel('{}'): {}", name, e.what());
    }
    cmd.result.set_value(ok);
    return false;
}

bool MessengerImpl::handle_command(RegisterProducerCmd &cmd, BrokerSocket &sock) {
    const std::string &name = cmd.channel;
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: register_producer('{}') skipped — not connected.", name);
        return false;
    }
    try {
        const auto out = internal::exchange_reply(*sock, proto::kRegReq, proto::make_reg_req(name, cmd.info),
                                                  kRegistrationWaitMs, {proto::kRegAck, proto::kError},
                                                  stray_handler_(fmt::format("register_producer('{}')", name)));
        switch (out.status) {
        case ExchangeStatus::SendFailed:
            mlog<LogLevel::ERROR>("Messenger: register_producer('{}') send failed.", name);
            return false;
        case ExchangeStatus::Unserialisable:
            mlog<LogLevel::ERROR>("Messenger: JSON error in register_producer('{}'): {}", name, out.error);
            return false;
        case ExchangeStatus::TimedOut:
            mlog<LogLevel::ERROR>("Messenger: register_producer('{}') timed out.", name);
            return false;
        case ExchangeStatus::InvalidReply:
            mlog<LogLevel::ERROR>("Messenger: register_producer('{}') invalid response.", name);
            return false;
        case ExchangeStatus::Reply:
            break;
        }
        const auto body = proto::parse_body(out.frames.back());
        if (!proto::is_success(body)) {
            mlog<LogLevel::ERROR>("Messenger: register_producer('{}') failed: {}", name,
                                  reply_message(body, "unknown"));
            return false;
        }
        // Heartbeats keep the channel alive at the broker, as for create_channel.
        send_immediate_heartbeat(sock, name, cmd.info.producer_pid, nullptr);
        heartbeat_registry.push_back(HeartbeatEntry{name, cmd.info.producer_pid, false, 0});
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in register_producer('{}'): {}", name, e.what());
    } catch (const std::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: JSON error in register_producer('{}'): {}", name, e.what());
    }
    return false;
}

bool MessengerImpl::handle_command(UnregisterChannelCmd &cmd, BrokerSocket &sock) {
    const std::string &name = cmd.channel;
    std::erase_if(heartbeat_registry, [&](const HeartbeatEntry &e) { return e.channel_name == name; });
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: unregister_channel('{}') skipped — not connected.", name);
        return false;
    }
    try {
        const auto out = internal::exchange_reply(
            *sock, proto::kDeregReq, proto::make_dereg_req(name, platform::get_pid()), kRegistrationWaitMs,
            {proto::kDeregAck, proto::kError}, stray_handler_(fmt::format("unregister_channel('{}')", name)));
        switch (out.status) {
        case ExchangeStatus::SendFailed:
        case ExchangeStatus::Unserialisable:
            mlog<LogLevel::ERROR>("Messenger: unregister_channel('{}') send failed.", name);
            return false;
        case ExchangeStatus::TimedOut:
            mlog<LogLevel::WARN>("Messenger: unregister_channel('{}') timed out (non-fatal).", name);
            return false;
        case ExchangeStatus::Reply:
            try {
                const auto body = proto::parse_body(out.frames.back());
                if (!proto::is_success(body)) {
                    mlog<LogLevel::WARN>("Messenger: unregister_channel('{}') broker response: {}", name,
                                         reply_message(body, "?"));
                }
            } catch (const std::exception &) {
                // An unreadable answer still ends the unregistration.
            }
            break;
        case ExchangeStatus::InvalidReply:
            break;
        }
        mlog<LogLevel::INFO>("Messenger: unregister_channel('{}') sent.", name);
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in unregister_channel('{}'): {}", name, e.what());
    }
    return false;
}

// ---------------------------------------------------------------------------
// Consumer side
// ---------------------------------------------------------------------------

std::optional<nlohmann::json> MessengerImpl::send_disc_req(BrokerSocket &sock, const std::string &channel,
                                                           int wait_ms) {
    const auto out = internal::exchange_reply(*sock, proto::kDiscReq, proto::make_disc_req(channel), wait_ms,
                                              {proto::kDiscAck, proto::kError},
                                              stray_handler_(fmt::format("discover_producer('{}')", channel)));
    switch (out.status) {
    case ExchangeStatus::SendFailed:
    case ExchangeStatus::Unserialisable:
        mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') send failed.", channel);
        return std::nullopt;
    case ExchangeStatus::TimedOut:
        return std::nullopt;
    case ExchangeStatus::InvalidReply:
        mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') invalid response format.", channel);
        return std::nullopt;
    case ExchangeStatus::Reply:
        break;
    }
    try {
        return nlohmann::json::parse(out.frames.back());
    } catch (const nlohmann::json::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') JSON parse error: {}", channel, e.what());
        return std::nullopt;
    }
}

//   deadline = now + timeout
//   loop: deadline reached -> "timed out"
//         one DISC_REQ try (wait min(left, 500 ms)); no body -> loop
//         "success"            -> ConsumerInfo (required keys checked)
//         "CHANNEL_NOT_READY"  -> INFO, pause 50 ms, loop
//         anything else        -> "failed: <message>"
std::optional<ConsumerInfo> MessengerImpl::discover_(BrokerSocket &sock, const std::string &channel,
                                                     int32_t timeout_ms) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    try {
        for (;;) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') timed out ({}ms).", channel, timeout_ms);
                return std::nullopt;
            }
            const auto left = duration_cast<milliseconds>(deadline - now).count();
            const int try_wait = static_cast<int>(std::min<int64_t>(left, kDiscoveryTryMaxMs));
            const auto body = send_disc_req(sock, channel, try_wait);
            if (!body) {
                continue;
            }
            proto::require_object(*body);
            const std::string status = proto::get_string(*body, "status");
            const std::string error_code = proto::get_string(*body, "error_code");
            if (status == "success") {
                const auto field = [&](const char *key) { return body->find(key); };
                const bool complete = field("shm_name") != body->end() && field("shm_name")->is_string() &&
                                      field("schema_hash") != body->end() && field("schema_hash")->is_string() &&
                                      field("schema_version") != body->end() &&
                                      field("schema_version")->is_number_unsigned();
                if (!complete) {
                    mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') missing fields.", channel);
                    return std::nullopt;
                }
                return proto::read_consumer_info(*body);
            }
            if (error_code == proto::kErrChannelNotReady) {
                mlog<LogLevel::INFO>("Messenger: discover_producer('{}') CHANNEL_NOT_READY — retrying.", channel);
                pause_for(kNotReadyPause);
                continue;
            }
            mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') failed: {}", channel,
                                  reply_message(*body, "unknown"));
            return std::nullopt;
        }
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in discover_producer('{}'): {}", channel, e.what());
    } catch (const std::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: JSON error in discover_producer('{}'): {}", channel, e.what());
    }
    return std::nullopt;
}

bool MessengerImpl::handle_command(DiscoverChannelCmd &cmd, BrokerSocket &sock) {
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: discover_producer('{}') — not connected.", cmd.channel);
        cmd.result.set_value(std::nullopt);
        return false;
    }
    cmd.result.set_value(discover_(sock, cmd.channel, cmd.timeout_ms));
    return false;
}

bool MessengerImpl::handle_command(ConnectChannelCmd &cmd, BrokerSocket &sock) {
    const std::string &name = cmd.channel;
    if (!connected.load() || !sock) {
        mlog<LogLevel::ERROR>("Messenger: connect_channel('{}') — not connected.", name);
        cmd.result.set_value(std::nullopt);
        return false;
    }
    auto info = discover_(sock, name, cmd.timeout_ms);
    if (!info) {
        cmd.result.set_value(std::nullopt);
        return false;
    }
    if (!cmd.expected_schema_hash.empty() && !info->schema_hash.empty() &&
        cmd.expected_schema_hash != info->schema_hash) {
        mlog<LogLevel::ERROR>("Messenger: connect_channel('{}') schema mismatch.", name);
        cmd.result.set_value(std::nullopt);
        return false;
    }

    // Best effort: only an explicit refusal stops the attachment.
    bool registered = false;
    try {
        const auto body = proto::make_consumer_reg_req(name, platform::get_pid(), cmd.consumer_uid,
                                                       cmd.consumer_name, cmd.expected_schema_id,
                                                       cmd.consumer_queue_type);
        const auto out = internal::exchange_reply(*sock, proto::kConsumerRegReq, body, kRegistrationWaitMs,
                                                  {proto::kConsumerRegAck, proto::kError},
                                                  stray_handler_(fmt::format("connect_channel('{}')", name)));
        if (out.status == ExchangeStatus::Reply) {
            try {
                const auto reply = proto::parse_body(out.frames.back());
                if (!proto::is_success(reply)) {
                    mlog<LogLevel::WARN>("Messenger: connect_channel('{}') CONSUMER_REG failed: {}", name,
                                         reply_message(reply, "?"));
                    cmd.result.set_value(std::nullopt);
                    return false;
                }
                registered = true;
            } catch (const std::exception &) {
                // unreadable body: warned below
            }
        }
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in connect_channel('{}'): {}", name, e.what());
        cmd.result.set_value(std::nullopt);
        return false;
    }
    if (!registered) {
        mlog<LogLevel::WARN>(
            "Messenger: connect_channel('{}') — consumer registration failed; the broker does not know this "
            "consumer.",
            name);
    }
    cmd.result.set_value(std::move(info));
    return false;
}

bool MessengerImpl::handle_command(RegisterConsumerCmd &cmd, BrokerSocket &sock) {
    const std::string &name = cmd.channel;
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: register_consumer('{}') skipped — not connected.", name);
        return false;
    }
    try {
        const auto out = internal::exchange_reply(
            *sock, proto::kConsumerRegReq, proto::make_consumer_reg_req(name, platform::get_pid()),
            kRegistrationWaitMs, {proto::kConsumerRegAck, proto::kError},
            stray_handler_(fmt::format("register_consumer('{}')", name)));
        switch (out.status) {
        case ExchangeStatus::SendFailed:
        case ExchangeStatus::Unserialisable:
            mlog<LogLevel::ERROR>("Messenger: register_consumer('{}') send failed.", name);
            return false;
        case ExchangeStatus::TimedOut:
            mlog<LogLevel::ERROR>("Messenger: register_consumer('{}') timed out.", name);
            return false;
        case ExchangeStatus::InvalidReply:
            mlog<LogLevel::ERROR>("Messenger: register_consumer('{}') invalid response.", name);
            return false;
        case ExchangeStatus::Reply:
            break;
        }
        const auto body = proto::parse_body(out.frames.back());
        if (!proto::is_success(body)) {
            mlog<LogLevel::ERROR>("Messenger: register_consumer('{}') failed: {}", name,
                                  reply_message(body, "unknown"));
        }
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in register_consumer('{}'): {}", name, e.what());
    } catch (const std::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: JSON error in register_consumer('{}'): {}", name, e.what());
    }
    return false;
}

bool MessengerImpl::handle_command(DeregisterConsumerCmd &cmd, BrokerSocket &sock) {
    const std::string &name = cmd.channel;
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: deregister_consumer('{}') skipped — not connected.", name);
        return false;
    }
    try {
        const auto out = internal::exchange_reply(
            *sock, proto::kConsumerDeregReq, proto::make_consumer_dereg_req(name, platform::get_pid()),
            kRegistrationWaitMs, {proto::kConsumerDeregAck, proto::kError},
            stray_handler_(fmt::format("deregister_consumer('{}')", name)));
        switch (out.status) {
        case ExchangeStatus::SendFailed:
        case ExchangeStatus::Unserialisable:
            mlog<LogLevel::ERROR>("Messenger: deregister_consumer('{}') send failed.", name);
            return false;
        case ExchangeStatus::TimedOut:
            mlog<LogLevel::ERROR>("Messenger: deregister_consumer('{}') timed out.", name);
            return false;
        case ExchangeStatus::InvalidReply:
            mlog<LogLevel::ERROR>("Messenger: deregister_consumer('{}') invalid response.", name);
            return false;
        case ExchangeStatus::Reply:
            break;
        }
        const auto body = proto::parse_body(out.frames.back());
        if (!proto::is_success(body)) {
            mlog<LogLevel::WARN>("Messenger: deregister_consumer('{}') failed: {}", name,
                                 reply_message(body, "unknown"));
        }
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in deregister_consumer('{}'): {}", name, e.what());
    } catch (const std::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: JSON error in deregister_consumer('{}'): {}", name, e.what());
    }
    return false;
}

} // namespace quorvane::hub
