// Broker queries (a request, then the typed reply) and reports (sent, never
// answered), in the calling thread and on the worker.
//
// A query takes as its reply its own acknowledgement (counted: stale ones of
// earlier queries that timed out are discarded first) or an "ERROR" carrying
// its correlation id; a notification that arrives meanwhile is dispatched to
// its callbacks, and anything else (a late reply of an earlier request) is
// settled or dropped with a WARN line (messenger_requests.cpp). Reports never
// wait for the socket: when it cannot take one (the broker is gone and the
// pipe is full) the report is dropped.
#include <cerrno>

#include "hub/broker_messages.hpp"
#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

using internal::LogLevel;
using internal::mlog;
using internal::SendStatus;
namespace proto = protocol;

namespace {

// Logs and swallows what a query handler may raise besides ETERM, which
// ends the worker.
template <typename Fn>
void guard_query(const std::string &operation, Fn &&fn) {
    // zmq::error_t derives from std::exception, so its handler has to come first or ETERM would be
    // swallowed as a JSON error. After any other exception control returns normally, and the
    // calling handler goes on to deliver whatever its result held by then.
    try {
        fn();
    } catch (const zmq::error_t &e) {
        if (e.num() == ETERM) {
            throw;
        }
        mlog<LogLevel::ERROR>("Messenger: ZMQ error in {}: {}", operation, e.what());
    } catch (const std::exception &e) { // ProtocolError and nlohmann errors
        mlog<LogLevel::ERROR>("Messenger: JSON error in {}: {}", operation, e.what());
    }
}

// Builds the label used in log lines: "query_shm_blocks" and "cam0" give query_shm_blocks('cam0').
std::string quoted_op(std::string_view name, const std::string &arg) { return fmt::format("{}('{}')", name, arg); }

// The reports of this file, indexing kReportTexts.
enum class ReportOp { ChannelNotify, ChannelBroadcast, MetricsReport, ChecksumError };

// What a report logs. "{0}" is the target channel, "{1}" the serialisation
// error, the report's detail or the ZeroMQ error; an empty text logs nothing.
struct ReportTexts {
    std::string_view skipped;        // WARN, not connected
    std::string_view unserialisable; // ERROR
    std::string_view not_sent;       // ERROR, the socket took nothing
    std::string_view sent;           // DEBUG
    // Applies to zmq_error alone; the other texts have the fixed levels noted beside them.
    // log_report knows ERROR and WARN and logs any other level as DEBUG.
    LogLevel zmq_level;
    std::string_view zmq_error;
};

// Rows stand in the order of ReportOp, whose value is the index. A new enumerator needs its row at
// the same position, or a report would log another one's texts.
constexpr ReportTexts kReportTexts[] = {
    {"Messenger: channel_notify('{0}') skipped — not connected.",
     "Messenger: CHANNEL_NOTIFY_REQ failed for '{0}': {1}", "",
     "Messenger: CHANNEL_NOTIFY_REQ sent to '{0}' event='{1}'", LogLevel::WARN,
     "Messenger: CHANNEL_NOTIFY_REQ failed for '{0}': {1}"},
    {"Messenger: channel_broadcast('{0}') skipped — not connected.",
     "Messenger: CHANNEL_BROADCAST_REQ failed for '{0}': {1}", "",
     "Messenger: CHANNEL_BROADCAST_REQ sent to '{0}' msg='{1}'", LogLevel::WARN,
     "Messenger: CHANNEL_BROADCAST_REQ failed for '{0}': {1}"},
    {"", "Messenger: METRICS_REPORT_REQ failed for '{0}': {1}", "", "Messenger: METRICS_REPORT_REQ sent for '{0}'",
     LogLevel::WARN, "Messenger: METRICS_REPORT_REQ failed for '{0}': {1}"},
    {"Messenger: report_checksum_error('{0}') skipped — not connected.",
     "Messenger: report_checksum_error('{0}') send failed.", "Messenger: report_checksum_error('{0}') send failed.",
     "", LogLevel::ERROR, "Messenger: ZMQ error in report_checksum_error('{0}'): {1}"},
};

// Logs `text` at `level` with the peer's strings escaped, as mlog does.
void log_report(LogLevel level, std::string_view text, const std::string &channel, std::string_view arg) {
    if (text.empty()) {
        return;
    }
    auto &log = utils::Logger::instance();
    // The text comes from a table at run time, so the compile-time format check cannot apply.
    // Arguments are addressed by position, so a text that uses only {0} ignores the second one.
    const auto fmt_text = fmt::runtime(fmt::string_view(text.data(), text.size()));
    const auto safe_channel = format_tools::log_safe(channel);
    const auto safe_arg = format_tools::log_safe(arg);
    // log_fmt takes the level as a template argument, so a level known only at run time has to be
    // mapped to separate calls.
    switch (level) {
    case LogLevel::ERROR:
        log.log_fmt<LogLevel::ERROR>(fmt_text, safe_channel, safe_arg);
        break;
    case LogLevel::WARN:
        log.log_fmt<LogLevel::WARN>(fmt_text, safe_channel, safe_arg);
        break;
    default:
        log.log_fmt<LogLevel::DEBUG>(fmt_text, safe_channel, safe_arg);
        break;
    }
}

// One report: skipped when not connected, else sent without waiting; the
// outcome logged from kReportTexts. ETERM goes up to the worker loop.
template <typename MakeBody>
void send_report(ReportOp op, bool connected, BrokerSocket &sock, std::string_view type,
                 const std::string &channel, std::string_view detail, MakeBody &&make_body) {
    const ReportTexts &t = kReportTexts[static_cast<size_t>(op)];
    // Metrics reports have an empty `skipped` text, so they are passed over without a line while
    // the link is down.
    if (!connected || !sock) {
        log_report(LogLevel::WARN, t.skipped, channel, {});
        return;
    }
    try {
        // make_body() runs only past the connection test, so a skipped report never builds its
        // body and its command keeps its data. The body is made inside the try block, but only
        // ZeroMQ errors are handled below; others go up to the caller.
        const auto out = internal::send_control(*sock, type, make_body());
        switch (out.status) {
        case SendStatus::Sent:
            log_report(LogLevel::DEBUG, t.sent, channel, detail);
            break;
        case SendStatus::Unserialisable:
            log_report(LogLevel::ERROR, t.unserialisable, channel, out.error);
            break;
        default:
            // The socket could not take it: the report is dropped. Reports
            // without a not-sent text log their sent line all the same.
            if (t.not_sent.empty()) {
                log_report(LogLevel::DEBUG, t.sent, channel, detail);
            } else {
                log_report(LogLevel::ERROR, t.not_sent, channel, {});
            }
            break;
        }
    } catch (const zmq::error_t &e) {
        // ETERM means the ZeroMQ context is being terminated, so no later send could succeed; it
        // must reach the worker loop instead of being logged as one failed report.
        if (e.num() == ETERM) {
            throw;
        }
        log_report(t.zmq_level, t.zmq_error, channel, e.what());
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Worker: the typed reply rule
// ---------------------------------------------------------------------------

std::optional<std::vector<std::string>> MessengerImpl::query_(BrokerSocket &sock, BrokerRequest req,
                                                              bool poll_timeout_line) {
    // Checked again on the worker although the public methods test `connected` too: the link may
    // have been given up while the command waited in the queue.
    if (!connected.load() || !sock) {
        mlog<LogLevel::WARN>("Messenger: {} — not connected.", req.operation);
        return std::nullopt;
    }
    req.query = true;
    // Copied because `req` is moved away on the next line while the messages below still need the
    // name.
    const std::string operation = req.operation;
    auto out = request_(sock, std::move(req));
    switch (out.status) {
    case RequestStatus::Reply:
        break;
    case RequestStatus::Unserialisable:
        mlog<LogLevel::ERROR>("Messenger: JSON error in {}: {}", operation, out.error);
        return std::nullopt;
    case RequestStatus::NotSent:
        mlog<LogLevel::ERROR>("Messenger: {} send failed.", operation);
        return std::nullopt;
    case RequestStatus::Aborted:
    case RequestStatus::Yielded: // queries never yield
        mlog<LogLevel::WARN>("Messenger: {} abandoned — the messenger is disconnecting.", operation);
        return std::nullopt;
    case RequestStatus::TimedOut:
    case RequestStatus::InvalidReply:
        // The separate "poll timeout" line needs both the caller's wish and out.polled; otherwise
        // an expired wait and an invalid reply share the "timed out" line.
        if (poll_timeout_line && out.polled) {
            mlog<LogLevel::WARN>("Messenger: {} poll timeout.", operation);
        } else {
            mlog<LogLevel::WARN>("Messenger: {} timed out.", operation);
        }
        return std::nullopt;
    }
    // An ERROR reply is turned into nullopt here, so the handlers only ever see the
    // acknowledgement they asked for. parse_body may throw on bad JSON; the guard_query around
    // each caller logs that.
    if (out.frames[1] == proto::kError) {
        const auto body = proto::parse_body(out.frames.back());
        mlog<LogLevel::WARN>("Messenger: {} failed: {}", operation, proto::get_string(body, "message", "unknown"));
        return std::nullopt;
    }
    // A member of a local is not moved implicitly on return; without std::move all frames would be
    // copied.
    return std::move(out.frames);
}

// ---------------------------------------------------------------------------
// Worker: queries
// ---------------------------------------------------------------------------

bool MessengerImpl::handle_command(QuerySchemaCmd &cmd, BrokerSocket &sock) {
    // The pattern of the query handlers: start from the "nothing" value, fill it inside
    // guard_query, and set cmd.result after it. Thus an early return or a logged exception still
    // completes the result, here with nullopt. ETERM is the exception that passes through.
    std::optional<ChannelSchemaInfo> result;
    const std::string op = quoted_op("query_channel_schema", cmd.channel);
    guard_query(op, [&] {
        // The braces fill the request in order: type to send, acknowledgement to wait for, body,
        // label for the log, time-out in milliseconds.
        const auto frames =
            query_(sock, {proto::kSchemaReq, proto::kSchemaAck, proto::make_schema_req(cmd.channel), op, cmd.timeout_ms});
        if (!frames) {
            return;
        }
        const auto body = proto::parse_body(frames->back());
        // The right acknowledgement type does not yet mean success; the body says so separately
        // and may carry an error message instead.
        if (!proto::is_success(body)) {
            mlog<LogLevel::WARN>("Messenger: query_channel_schema('{}') failed: {}", cmd.channel,
                                 proto::get_string(body, "message", "unknown"));
            return;
        }
        result = proto::read_channel_schema_info(body);
    });
    cmd.result.set_value(std::move(result));
    return false;
}

bool MessengerImpl::handle_command(QueryShmBlocksCmd &cmd, BrokerSocket &sock) {
    // Stays empty when the query fails, so an empty string is the caller's only sign of failure.
    std::string result;
    const std::string op = quoted_op("query_shm_blocks", cmd.channel);
    guard_query(op, [&] {
        const auto frames = query_(sock, {proto::kShmBlockQueryReq, proto::kShmBlockQueryAck,
                                          proto::make_shm_block_query_req(cmd.channel), op, cmd.timeout_ms});
        if (frames) {
            // No is_success test is made either: an acknowledgement that reports a failure reaches
            // the caller as ordinary text.
            result = frames->back(); // the text as received, not parsed
        }
    });
    cmd.result.set_value(std::move(result));
    return false;
}

bool MessengerImpl::handle_command(ChannelListCmd &cmd, BrokerSocket &sock) {
    std::vector<nlohmann::json> result;
    const std::string op = "list_channels()";
    guard_query(op, [&] {
        // Repeats the test query_ makes, so that "sending" is not logged for a request query_ is
        // about to refuse.
        if (connected.load() && sock) {
            mlog<LogLevel::TRACE>("Messenger: list_channels sending CHANNEL_LIST_REQ timeout={}ms", cmd.timeout_ms);
        }
        const auto trace = [](const std::vector<std::string> &frames) {
            mlog<LogLevel::TRACE>("Messenger: list_channels recv frame[1]='{}' ({} frames)", frames[1],
                                  frames.size());
        };
        BrokerRequest req{proto::kChannelListReq, proto::kChannelListAck, proto::make_channel_list_req(), op,
                          cmd.timeout_ms};
        // Hooks the trace into the receiving side, so it shows the type and frame count of
        // messages seen there. The trace reads frames[1] and so needs at least two frames.
        req.seen = trace;
        const auto frames = query_(sock, std::move(req), /*poll_timeout_line=*/true);
        if (!frames) {
            return;
        }
        const auto body = proto::parse_body(frames->back());
        if (!proto::is_success(body)) {
            mlog<LogLevel::WARN>("Messenger: list_channels() failed: {}",
                                 proto::get_string(body, "message", "unknown"));
            return;
        }
        // A successful reply whose "channels" is missing or no array yields an empty list, the
        // same as a hub without channels.
        if (const auto it = body.find("channels"); it != body.end() && it->is_array()) {
            result.assign(it->begin(), it->end());
        }
    });
    cmd.result.set_value(std::move(result));
    return false;
}

bool MessengerImpl::handle_command(RolePresenceReqCmd &cmd, BrokerSocket &sock) {
    // False stands both for "not present" and for a query that failed; only the log tells them
    // apart.
    bool present = false;
    const std::string op = quoted_op("query_role_presence", cmd.uid);
    guard_query(op, [&] {
        const auto frames = query_(
            sock, {proto::kRolePresenceReq, proto::kRolePresenceAck, proto::make_role_presence_req(cmd.uid), op,
                   cmd.timeout_ms});
        if (frames) {
            present = proto::get_bool(proto::parse_body(frames->back()), "present", false);
        }
    });
    cmd.result.set_value(present);
    return false;
}

bool MessengerImpl::handle_command(RoleInfoReqCmd &cmd, BrokerSocket &sock) {
    std::optional<RoleInfoResult> result;
    const std::string op = quoted_op("query_role_info", cmd.uid);
    guard_query(op, [&] {
        const auto frames = query_(
            sock, {proto::kRoleInfoReq, proto::kRoleInfoAck, proto::make_role_info_req(cmd.uid), op, cmd.timeout_ms});
        if (!frames) {
            return;
        }
        const auto body = proto::parse_body(frames->back());
        // A reply without "found" counts as not found. This is a normal answer, hence DEBUG, while
        // failures were already logged at WARN or ERROR in query_; the caller gets nullopt for
        // both.
        if (!proto::get_bool(body, "found", false)) {
            mlog<LogLevel::DEBUG>("Messenger: query_role_info('{}') — not found.", cmd.uid);
            return;
        }
        result = proto::read_role_info(body);
    });
    cmd.result.set_value(std::move(result));
    return false;
}

// ---------------------------------------------------------------------------
// Worker: reports
// ---------------------------------------------------------------------------

bool MessengerImpl::handle_command(ChannelNotifyCmd &cmd, BrokerSocket &sock) {
    // The event goes along as the detail for the "sent" line. Capturing by reference is fine
    // because send_report calls the lambda before it returns, while `cmd` is still alive.
    send_report(ReportOp::ChannelNotify, connected.load(), sock, proto::kChannelNotifyReq, cmd.target_channel,
                cmd.event, [&] {
                    return proto::make_channel_notify_req(cmd.target_channel, cmd.sender_uid, cmd.event, cmd.data);
                });
    return false;
}

bool MessengerImpl::handle_command(ChannelBroadcastCmd &cmd, BrokerSocket &sock) {
    send_report(ReportOp::ChannelBroadcast, connected.load(), sock, proto::kChannelBroadcastReq, cmd.target_channel,
                cmd.message, [&] {
                    return proto::make_channel_broadcast_req(cmd.target_channel, cmd.sender_uid, cmd.message,
                                                             cmd.data);
                });
    return false;
}

bool MessengerImpl::handle_command(MetricsReportCmd &cmd, BrokerSocket &sock) {
    // The detail is empty because the metrics texts name only the channel on sending. The metrics
    // are moved into the body, so this command can be sent once only; if the report is skipped,
    // the lambda never runs.
    send_report(ReportOp::MetricsReport, connected.load(), sock, proto::kMetricsReportReq, cmd.channel, {},
                [&] { return proto::make_metrics_report_req(cmd.channel, cmd.uid, std::move(cmd.metrics)); });
    return false;
}

bool MessengerImpl::handle_command(ChecksumErrorReportCmd &cmd, BrokerSocket &sock) {
    // The process id is not part of the command; it is read here, when the body is built on the
    // worker.
    send_report(ReportOp::ChecksumError, connected.load(), sock, proto::kChecksumErrorReport, cmd.channel, {}, [&] {
        return proto::make_checksum_error_report(cmd.channel, cmd.slot_index, cmd.error, platform::get_pid());
    });
    return false;
}

// ---------------------------------------------------------------------------
// Messenger: calling thread
// ---------------------------------------------------------------------------

std::optional<ChannelSchemaInfo> Messenger::query_channel_schema(const std::string &channel, int timeout_ms) {
    // Fails at once when there is no link, without handing the worker a command it could only
    // refuse. The same nullopt is returned for a failed query.
    if (!pImpl || !pImpl->connected.load()) {
        mlog<LogLevel::WARN>("Messenger: query_channel_schema('{}') — not connected.", channel);
        return std::nullopt;
    }
    // The empty braces are the result slot, which the worker's handler fills; submit hands its
    // value back to this thread.
    return pImpl->submit(QuerySchemaCmd{channel, timeout_ms, {}}, "query_channel_schema()");
}

std::string Messenger::query_shm_blocks(const std::string &channel, int timeout_ms) {
    if (!pImpl || !pImpl->connected.load()) {
        mlog<LogLevel::WARN>("Messenger: query_shm_blocks('{}') — not connected.", channel);
        // Indistinguishable from a failed query, which also gives an empty string.
        return {};
    }
    return pImpl->submit(QueryShmBlocksCmd{channel, timeout_ms, {}}, "query_shm_blocks()");
}

std::vector<nlohmann::json> Messenger::list_channels(int timeout_ms) {
    if (!pImpl || !pImpl->connected.load()) {
        mlog<LogLevel::WARN>("Messenger: list_channels() — not connected.");
        return {};
    }
    return pImpl->submit(ChannelListCmd{timeout_ms, {}}, "list_channels()");
}

bool Messenger::query_role_presence(const std::string &uid, int timeout_ms) {
    if (!pImpl || !pImpl->connected.load()) {
        mlog<LogLevel::WARN>("Messenger: query_role_presence('{}') — not connected.", uid);
        // Means "not known to be present": lack of a link is not reported separately from absence.
        return false;
    }
    return pImpl->submit(RolePresenceReqCmd{uid, timeout_ms, {}}, "query_role_presence()");
}

std::optional<RoleInfoResult> Messenger::query_role_info(const std::string &uid, int timeout_ms) {
    if (!pImpl || !pImpl->connected.load()) {
        mlog<LogLevel::WARN>("Messenger: query_role_info('{}') — not connected.", uid);
        return std::nullopt;
    }
    return pImpl->submit(RoleInfoReqCmd{uid, timeout_ms, {}}, "query_role_info()");
}

void Messenger::enqueue_channel_notify(const std::string &target_channel, const std::string &sender_uid,
                                       const std::string &event, const std::string &data) {
    // Only a started worker is required, not a link: a report queued while disconnected is skipped
    // later by send_report, which logs it. Without a worker the call does nothing and logs
    // nothing.
    if (pImpl && pImpl->worker_started.load()) {
        pImpl->enqueue(ChannelNotifyCmd{target_channel, sender_uid, event, data});
    }
}

void Messenger::enqueue_channel_broadcast(const std::string &target_channel, const std::string &sender_uid,
                                          const std::string &message, const std::string &data) {
    if (pImpl && pImpl->worker_started.load()) {
        pImpl->enqueue(ChannelBroadcastCmd{target_channel, sender_uid, message, data});
    }
}

void Messenger::enqueue_metrics_report(const std::string &channel, const std::string &uid, nlohmann::json metrics) {
    if (pImpl && pImpl->worker_started.load()) {
        // The JSON is taken by value and moved on into the command, so a caller that passes a
        // temporary pays for no deep copy.
        pImpl->enqueue(MetricsReportCmd{channel, uid, std::move(metrics)});
    }
}

uint64_t Messenger::hub_dropped_count() const {
    // Can be called from another thread while the worker adds to the counter, since the counter is
    // atomic. A messenger without an implementation reports 0.
    return pImpl ? pImpl->hub_dropped.load(std::memory_order_relaxed) : 0;
}

void Messenger::report_checksum_error(const std::string &channel, int slot_index, std::string_view error) {
    // Unlike the enqueue_ methods, this one leaves a WARN line when there is no worker to take the
    // report.
    if (!pImpl || !pImpl->worker_started.load()) {
        mlog<LogLevel::WARN>("Messenger: report_checksum_error('{}') — worker not started.", channel);
        return;
    }
    // `error` is only a view, and its buffer may be gone by the time the worker sends; the command
    // therefore gets its own string.
    pImpl->enqueue(ChecksumErrorReportCmd{channel, slot_index, std::string(error)});
}

} // namespace quorvane::hub
