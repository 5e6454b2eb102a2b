// Worker handlers of channel registration (producer side) and consumer
// attachment: REG_REQ, DEREG_REQ, DISC_REQ, CONSUMER_REG_REQ and
// CONSUMER_DEREG_REQ.
//
// Each exchange is one request (messenger_requests.cpp): its reply is the
// acknowledgement or "ERROR" carrying the request's correlation id; a
// notification that arrives meanwhile is dispatched to its callbacks. The
// reply's "status" decides: exactly "success" is success, anything else a
// refusal carrying the body's "message". An exchange that brings no reply
// logs the line of its operation from one table.
//
// ZeroMQ errors other than ETERM are logged per operation; ETERM goes up to
// the worker loop, which ends the worker and answers the pending commands.
#include <cerrno>
#include <thread>

#include "hub/broker_messages.hpp"
#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "utils/platform.hpp"
#include "utils/wait_scale.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::hub {

using internal::LogLevel;
using internal::mlog;
namespace proto = protocol;

namespace {

// The broker's answer to a registration; QUORVANE_WAIT_SCALE stretches it
// on a machine too loaded for the default.
constexpr int kRegistrationWaitMs = 5000;
// Used by register_producer and by both consumer registration paths. create_channel takes the wait
// carried in its command instead, and a withdrawal gets its wait from withdrawal_wait_ms_.
int registration_wait_ms() { return platform::scaled_wait_ms(kRegistrationWaitMs); }
// Upper bound of one DISC_REQ try, so a long discovery becomes several requests and a lost one
// costs at most this much of the caller's timeout. The value is used as it stands, without the
// scaling that registration waits get.
constexpr int kDiscoveryTryMaxMs = 500;
constexpr auto kNotReadyPause = std::chrono::milliseconds(50);

// Called first in each zmq::error_t handler of these commands. Those handlers stand before the
// std::exception ones because zmq::error_t derives from std::exception; in the other order ETERM
// would be logged as a JSON error and never reach the worker loop. An exception thrown inside a
// handler is not offered to the sibling handlers, so it leaves the function.
void rethrow_if_terminated(const zmq::error_t &e) {
    if (e.num() == ETERM) {
        throw e;
    }
}

// The reply body's "message", or `fallback` when it is absent.
std::string reply_message(const nlohmann::json &body, std::string_view fallback) {
    return proto::get_string(body, "message", fallback);
}

// The exchanges of this file, indexing kExchangeTexts.
enum class ChannelOp { CreateChannel, RegisterProducer, UnregisterChannel, Discover, ConnectChannel, RegisterConsumer,
                       DeregisterConsumer };

// What an exchange that brought no reply logs. "{0}" is the channel, "{1}"
// the serialisation error; an empty text logs nothing.
struct ExchangeTexts {
    // Also names the exchange in the label given to request_ and in the messages that
    // consumer_exchange_ builds for both directions, so it has to match the wording of the table's
    // own texts.
    std::string_view operation;
    std::string_view send_failed;    // ERROR
    std::string_view unserialisable; // ERROR
    // Only ERROR and WARN are meaningful here: log_text writes anything other than ERROR as a
    // warning.
    LogLevel timeout_level;
    std::string_view timed_out;
    std::string_view invalid; // ERROR
};

// Rows stand in the order of the ChannelOp enumerators, because texts_of uses the enumerator's
// value as the index: ConnectChannel is 4 and takes the fifth row. A new enumerator needs its row
// at the same position. A text may leave out "{1}", since fmt ignores surplus arguments.
constexpr ExchangeTexts kExchangeTexts[] = {
    {"create_channel", "Messenger: create_channel('{0}') REG_REQ send failed.",
     "Messenger: JSON error in create_channel('{0}'): {1}", LogLevel::ERROR,
     "Messenger: create_channel('{0}') timed out waiting for REG_ACK.",
     "Messenger: create_channel('{0}') invalid REG_ACK format."},
    {"register_producer", "Messenger: register_producer('{0}') send failed.",
     "Messenger: JSON error in register_producer('{0}'): {1}", LogLevel::ERROR,
     "Messenger: register_producer('{0}') timed out.", "Messenger: register_producer('{0}') invalid response."},
    {"unregister_channel", "Messenger: unregister_channel('{0}') send failed.",
     "Messenger: unregister_channel('{0}') send failed.", LogLevel::WARN,
     "Messenger: unregister_channel('{0}') timed out (non-fatal).", ""},
    {"discover_producer", "Messenger: discover_producer('{0}') send failed.",
     "Messenger: JSON error in discover_producer('{0}'): {1}", LogLevel::ERROR, "",
     "Messenger: discover_producer('{0}') invalid response format."},
    {"connect_channel", "", "Messenger: JSON error in connect_channel('{0}'): {1}", LogLevel::WARN, "", ""},
    {"register_consumer", "Messenger: register_consumer('{0}') send failed.",
     "Messenger: register_consumer('{0}') send failed.", LogLevel::ERROR,
     "Messenger: register_consumer('{0}') timed out.", "Messenger: register_consumer('{0}') invalid response."},
    {"deregister_consumer", "Messenger: deregister_consumer('{0}') send failed.",
     "Messenger: deregister_consumer('{0}') send failed.", LogLevel::ERROR,
     "Messenger: deregister_consumer('{0}') timed out.", "Messenger: deregister_consumer('{0}') invalid response."},
};

const ExchangeTexts &texts_of(ChannelOp op) { return kExchangeTexts[static_cast<size_t>(op)]; }

// The level is a template argument of mlog, so a level known only at run time has to be turned
// into a branch.
void log_text(LogLevel level, std::string_view text, const std::string &channel, const std::string &error = {}) {
    if (text.empty()) {
        return;
    }
    // fmt::runtime is needed because the text comes from the table and is no compile-time constant
    // at this point. The finished line is then logged through "{}", so braces in a channel name
    // such as "a{b}" are printed and not read as another format string.
    const std::string line = fmt::format(fmt::runtime(text), channel, error);
    if (level == LogLevel::ERROR) {
        mlog<LogLevel::ERROR>("{}", line);
    } else {
        mlog<LogLevel::WARN>("{}", line);
    }
}

// Logs the line of an exchange that brought no reply; true when a reply was
// taken (its body still to be read).
bool reply_taken(ChannelOp op, const std::string &channel, const RequestOutcome &out) {
    // Every status but Reply ends in false. A caller may therefore use this for its logging alone,
    // as unregister_channel and connect_channel do once they have sorted out the statuses they
    // treat specially.
    const ExchangeTexts &t = texts_of(op);
    switch (out.status) {
    case RequestStatus::Reply:
        return true;
    case RequestStatus::NotSent:
        log_text(LogLevel::ERROR, t.send_failed, channel);
        break;
    case RequestStatus::Unserialisable:
        log_text(LogLevel::ERROR, t.unserialisable, channel, out.error);
        break;
    case RequestStatus::TimedOut:
        log_text(t.timeout_level, t.timed_out, channel);
        break;
    case RequestStatus::InvalidReply:
        log_text(LogLevel::ERROR, t.invalid, channel);
        break;
    // Worded here and not in the table, so that an abort is reported even for an operation whose
    // own texts are empty, such as connect_channel.
    case RequestStatus::Aborted:
        mlog<LogLevel::WARN>("Messenger: {}('{}') abandoned — the messenger is disconnecting.", t.operation,
                             channel);
        break;
    case RequestStatus::Yielded:
        mlog<LogLevel::DEBUG>("Messenger: {}('{}') sent; its reply is not awaited behind later commands.",
                              t.operation, channel);
        break;
    }
    return false;
}

// A withdrawal that went out and was interrupted by the messenger's stop:
// the stop awaits its reply (flush_withdrawals_), so it is not abandoned.
bool left_to_the_stop(ChannelOp op, const std::string &channel, const RequestOutcome &out, bool stopping) {
    // Three conditions have to hold together. An aborted request that never went out has no reply
    // to wait for, and an abort without a stop has nobody to collect it; both return false here
    // and the caller logs them as abandoned through reply_taken.
    if (out.status != RequestStatus::Aborted || !out.sent || !stopping) {
        return false;
    }
    mlog<LogLevel::DEBUG>("Messenger: {}('{}') sent; the stop awaits its reply.", texts_of(op).operation, channel);
    return true;
}

// Builds the label that travels with a request, for example "create_channel('cam')" for a channel
// named cam.
std::string operation_of(ChannelOp op, const std::string &channel) {
    return fmt::format("{}('{}')", texts_of(op).operation, channel);
}

} // namespace

