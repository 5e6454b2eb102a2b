// Requests to the broker and the replies that answer them, on the worker.
//
//   request_:  id = fresh correlation id, stamped into the body
//              deadline = now + timeout_ms  (one deadline for send and reply)
//              send, waiting for the socket until the deadline
//              loop: wait for input until the deadline, in slices that give
//                    up as soon as a disconnect or stop is queued
//                    the acknowledgement or ERROR matched by the ledger's
//                    rules -> the reply
//                    anything else -> handle_unsolicited_
//              timed out or given up after the send -> the ledger expects a
//              late reply
//
// A late reply that arrives during another request or between commands is
// settled in handle_unsolicited_; it is never taken for another request's
// answer.
#include "hub/broker_messages.hpp"
#include "hub/messaging/broker_exchange.hpp"
#include "hub/messaging/messenger_impl.hpp"
#include "hub/messaging/messenger_log.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::hub {

using internal::LogLevel;
using internal::mlog;
using internal::ReplyLedger;
using internal::SendStatus;
using internal::WaitStatus;
namespace proto = protocol;

namespace {

// The "correlation_id" of a body text; empty when there is none.
std::string correlation_of(const std::string &text, bool *success = nullptr) {
    nlohmann::json body;
    try {
        // Text that fails to parse reads as having no id, so callers treat it as matching no
        // request.
        body = utils::parse_json_bounded(text);
    } catch (const nlohmann::json::exception &) {
        return {};
    }
    if (!body.is_object()) {
        return {};
    }
    // Written only once the body proves to be an object. The earlier returns leave the caller's
    // value alone, so it has to start out false, as handle_unsolicited_ does.
    if (success != nullptr) {
        const auto status = body.find("status");
        *success = status != body.end() && status->is_string() && *status == "success";
    }
    const auto it = body.find("correlation_id");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The withdrawal of a registration and its acknowledgement.
struct Withdrawal {
    std::string_view request;
    nlohmann::json body;
};

// classify() asks for a withdrawal only of a REG_REQ or a CONSUMER_REG_REQ, so whatever is not the
// consumer type here is a producer's registration. Channel and pid are those remembered when the
// request timed out.
Withdrawal withdrawal_of(const ReplyLedger::Late &late) {
    if (late.request_type == proto::kConsumerRegReq) {
        return {proto::kConsumerDeregReq, proto::make_consumer_dereg_req(late.channel, late.pid)};
    }
    return {proto::kDeregReq, proto::make_dereg_req(late.channel, late.pid)};
}

} // namespace

RequestOutcome MessengerImpl::request_(BrokerSocket &sock, BrokerRequest req) {
    using namespace std::chrono;
    RequestOutcome out;
    const std::string id = ledger.next_id();
    req.body["correlation_id"] = id;

    const auto now = steady_clock::now();
    // A negative timeout means two things. With -1 a query gets a deadline of now and times out
    // before polling, while any other request waits without limit. With 250 both get now + 250 ms.
    internal::SteadyTime deadline = now + milliseconds(std::max(req.timeout_ms, 0));
    if (req.timeout_ms < 0 && !req.query) {
        deadline = internal::SteadyTime::max();
    }
    const internal::AbortCheck abort = [this] { return abort_requested(); };
    bool yielded = false;
    // Used only for the reply: the send above takes the plain abort check, so queued work can cut
    // short the wait but not the send. `yielded` outlives the lambda because the status below is
    // chosen from it. A requested abort is tested first and so wins over yielding.
    const internal::AbortCheck reply_abort = [this, &yielded, yields = req.yields] {
        if (abort_requested()) {
            return true;
        }
        yielded = yields && has_queued_();
        return yielded;
    };

    const auto sent = internal::send_control(*sock, req.type, req.body, deadline, abort);
    switch (sent.status) {
    case SendStatus::Sent:
        out.sent = true;
        break;
    // These three failures return before the ledger hears of the request. Nothing went out, so no
    // late reply is owed, and recording one would make a later genuine acknowledgement look stale.
    case SendStatus::Unserialisable:
        out.status = RequestStatus::Unserialisable;
        out.error = sent.error;
        return out;
    case SendStatus::Aborted:
        out.status = RequestStatus::Aborted;
        return out;
    case SendStatus::NotSent:
        out.status = RequestStatus::NotSent;
        return out;
    }
    // Recorded before the wait starts, because the loop below may meet the late success of an
    // earlier registration of the same channel. classify() then finds this newer id and reports
    // Superseded; otherwise the withdrawal would remove the registration just sent.
    if (req.type == proto::kRegReq || req.type == proto::kConsumerRegReq) {
        ledger.registration_sent(req.type, req.channel, id);
    }
    const bool correlated_ack = ReplyLedger::echoes_correlation(req.type);

    out.status = [&] {
        for (;;) {
            // The cast truncates, so 0.9 ms left counts as 0 and ends the query. This path leaves
            // out.polled unset, unlike a wait that ran out on the socket.
            if (req.query && duration_cast<milliseconds>(deadline - steady_clock::now()).count() < 1) {
                return RequestStatus::TimedOut; // expired before polling
            }
            switch (internal::wait_readable(*sock, deadline, reply_abort)) {
            case WaitStatus::Readable:
                break;
            case WaitStatus::TimedOut:
                out.polled = true;
                return RequestStatus::TimedOut;
            case WaitStatus::Aborted:
                return yielded ? RequestStatus::Yielded : RequestStatus::Aborted;
            }
            auto frames = internal::receive_message(*sock);
            // Type and body are read from frames 1 and 2, so fewer than three cannot be matched. A
            // query skips such a message and keeps waiting within the same deadline; any other
            // request ends with InvalidReply and hands the frames back.
            if (frames.size() < 3) {
                if (req.query) {
                    continue;
                }
                out.frames = std::move(frames);
                return RequestStatus::InvalidReply;
            }
            // Called before any matching, so it also sees messages that turn out to be stale or
            // unsolicited.
            if (req.seen) {
                req.seen(frames);
            }
            const std::string &type = frames[1];
            if (type == req.ack || type == proto::kError) {
                // An ERROR is matched by id even for request types whose acknowledgement carries
                // none. When the id is another one, control falls through to handle_unsolicited_,
                // where the ledger can settle it for the request it belongs to.
                if (type == proto::kError || correlated_ack) {
                    if (correlation_of(frames[2]) == id) {
                        out.frames = std::move(frames);
                        return RequestStatus::Reply;
                    }
                } else if (ledger.take_stale(type)) {
                    // Without an id only the count tells replies apart: if one earlier request of
                    // this type timed out, the first acknowledgement is discarded here and the
                    // second becomes the reply.
                    mlog<LogLevel::DEBUG>("Messenger: {} — discarded a stale '{}' of an earlier request.",
                                          req.operation, type);
                    continue;
                } else {
                    out.frames = std::move(frames);
                    return RequestStatus::Reply;
                }
            }
            handle_unsolicited_(sock, frames, req.operation);
        }
    }();
    // In these three outcomes the request is out and its answer may still come. The ledger needs
    // the id and the acknowledgement type now, or that answer could be taken for the next
    // request's.
    if (out.status == RequestStatus::TimedOut || out.status == RequestStatus::Aborted ||
        out.status == RequestStatus::Yielded) {
        ledger.timed_out(req.type, req.ack, id, req.channel, req.pid);
    }
    return out;
}

// Returns true once no withdrawal is unanswered, and false when the deadline, an abort or a
// missing socket ends the wait first. The result is read from the ledger again at the end, so it
// holds whichever way the loop was left.
bool MessengerImpl::await_withdrawal_replies_(BrokerSocket &sock, internal::SteadyTime deadline,
                                              const internal::AbortCheck &abort) {
    process_monitor_events(); // a link already lost owes nothing more
    const internal::AbortCheck stop_waiting = [&] {
        if (abort && abort()) {
            return true;
        }
        // Monitor events are handled during the wait as well, since losing the link resets the
        // ledger and there is then nothing left to wait for.
        process_monitor_events();
        return !ledger.withdrawal_unanswered();
    };
    while (sock && ledger.withdrawal_unanswered()) {
        if (internal::wait_readable(*sock, deadline, stop_waiting) != WaitStatus::Readable) {
            break;
        }
        const auto frames = internal::receive_message(*sock);
        if (frames.size() >= 3) {
            // This is what lets the loop finish: classify() removes the withdrawal whose id the
            // reply carries. A late registration success read here can also send a new withdrawal,
            // which the loop then waits for too. The empty operation keeps unrelated messages out
            // of the log.
            handle_unsolicited_(sock, frames, {});
        }
    }
    return !ledger.withdrawal_unanswered();
}

// The order matters: notifications and cut-off notices are taken out first, then the ledger is
// asked by id, and only a message without an id may use up a counted acknowledgement.
void MessengerImpl::handle_unsolicited_(BrokerSocket &sock, const std::vector<std::string> &frames,
                                        std::string_view operation) {
    if (frames.size() >= 3 && is_notification(frames[1])) {
        dispatch_incoming(frames);
        return;
    }
    const std::string type = frames.size() > 1 ? frames[1] : std::string();
    if (frames.size() >= 3 && take_cut_off_notice_(type, frames[2])) {
        return;
    }
    if (frames.size() >= 3) {
        bool success = false;
        const std::string id = correlation_of(frames[2], &success);
        // This changes the ledger: a settled id is forgotten, so a second message with the same id
        // comes back as Unknown.
        const ReplyLedger::Late late = ledger.classify(type, id, success);
        switch (late.kind) {
        case ReplyLedger::LateKind::Consumed:
            mlog<LogLevel::DEBUG>("Messenger: late '{}' of a request that timed out — discarded.", type);
            return;
        case ReplyLedger::LateKind::Superseded:
            mlog<LogLevel::WARN>("Messenger: late {} for '{}' after its request timed out — dropped, a later "
                                 "registration of the channel was sent.",
                                 type, late.channel);
            return;
        case ReplyLedger::LateKind::Withdraw: {
            const Withdrawal w = withdrawal_of(late);
            mlog<LogLevel::WARN>("Messenger: late {} for '{}' after its request timed out — withdrawing it with {}.",
                                 type, late.channel, w.request);
            nlohmann::json body = w.body;
            // The withdrawal gets its own id, as the late registration's was used up by
            // classify(). It is recorded only when sent; otherwise await_withdrawal_replies_ would
            // wait for a reply that cannot come.
            const std::string withdrawal_id = ledger.next_id();
            body["correlation_id"] = withdrawal_id;
            if (sock && internal::send_control(*sock, w.request, body).status == SendStatus::Sent) {
                ledger.withdrawal_sent(withdrawal_id);
            }
            return;
        }
        case ReplyLedger::LateKind::Unknown:
            break;
        }
        // A message that carries an id nobody knows must not lower the count, or the stale
        // acknowledgement still owed would later pass for a real reply.
        if (id.empty() && ledger.take_stale(type)) {
            mlog<LogLevel::DEBUG>("Messenger: stale '{}' of an earlier request — discarded.", type);
            return;
        }
    }
    if (!operation.empty()) {
        mlog<LogLevel::WARN>("Messenger: {} — dropped '{}' message that arrived while waiting for the reply.",
                             operation, type);
    }
    // Between requests, anything else is dropped without a line.
}

} // namespace quorvane::hub
