/*
 * Keeps one queue per sender, in which held messages and refusal records share one order but are
 * charged to separate counters. The caller asks admit() first and then calls hold() or one of the
 * refusal methods; take_ready() later hands the entries back, going round the senders. A queue's
 * front alone is submitted to the parser, and its ticket and result stay in the queue until that
 * front is popped. What is added to a counter on queueing is subtracted again in take_ready(), so
 * both sides must compute the same cost.
 */
#include "broker/held_messages.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "hub/broker_protocol.hpp"

namespace quorvane::broker::internal {

namespace {

// Senders kept with nothing held (a run of refusals not yet over) beyond
// which their records are forgotten: at worst one more WARN for each.
constexpr std::size_t kMaxIdleHeldSenders = 1024;

// What a waiting refusal costs besides its correlation id (its record, the
// identity frame, the queue's slot), counted against the refusals' bounds.
constexpr std::size_t kRefusalRecordBytes = 192;

// An empty correlation id still marks a refusal, since the optional is set. Refusals carry the
// identity frame only, so this test must come before any read of frames[2] or frames[3].
bool is_refusal(const HeldMessages::Message &message) {
    return message.refused_correlation_id.has_value() || message.refused_reports != 0;
}

std::size_t held_body_bytes(const HeldMessages::Message &message) {
    return is_refusal(message) ? 0 : message.frames[3].size();
}

// A 36-byte id costs 192 + 36 = 228. The number of refused reports is left out, so a record whose
// count grows while it waits gives back exactly what it was charged.
std::size_t refusal_cost(const HeldMessages::Message &message) {
    return kRefusalRecordBytes + (message.refused_correlation_id ? message.refused_correlation_id->size() : 0);
}

} // namespace

bool is_report_type(std::string_view msg_type) {
    namespace proto = hub::protocol;
    static constexpr std::string_view kReports[] = {
        proto::kHeartbeatReq,        proto::kMetricsReportReq, proto::kChannelNotifyReq,
        proto::kChannelBroadcastReq, proto::kChecksumErrorReport, proto::kHubPeerHello,
        proto::kHubPeerBye,          proto::kHubTargetedMsg,
    };
    for (const std::string_view type : kReports)
        if (type == msg_type) return true;
    return false;
}

// Changes no counter: a message answered with Hold is charged only in hold(). A small message is
// held too while anything of its sender waits, a refusal included, or it would overtake it.
HeldMessages::Admission HeldMessages::admit(std::string_view sender, bool large, std::size_t body_bytes) {
    const auto it = senders_.find(sender);
    const bool behind = it != senders_.end() && !it->second.messages.empty();
    if (!behind && !large) {
        // With no messages queued, the counters of the entry are zero, so erasing it loses only
        // the `refusing` flag.
        if (it != senders_.end()) senders_.erase(it); // caught up: its run of refusals is over
        return Admission::Handle;
    }
    if (!fits_(it == senders_.end() ? nullptr : &it->second, body_bytes)) return Admission::Refuse;
    if (!behind && it != senders_.end()) it->second.refusing = false;
    return Admission::Hold;
}

// Example: with 100 messages in total, 50 per sender and two others holding, a new sender gets
// parts = 2 + 1 + 1 = 4 and a share of 25. One of those two asking again gets parts = 3 and a
// share of 33. A share can shrink below what a sender already holds: nothing is dropped then, but
// its further messages are refused until it has drained.
bool HeldMessages::fits_(const SenderQueue *queue, std::size_t bytes) const {
    const std::size_t held = queue == nullptr ? 0 : queue->held;
    const std::size_t held_bytes = queue == nullptr ? 0 : queue->bytes;
    // The senders holding once this one holds, and one more for the share.
    const std::size_t parts = holders_ + (held == 0 ? 1 : 0) + 1;
    const std::size_t share_messages = std::min(limits_.sender_messages, limits_.total_messages / parts);
    const std::size_t share_bytes = std::min(limits_.sender_bytes, limits_.total_bytes / parts);
    return held + 1 <= share_messages && held_bytes + bytes <= share_bytes &&
           total_messages_ + 1 <= limits_.total_messages && total_bytes_ + bytes <= limits_.total_bytes;
}

// Needs all four leading frames, as the body is read from frames[3]. The size is taken before the
// message is moved away.
void HeldMessages::hold(Message message, BodyParser &parser) {
    SenderQueue &queue = senders_[message.frames[0].to_string()];
    const std::size_t bytes = held_body_bytes(message);
    if (queue.held++ == 0) ++holders_;
    queue.bytes += bytes;
    total_bytes_ += bytes;
    ++total_messages_;
    queue.messages.push_back(std::move(message));
    // Does nothing unless the new message is the front, or the front was submitted before: later
    // bodies wait for their turn in take_ready().
    submit_front_(queue, parser);
}

bool HeldMessages::hold_refusal(zmq::message_t identity, std::string correlation_id) {
    const auto it = senders_.find(identity.to_string_view());
    if (it == senders_.end() || it->second.messages.empty()) return false;
    SenderQueue &queue = it->second;
    Message refusal;
    refusal.frames.push_back(std::move(identity));
    refusal.refused_correlation_id = std::move(correlation_id);
    return queue_refusal_(queue, std::move(refusal));
}

bool HeldMessages::hold_report_refusal(zmq::message_t identity) {
    const auto found = senders_.find(identity.to_string_view());
    // Pruning comes before the new entry is made: that entry has no messages yet and would be
    // pruned as idle.
    if (found == senders_.end()) prune_idle_();
    SenderQueue &queue =
        found != senders_.end() ? found->second : senders_.emplace(identity.to_string(), SenderQueue{}).first->second;
    // Only the last record is extended, which keeps the order: three refused reports, a refused
    // request and one more report give records of 3, the request, and 1.
    if (!queue.messages.empty() && queue.messages.back().refused_reports != 0) {
        ++queue.messages.back().refused_reports;
        return true;
    }
    Message refusal;
    refusal.frames.push_back(std::move(identity));
    refusal.refused_reports = 1;
    return queue_refusal_(queue, std::move(refusal));
}

// Both bounds are tested before anything is changed, so a false leaves the counters and the queue
// as they were.
bool HeldMessages::queue_refusal_(SenderQueue &queue, Message refusal) {
    const std::size_t cost = refusal_cost(refusal);
    if (queue.refusal_bytes + cost > limits_.sender_refusal_bytes ||
        total_refusal_bytes_ + cost > limits_.total_refusal_bytes)
        return false;
    queue.refusal_bytes += cost;
    total_refusal_bytes_ += cost;
    queue.messages.push_back(std::move(refusal));
    return true;
}

std::optional<HeldMessages::Ready> HeldMessages::take_ready(BodyParser &parser) {
    // The search works by name, so it finds the right place even when the last served sender's
    // entry is gone. With senders A, B, C and B served last, the order tried is C, A, B.
    auto next = senders_.upper_bound(last_served_);
    for (std::size_t n = 0, size = senders_.size(); n < size; ++n) {
        if (next == senders_.end()) next = senders_.begin();
        const auto it = next++;
        SenderQueue &queue = it->second;
        if (!front_ready_(queue, parser)) continue;
        Ready ready{std::move(queue.messages.front()), std::move(queue.parsed)};
        queue.messages.pop_front();
        queue.parsed.reset();
        // A ticket left set would make submit_front_() take the next front for one already
        // submitted, and its body would never be parsed.
        queue.ticket = 0;
        if (is_refusal(ready.message)) {
            queue.refusal_bytes -= refusal_cost(ready.message);
            total_refusal_bytes_ -= refusal_cost(ready.message);
        } else {
            const std::size_t bytes = held_body_bytes(ready.message);
            queue.bytes -= bytes;
            total_bytes_ -= bytes;
            --total_messages_;
            if (--queue.held == 0) --holders_;
        }
        // Copied before the entry may be erased below, as the key goes with it.
        last_served_ = it->first;
        submit_front_(queue, parser);
        // An entry still in a run of refusals outlives its messages, so that
        // first_refusal_of_run() does not report the same run twice.
        if (queue.messages.empty() && !queue.refusing) senders_.erase(it);
        return ready;
    }
    return std::nullopt;
}

bool HeldMessages::any_ready(BodyParser &parser) {
    for (auto &entry : senders_)
        if (front_ready_(entry.second, parser)) return true;
    return false;
}

bool HeldMessages::first_refusal_of_run(std::string_view sender) {
    auto it = senders_.find(sender);
    if (it == senders_.end()) {
        // Done before the insertion, which would otherwise be exposed to the pruning as an idle
        // entry.
        prune_idle_();
        it = senders_.emplace(std::string(sender), SenderQueue{}).first;
    }
    if (it->second.refusing) return false;
    it->second.refusing = true;
    return true;
}

std::size_t HeldMessages::messages_of(std::string_view sender) const {
    const auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.held;
}

bool HeldMessages::holds(std::string_view sender, std::string_view msg_type) const {
    const auto it = senders_.find(sender);
    if (it == senders_.end()) return false;
    return std::any_of(it->second.messages.begin(), it->second.messages.end(), [msg_type](const Message &m) {
        // The refusal test goes first because a refusal has no type frame to read.
        return !is_refusal(m) && m.frames[2].to_string_view() == msg_type;
    });
}

std::size_t HeldMessages::bytes_of(std::string_view sender) const {
    const auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.bytes;
}

void HeldMessages::clear() {
    senders_.clear();
    last_served_.clear();
    total_messages_ = 0;
    total_bytes_ = 0;
    holders_ = 0;
    total_refusal_bytes_ = 0;
}

// Once the result is stored in the queue, the parser is not asked for that ticket again, so
// any_ready() can run any number of times before take_ready().
bool HeldMessages::front_ready_(SenderQueue &queue, BodyParser &parser) {
    if (queue.messages.empty()) return false;
    const Message &front = queue.messages.front();
    if (!front.large || is_refusal(front) || queue.parsed) return true;
    std::optional<BodyParser::Result> result = parser.take(queue.ticket);
    if (!result) return false;
    queue.parsed = std::move(result);
    return true;
}

void HeldMessages::submit_front_(SenderQueue &queue, BodyParser &parser) {
    // A nonzero ticket means the front is already with the parser or its result was taken;
    // submitting again would parse the body twice.
    if (queue.messages.empty() || queue.ticket != 0 || !queue.messages.front().large) return;
    const Message &front = queue.messages.front();
    // The two reports whose metrics are stored (at a bounded size).
    const std::string_view type = front.frames[2].to_string_view();
    queue.ticket = parser.submit(front.frames[3].to_string_view(),
                                 type == hub::protocol::kHeartbeatReq || type == hub::protocol::kMetricsReportReq);
}

void HeldMessages::prune_idle_() {
    // With 10 messages held, nothing is pruned below 1034 entries. Past that, all senders with an
    // empty queue go, even those in a run of refusals. Iterators to such entries become invalid,
    // so callers look up or insert theirs afterwards.
    if (senders_.size() < total_messages_ + kMaxIdleHeldSenders) return;
    for (auto it = senders_.begin(); it != senders_.end();)
        it = it->second.messages.empty() ? senders_.erase(it) : std::next(it);
}

} // namespace quorvane::broker::internal