// ---------------------------------------------------------------------------
// Producer side
// ---------------------------------------------------------------------------

bool MessengerImpl::handle_command(CreateChannelCmd &cmd, BrokerSocket &sock) {
    // The result is set once on each normal path: false when not connected, otherwise the value of
    // `ok` at the end. When ETERM is rethrown it stays unset, which leaves it to the worker loop
    // to answer.
    const std::string &name = cmd.registration.channel_name;
    if (!connected.load() || !sock) {
        mlog<LogLevel::ERROR>("Messenger: create_channel('{}') — not connected.", name);
        cmd.result.set_value(false);
        return false;
    }
    bool ok = false;
    try {
        const uint64_t pid = cmd.registration.producer_pid;
        const auto out = request_(sock, {proto::kRegReq, proto::kRegAck, proto::make_reg_req(cmd.registration),
                                         operation_of(ChannelOp::CreateChannel, name), cmd.timeout_ms, name,
                                         pid});
        if (reply_taken(ChannelOp::CreateChannel, name, out)) {
            // The body is the last frame of the reply. It is read only after reply_taken has
            // returned true, since other outcomes bring no reply to parse.
            const auto body = proto::parse_body(out.frames.back());
            if (!proto::is_success(body)) {
                mlog<LogLevel::ERROR>("Messenger: create_channel('{}') REG_ACK failed: {}", name,
                                      reply_message(body, "unknown"));
            } else {
                // Entered only after the broker's success, so a refused channel gets no
                // heartbeats. The entry has to be in the registry before the first heartbeat goes
                // out, because send_immediate_heartbeat is handed the stored element itself
                // through back().
                heartbeat_registry.push_back(HeartbeatEntry{name, pid, false, 0});
                record_registration_(producer_registrations, name);
                send_immediate_heartbeat(sock, heartbeat_registry.back(), nullptr);
                mlog<LogLevel::INFO>("Messenger: create_channel('{}') succeeded; heartbeat registered.", name);
                ok = true;
            }
        } else if (out.status == RequestStatus::TimedOut) {
            // Monitor events are processed before link_up is read, so that the decision rests on
            // the current state of the link. With the link up, the broker was reachable and merely
            // did not answer in time; the hint about a missing hub or a wrong key would then
            // mislead.
            process_monitor_events();
            if (!link_up) log_no_broker_answer_();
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

// No handshake ever completed: nothing listens there, or the two ends do not
// agree on CurveZMQ. Either way the user has to look at the hub.
void MessengerImpl::log_no_broker_answer_() {
    // The configuration decides which key problem is worth suggesting: with a broker key set it
    // may be the wrong one, without a key the hub may demand one.
    if (broker_curve) {
        mlog<LogLevel::ERROR>("Messenger: no broker answered at {}: the hub may be down, or its public key "
                              "(hub.pubkey) does not match the one configured.",
                              broker_endpoint);
    } else {
        mlog<LogLevel::ERROR>("Messenger: no broker answered at {}: the hub may be down, or it expects CurveZMQ "
                              "and its public key (hub.pubkey) is missing.",
                              broker_endpoint);
    }
}

// The command carries no result, so the log is the only place where the outcome shows. A missing
// connection is a warning here, whereas create_channel logs an error and answers its caller with
// false.
bool MessengerImpl::handle_command(RegisterProducerCmd &cmd, BrokerSocket &sock) {
    const std::string &name = cmd.channel;
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: register_producer('{}') skipped — not connected.", name);
        return false;
    }
    try {
        const uint64_t pid = cmd.info.producer_pid;
        // Sends the same REG_REQ as create_channel, but built from the channel name and the
        // producer info, and with the fixed registration wait because this command's caller is not
        // waiting on a result.
        const auto out = request_(sock, {proto::kRegReq, proto::kRegAck, proto::make_reg_req(name, cmd.info),
                                         operation_of(ChannelOp::RegisterProducer, name), registration_wait_ms(),
                                         name, pid});
        if (!reply_taken(ChannelOp::RegisterProducer, name, out)) {
            return false;
        }
        const auto body = proto::parse_body(out.frames.back());
        if (!proto::is_success(body)) {
            mlog<LogLevel::ERROR>("Messenger: register_producer('{}') failed: {}", name,
                                  reply_message(body, "unknown"));
            return false;
        }
        // Heartbeats keep the channel alive at the broker, as for create_channel.
        heartbeat_registry.push_back(HeartbeatEntry{name, pid, false, 0});
        producer_registrations[name] = link_generation;
        send_immediate_heartbeat(sock, heartbeat_registry.back(), nullptr);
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
    // Comes before the connection check and the exchange, so the heartbeats stop whatever happens
    // afterwards. If the entry stayed after a skipped or failed withdrawal, later heartbeats would
    // go on keeping alive a channel its producer has given up. Every entry of that name is
    // removed.
    std::erase_if(heartbeat_registry, [&](const HeartbeatEntry &e) { return e.channel_name == name; });
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: unregister_channel('{}') skipped — not connected.", name);
        return false;
    }
    // When the withdrawal is moot no DEREG_REQ is sent; the heartbeat entry is already gone by
    // then.
    if (withdrawal_moot_(producer_registrations, "unregister_channel", name)) return false;
    try {
        bool yields = false;
        // Fills `yields` through its reference parameter as well as returning the wait, so it has
        // to run before the flag is copied into the request.
        const int32_t wait_ms = withdrawal_wait_ms_(yields);
        BrokerRequest req{proto::kDeregReq, proto::kDeregAck, proto::make_dereg_req(name, platform::get_pid()),
                          operation_of(ChannelOp::UnregisterChannel, name), wait_ms, name};
        req.yields = yields;
        const auto out = request_(sock, std::move(req));
        if (out.status == RequestStatus::Reply) {
            try {
                const auto body = proto::parse_body(out.frames.back());
                // A refusal is only a warning and does not return: the channel is given up on this
                // side in any case, and the closing "sent" line is logged for it too.
                if (!proto::is_success(body)) {
                    mlog<LogLevel::WARN>("Messenger: unregister_channel('{}') broker response: {}", name,
                                         reply_message(body, "?"));
                }
            } catch (const std::exception &) {
                // An unreadable answer still ends the unregistration.
            }
        } else if (left_to_the_stop(ChannelOp::UnregisterChannel, name, out, stopping.load())) {
            // Returns without the "sent" line, as left_to_the_stop has already logged that the
            // reply is still to come.
            return false;
        } else if (out.status != RequestStatus::InvalidReply && out.status != RequestStatus::Yielded) {
            // Called for its log line only. What arrives here is a request not sent, not
            // serialisable, timed out, or aborted without being left to the stop. An invalid reply
            // and a yielded request skip this branch and count as sent, which is why the table has
            // no invalid-reply text for this operation.
            reply_taken(ChannelOp::UnregisterChannel, name, out);
            return false;
        }
        mlog<LogLevel::INFO>("Messenger: unregister_channel('{}') sent.", name);
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in unregister_channel('{}'): {}", name, e.what());
    }
    return false;
}

bool MessengerImpl::handle_command(AwaitWithdrawalsCmd &cmd, BrokerSocket &sock) {
    // Starts as true so that without a connection the caller is answered at once: no reply could
    // arrive to wait for.
    bool answered = true;
    if (connected.load() && sock) {
        // A negative timeout is raised to 0, which puts the deadline at the present moment.
        // steady_clock keeps the wait independent of changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(cmd.timeout_ms, 0));
        answered = await_withdrawal_replies_(sock, deadline, [this] { return abort_requested(); });
    }
    if (!answered) {
        mlog<LogLevel::WARN>("Messenger: await_withdrawals() — a withdrawal is still unanswered; the broker may keep "
                             "its registration until its own time-out.");
    }
    cmd.result.set_value(answered);
    return false;
}

// ---------------------------------------------------------------------------
// Consumer side
// ---------------------------------------------------------------------------

std::optional<nlohmann::json> MessengerImpl::send_disc_req(BrokerSocket &sock, const std::string &channel,
                                                           int wait_ms, bool &give_up) {
    // One try with three outcomes for discover_: a parsed body; no body with give_up false, which
    // means try again; no body with give_up true, which means stop, the reason being logged
    // already. On success give_up is not written, so the caller has to pass it in as false.
    const auto out = request_(sock, {proto::kDiscReq, proto::kDiscAck, proto::make_disc_req(channel),
                                     operation_of(ChannelOp::Discover, channel), wait_ms, channel, 0});
    if (!reply_taken(ChannelOp::Discover, channel, out)) {
        // Only a try that timed out is worth another.
        give_up = out.status != RequestStatus::TimedOut;
        return std::nullopt;
    }
    try {
        // Accepts any JSON value within the parser's bounds; that it is an object is checked by
        // discover_. Malformed text ends the discovery, since give_up is set along with the empty
        // result.
        return utils::parse_json_bounded(out.frames.back());
    } catch (const nlohmann::json::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') JSON parse error: {}", channel, e.what());
        give_up = true;
        return std::nullopt;
    }
}

//   deadline = now + timeout
//   loop: disconnect or stop queued -> "abandoned"
//         deadline reached -> "timed out"
//         one DISC_REQ try (wait min(left, 500 ms)); timed out -> loop;
//         any other failure -> logged, stop
//         "success"            -> ConsumerInfo (required keys checked)
//         "CHANNEL_NOT_READY"  -> INFO, pause 50 ms, loop
//         anything else        -> "failed: <message>"
std::optional<ConsumerInfo> MessengerImpl::discover_(BrokerSocket &sock, const std::string &channel,
                                                     int32_t timeout_ms) {
    using namespace std::chrono;
    // One deadline covers all tries and pauses. With a timeout of 0 or less it is already reached
    // on the first pass, so the discovery times out without sending a request.
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    try {
        for (;;) {
            // A broker that keeps answering "not ready" never lets a try's
            // wait see the stop: look between the tries too.
            if (abort_requested()) {
                mlog<LogLevel::WARN>("Messenger: discover_producer('{}') abandoned — the messenger is disconnecting.",
                                     channel);
                return std::nullopt;
            }
            const auto now = steady_clock::now();
            if (now >= deadline) {
                mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') timed out ({}ms).", channel, timeout_ms);
                return std::nullopt;
            }
            const auto left = duration_cast<milliseconds>(deadline - now).count();
            // With a timeout of 1200 ms and a silent broker the tries wait about 500, 500 and 200
            // ms, and the next pass finds the deadline reached. The cap also keeps the narrowing
            // to int within range.
            const int try_wait = static_cast<int>(std::min<int64_t>(left, kDiscoveryTryMaxMs));
            bool give_up = false;
            const auto body = send_disc_req(sock, channel, try_wait, give_up);
            // Tested before the missing body, because both failures return no body and only this
            // flag tells a final one from a timeout.
            if (give_up) {
                return std::nullopt;
            }
            if (!body) {
                // No pause is needed here: the try has already spent its wait, so the loop cannot
                // spin.
                continue;
            }
            // Has to precede the lookups by key, since the body may be valid JSON without being an
            // object. An exception from here goes to the handlers below and ends the discovery
            // without another try.
            proto::require_object(*body);
            const std::string status = proto::get_string(*body, "status");
            const std::string error_code = proto::get_string(*body, "error_code");
            if (status == "success") {
                // An incomplete success is final and is not retried. The check comes before
                // read_consumer_info so that the reader meets only bodies with the required keys.
                if (!proto::disc_ack_complete(*body)) {
                    mlog<LogLevel::ERROR>("Messenger: discover_producer('{}') missing fields.", channel);
                    return std::nullopt;
                }
                return proto::read_consumer_info(*body);
            }
            // The one refusal worth repeating. The pause does not look at the deadline: with a
            // timeout of 120 ms and instant answers, tries start at about 0, 50 and 100 ms, and
            // the timeout is noticed at about 150 ms.
            if (error_code == proto::kErrChannelNotReady) {
                mlog<LogLevel::INFO>("Messenger: discover_producer('{}') CHANNEL_NOT_READY — retrying.", channel);
                std::this_thread::sleep_for(kNotReadyPause); // the whole pause, also after a signal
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

// The caller gets an empty optional for any failure, be it a timeout, a refusal or a disconnect;
// only the log tells them apart.
bool MessengerImpl::handle_command(DiscoverChannelCmd &cmd, BrokerSocket &sock) {
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: discover_producer('{}') — not connected.", cmd.channel);
        cmd.result.set_value(std::nullopt);
        return false;
    }
    cmd.result.set_value(discover_(sock, cmd.channel, cmd.timeout_ms));
    return false;
}

// Runs in three steps: discover the producer, compare schema hashes, register as a consumer. The
// command's timeout bounds the first step only. Registration has its own wait, so with a timeout
// of 1000 ms and an unscaled registration wait the caller may be held for about 6 seconds.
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
    // The hashes are compared only when both sides state one; an empty hash on either side accepts
    // the channel. The check precedes registration, so a consumer that cannot read the channel is
    // never announced to the broker.
    if (!cmd.expected_schema_hash.empty() && !info->schema_hash.empty() &&
        cmd.expected_schema_hash != info->schema_hash) {
        mlog<LogLevel::ERROR>("Messenger: connect_channel('{}') schema mismatch.", name);
        cmd.result.set_value(std::nullopt);
        return false;
    }

    // Best effort: only an explicit refusal, a body that cannot be sent or a
    // disconnect stops the attachment.
    bool registered = false;
    try {
        const auto body = proto::make_consumer_reg_req(name, platform::get_pid(), cmd.consumer_uid,
                                                       cmd.consumer_name, cmd.expected_schema_id,
                                                       cmd.consumer_queue_type);
        const auto out = request_(sock, {proto::kConsumerRegReq, proto::kConsumerRegAck, body,
                                         operation_of(ChannelOp::ConnectChannel, name), registration_wait_ms(),
                                         name, platform::get_pid()});
        // These two end the attachment and have their log line written by reply_taken. A request
        // not sent, timed out or answered invalidly falls through to the general warning further
        // down, so the table leaves those texts empty for connect_channel.
        if (out.status == RequestStatus::Unserialisable || out.status == RequestStatus::Aborted) {
            reply_taken(ChannelOp::ConnectChannel, name, out);
            cmd.result.set_value(std::nullopt);
            return false;
        }
        if (out.status == RequestStatus::Reply) {
            try {
                const auto reply = proto::parse_body(out.frames.back());
                // An explicit refusal withholds the producer's details from the caller even though
                // discovery succeeded. An unreadable body, by contrast, leaves `registered` false
                // and the attachment goes on.
                if (!proto::is_success(reply)) {
                    mlog<LogLevel::WARN>("Messenger: connect_channel('{}') CONSUMER_REG failed: {}", name,
                                         reply_message(reply, "?"));
                    cmd.result.set_value(std::nullopt);
                    return false;
                }
                registered = true;
                record_registration_(consumer_registrations, name);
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
    // The caller still receives the discovered details in this case. The warning is the only sign
    // that the broker has no confirmed registration for this consumer.
    if (!registered) {
        mlog<LogLevel::WARN>(
            "Messenger: connect_channel('{}') — consumer registration failed; the broker does not know this "
            "consumer.",
            name);
    }
    cmd.result.set_value(std::move(info));
    return false;
}

// The consumer registration commands queued without a result: both log
// their outcome only.
void MessengerImpl::consumer_exchange_(BrokerSocket &sock, bool registering, const std::string &name) {
    // Both directions share one path, and `op` selects the table row. The direction also decides
    // the request built, the wait, and what happens to the entry in consumer_registrations.
    const ChannelOp op = registering ? ChannelOp::RegisterConsumer : ChannelOp::DeregisterConsumer;
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: {}('{}') skipped — not connected.", texts_of(op).operation, name);
        return;
    }
    if (!registering && withdrawal_moot_(consumer_registrations, texts_of(op).operation, name)) return;
    // Kept while the withdrawal is under way: a closing notice that comes
    // meanwhile (its producer withdrew the channel first) marks it dropped.
    if (!registering) consumer_registrations[name] = link_generation;
    // Removes the entry kept for the withdrawal and tells whether it had been marked dropped in
    // the meantime. The mark is read before the erase, which invalidates the iterator. An entry
    // that has already vanished counts as not dropped.
    const auto dropped_meanwhile = [&] {
        const auto it = consumer_registrations.find(name);
        if (it == consumer_registrations.end()) return false;
        const bool dropped = it->second == kDroppedByBroker;
        consumer_registrations.erase(it);
        return dropped;
    };
    try {
        const uint64_t pid = platform::get_pid();
        bool yields = false;
        // A registration awaits its answer for the full registration wait and leaves `yields`
        // false; only a withdrawal may yield to later commands.
        const int32_t wait_ms = registering ? registration_wait_ms() : withdrawal_wait_ms_(yields);
        BrokerRequest req{registering ? proto::kConsumerRegReq : proto::kConsumerDeregReq,
                          registering ? proto::kConsumerRegAck : proto::kConsumerDeregAck,
                          registering ? proto::make_consumer_reg_req(name, pid)
                                      : proto::make_consumer_dereg_req(name, pid),
                          operation_of(op, name), wait_ms, name, pid};
        req.yields = yields;
        const auto out = request_(sock, std::move(req));
        // Evaluated before the outcome is examined, so that the entry is also removed when the
        // withdrawal timed out, yielded or was left to the stop. For a registration the short
        // circuit leaves the map untouched. The value matters only if the broker then refuses the
        // withdrawal.
        const bool moot = !registering && dropped_meanwhile();
        if (!registering && left_to_the_stop(op, name, out, stopping.load())) {
            return;
        }
        if (!reply_taken(op, name, out)) {
            return;
        }
        const auto body = proto::parse_body(out.frames.back());
        if (proto::is_success(body)) {
            // Only a registration has something to record on success; for a withdrawal the entry
            // has been erased above.
            if (registering) record_registration_(consumer_registrations, name);
            return;
        }
        if (registering) {
            mlog<LogLevel::ERROR>("Messenger: register_consumer('{}') failed: {}", name,
                                  reply_message(body, "unknown"));
        } else if (moot) {
            // The broker refused because the registration was already gone, which is the state the
            // withdrawal was after, so this is information and not a warning.
            mlog<LogLevel::INFO>("Messenger: deregister_consumer('{}') moot — the broker dropped the registration "
                                 "while it was sent.",
                                 name);
        } else {
            mlog<LogLevel::WARN>("Messenger: deregister_consumer('{}') failed: {}", name,
                                 reply_message(body, "unknown"));
        }
    } catch (const zmq::error_t &e) {
        rethrow_if_terminated(e);
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in {}('{}'): {}", texts_of(op).operation, name, e.what());
    } catch (const std::exception &e) {
        mlog<LogLevel::ERROR>("Messenger: JSON error in {}('{}'): {}", texts_of(op).operation, name, e.what());
    }
}

bool MessengerImpl::handle_command(RegisterConsumerCmd &cmd, BrokerSocket &sock) {
    consumer_exchange_(sock, /*registering=*/true, cmd.channel);
    return false;
}

bool MessengerImpl::handle_command(DeregisterConsumerCmd &cmd, BrokerSocket &sock) {
    consumer_exchange_(sock, /*registering=*/false, cmd.channel);
    return false;
}

} // namespace quorvane::hub
