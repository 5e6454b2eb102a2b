#pragma once
// ROUTER messages read in and not handled yet: a large body being read on the
// body parser's thread, and every later message of its sender, which waits
// behind it so that one sender's order is kept. Each sender has its own queue,
// bounded in messages and bytes, and all of them together are bounded too. A
// message that does not fit is refused at once rather than read later: the
// ROUTER is then read for everyone all the time, and a sender that streams
// large bodies costs the others nothing but its share of the parse thread.
//
//   read ─> admit ─┬─ Handle: nothing of its sender waits and the body is small
//                  ├─ Hold:   queued behind its sender's earlier messages (a
//                  │          large body is parsed once it is its queue's front)
//                  └─ Refuse: its sender is at its bound or share, or the total
//                             is at its bound; a request's refusal takes its
//                             place in the sender's queue (hold_refusal), and
//                             so does the count of refused reports
//                             (hold_report_refusal)
//   take_ready: the senders in turn, each one's front message once it is read
//
// Shares. A sender holds at most its own bound (half the total) and at most
// the total split among the senders holding and one more: with K senders
// holding within their shares, a (K+1)-th sender finds at least a share's room,
// so a client sending a body now and then is taken in whatever others stream.
//
// Order. A refused request is answered in its place: behind its sender's
// messages still waiting, not before their replies. A waiting refusal costs
// its correlation id and a record; it counts toward bounds of its own, never
// toward the held messages' (it must not cost another sender its room).
// Beyond them (a client pipelining thousands of requests past its bound, or
// ids of kilobytes) a refusal is answered at once, ahead of replies still due.
// Reports get no reply, but their sender is told too: the reports refused in
// a row count in one record (one ERROR with the count when its turn comes),
// queued even when nothing of the sender waits, so a sender whose large
// reports are refused as fast as it sends them gets one ERROR a pass, not one
// per report.
//
// Only the front message of each queue is with the parser, so one sender's
// backlog never stands in the parse queue ahead of another sender's body.
//
// Broker thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "broker/body_parser.hpp"

namespace quorvane::broker::internal {

class HeldMessages {
public:
    // A sender's own bounds (at most half the totals: see Shares above), and
    // the bounds of waiting refusals (see Order).
    struct Limits {
        std::size_t sender_messages;
        std::size_t sender_bytes;
        std::size_t total_messages;
        std::size_t total_bytes;
        std::size_t sender_refusal_bytes;
        std::size_t total_refusal_bytes;
    };
    // [identity]["C"][type][body]...; a large body's bytes live in ZeroMQ's
    // buffer, which stays put while the message is moved. A refused request
    // keeps only its identity frame and its correlation id, for the ERROR
    // sent in its turn; refused reports in a row, their identity and count.
    struct Message {
        std::vector<zmq::message_t> frames;
        std::string user_id;
        bool large = false;
        std::optional<std::string> refused_correlation_id;
        std::uint64_t refused_reports = 0;
    };
    struct Ready {
        Message message;
        std::optional<BodyParser::Result> parsed; // set for a large body
    };
    enum class Admission { Handle, Hold, Refuse };

    explicit HeldMessages(Limits limits) : limits_(limits) {}

    // What to do with a message of `sender` just read, whose body is
    // `body_bytes` long. A Handle ends the sender's run of refusals.
    Admission admit(std::string_view sender, bool large, std::size_t body_bytes);
    // Queues an admitted message (Hold); a large body at its queue's front
    // goes to `parser`.
    void hold(Message message, BodyParser &parser);
    // Queues the refusal of a request behind its sender's waiting messages;
    // false (nothing queued) when none waits or the refusals' bounds are
    // reached: the refusal is answered now.
    bool hold_refusal(zmq::message_t identity, std::string correlation_id);
    // Counts a refused report of the sender of `identity` in its queue's last
    // record of refused reports, or in a new one queued behind its waiting
    // messages (if any); false when the refusals' bounds are reached: the
    // caller tells the sender of this one report now.
    bool hold_report_refusal(zmq::message_t identity);
    // The next message whose turn it is and whose body is read, the senders
    // taken in turn; none while every front body is still being parsed. A
    // refusal is ready at once.
    std::optional<Ready> take_ready(BodyParser &parser);
    // Whether take_ready would return a message (its result is kept for it).
    bool any_ready(BodyParser &parser);
    // True once per run of refusals of `sender`: a run ends when the sender
    // has caught up (nothing held) and a message of it is taken in again.
    bool first_refusal_of_run(std::string_view sender);
    std::size_t messages_of(std::string_view sender) const;
    std::size_t bytes_of(std::string_view sender) const;
    // Whether a message of that type from `sender` waits (not a refusal).
    bool holds(std::string_view sender, std::string_view msg_type) const;
    std::size_t total_messages() const { return total_messages_; }
    std::size_t total_bytes() const { return total_bytes_; }
    // Drops everything; call after the parser stopped.
    void clear();

private:
    struct SenderQueue {
        std::deque<Message> messages; // held messages and refusals, in order
        std::size_t held = 0;         // held messages (refusals not counted)
        std::size_t bytes = 0;        // their bodies
        std::size_t refusal_bytes = 0; // the cost of its waiting refusals
        std::uint64_t ticket = 0;                 // the front's parse, 0: none
        std::optional<BodyParser::Result> parsed; // the front's result once taken
        bool refusing = false;                    // in a run of refusals
    };
    using Senders = std::map<std::string, SenderQueue, std::less<>>;

    // Whether `queue`'s front can be handled now; takes its parse result.
    bool front_ready_(SenderQueue &queue, BodyParser &parser);
    // Whether a message of `bytes` fits within the sender's bound and share
    // and the totals.
    bool fits_(const SenderQueue *queue, std::size_t bytes) const;
    // Queues a refusal record within the refusals' bounds; false when past them.
    bool queue_refusal_(SenderQueue &queue, Message refusal);
    // Sends the front's body to the parser when it is large and not sent yet.
    void submit_front_(SenderQueue &queue, BodyParser &parser);
    // Senders with nothing held are kept only while refusing; at most this
    // many, so a stream of departed senders does not grow the map.
    void prune_idle_();

    Limits limits_;
    Senders senders_;
    std::string last_served_; // whose message was taken last (turns)
    std::size_t total_messages_ = 0;
    std::size_t total_bytes_ = 0;
    std::size_t holders_ = 0; // senders with a held message
    std::size_t total_refusal_bytes_ = 0;
};

// A type that gets no reply (a report or a notice): refused by dropping it.
// Every other type, unknown ones included, is refused with an ERROR reply.
bool is_report_type(std::string_view msg_type);

} // namespace quorvane::broker::internal
