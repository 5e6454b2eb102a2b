// Heartbeats of the channels this messenger created, on the worker.
//
// Heartbeats never wait for the socket: when it cannot take one (the broker
// is gone and the pipe is full) the heartbeat is dropped. One ERROR line marks
// the start of such an outage per channel and one INFO line its end, so a
// long outage does not flood the log; an immediate heartbeat that cannot go
// out logs one WARN line per outage in the same way.
#include <cstring>

#include "hub/broker_messages.hpp"
#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"

namespace quorvane::hub {

using internal::LogLevel;
using internal::mlog;
using internal::SendStatus;

// Each entry is tried on its own: a failure for one channel is logged and the loop goes on to the
// next, so one bad entry does not cost the others their heartbeat. An empty sock means there is no
// broker link, and the entries keep their outage state.
void MessengerImpl::send_heartbeats(BrokerSocket &sock) {
    if (!sock) {
        return;
    }
    for (auto &entry : heartbeat_registry) {
        if (entry.suppressed) {
            continue;
        }
        const auto body = protocol::make_heartbeat_req(entry.channel_name, entry.producer_pid);
        internal::SendOutcome out;
        try {
            out = internal::send_control(*sock, protocol::kHeartbeatReq, body);
        } catch (const zmq::error_t &e) {
            // ETERM means the context is shutting down, so it has to reach the worker loop, which
            // ends the worker on it. Logged here like other errors, it would come back for each
            // entry.
            if (e.num() == ETERM) {
                throw;
            }
            mlog<LogLevel::ERROR>("Messenger: heartbeat send failed for '{}': {}", entry.channel_name, e.what());
            continue;
        }
        switch (out.status) {
        case SendStatus::Sent:
            // A periodic heartbeat that gets out also ends an immediate outage, so the next
            // immediate failure is logged again. The reverse does not hold: an immediate success
            // leaves dropped alone, and the resumed line waits for a periodic one.
            entry.immediate_outage = false;
            if (entry.dropped > 0) {
                mlog<LogLevel::INFO>("Messenger: heartbeats resumed for '{}' after {} dropped.", entry.channel_name,
                                     entry.dropped);
                entry.dropped = 0;
            }
            mlog<LogLevel::DEBUG>("Messenger: heartbeat sent for '{}'", entry.channel_name);
            break;
        case SendStatus::NotSent:
        case SendStatus::Aborted:
            // The old value is tested, so just the first drop logs. Three misses in a row give one
            // ERROR line and dropped == 3; the next success reports 3 and sets it back to 0.
            if (entry.dropped++ == 0) {
                mlog<LogLevel::ERROR>("Messenger: heartbeat send failed for '{}': {}", entry.channel_name,
                                      zmq_strerror(EAGAIN));
            }
            break;
        // The body is at fault here, not the socket, so this does not count as an outage and is
        // logged each time.
        case SendStatus::Unserialisable:
            mlog<LogLevel::ERROR>("Messenger: heartbeat send failed for '{}': {}", entry.channel_name, out.error);
            break;
        }
    }
}

void MessengerImpl::send_immediate_heartbeat(BrokerSocket &sock, HeartbeatEntry &entry,
                                             const nlohmann::json &metrics) {
    if (!sock) {
        return;
    }
    const std::string &channel = entry.channel_name;
    const auto body = protocol::make_heartbeat_req(channel, entry.producer_pid, metrics);
    internal::SendOutcome out;
    try {
        out = internal::send_control(*sock, protocol::kHeartbeatReq, body);
    } catch (const zmq::error_t &e) {
        if (e.num() == ETERM) {
            throw;
        }
        mlog<LogLevel::WARN>("Messenger: immediate heartbeat failed for '{}': {}", channel, e.what());
        return;
    }
    switch (out.status) {
    case SendStatus::Sent:
        entry.immediate_outage = false;
        mlog<LogLevel::DEBUG>("Messenger: immediate heartbeat sent for '{}'", channel);
        break;
    case SendStatus::NotSent:
    case SendStatus::Aborted:
        // The flag plays the part that dropped plays for periodic heartbeats, but without a count,
        // so the end of this outage has no line of its own.
        if (!entry.immediate_outage) {
            entry.immediate_outage = true;
            mlog<LogLevel::WARN>("Messenger: immediate heartbeat failed for '{}': {}", channel,
                                 zmq_strerror(EAGAIN));
        }
        break;
    case SendStatus::Unserialisable:
        mlog<LogLevel::ERROR>("Messenger: immediate heartbeat failed for '{}': {}", channel, out.error);
        break;
    }
}

// Suppression holds back the periodic heartbeats alone; HeartbeatNowCmd does not look at the flag.
// A channel that is not in the registry is passed over without a log line, and the setting is not
// kept for a later registration.
bool MessengerImpl::handle_command(SuppressHeartbeatCmd &cmd, BrokerSocket &) {
    for (auto &entry : heartbeat_registry) {
        if (entry.channel_name == cmd.channel) {
            entry.suppressed = cmd.suppress;
            mlog<LogLevel::DEBUG>("Messenger: periodic heartbeat for '{}' {}.", cmd.channel,
                                  cmd.suppress ? "suppressed" : "restored");
            break;
        }
    }
    return false;
}

bool MessengerImpl::handle_command(HeartbeatNowCmd &cmd, BrokerSocket &sock) {
    // Without a link the request is dropped, not kept for the next connection.
    if (!connected.load() || !sock) {
        return false;
    }
    for (auto &entry : heartbeat_registry) {
        if (entry.channel_name == cmd.channel) {
            send_immediate_heartbeat(sock, entry, cmd.metrics);
            break;
        }
    }
    return false;
}

} // namespace quorvane::hub
