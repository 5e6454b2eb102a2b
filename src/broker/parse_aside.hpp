#pragma once
// ROUTER messages read in and not handled yet, with the two threads that
// serve them: the held queues (held_messages.hpp), the body parser that reads
// their large bodies (body_parser.hpp) and the reclaimer that frees those
// bodies' documents (document_reclaimer.hpp). One piece, so that the parser
// is never asked about a message that is not held, and shut-down stops the
// parser before the texts it reads are dropped.
//
// Members are destroyed in reverse: the reclaimer, then the parser (its
// thread ends), then the held messages whose bytes it read.
//
// Broker thread only (the two threads are this piece's own).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "broker/body_parser.hpp"
#include "broker/document_reclaimer.hpp"
#include "broker/held_messages.hpp"

namespace quorvane::broker::internal {

class ParseAside {
public:
    ParseAside(HeldMessages::Limits limits, std::size_t max_reclaimed_documents)
        : messages_(limits), reclaimer_(max_reclaimed_documents) {}

    // --- taking messages in (held_messages.hpp) ----------------------------
    HeldMessages::Admission admit(std::string_view sender, bool large, std::size_t body_bytes) {
        return messages_.admit(sender, large, body_bytes);
    }
    // Queues an admitted message; its large body is parsed once it is its
    // sender's front.
    void hold(HeldMessages::Message message) { messages_.hold(std::move(message), parser_); }
    // A refused request's answer in its place; false: answer it now.
    bool hold_refusal(zmq::message_t identity, std::string correlation_id) {
        return messages_.hold_refusal(std::move(identity), std::move(correlation_id));
    }
    // A refused report, counted for its sender in its place; false: tell it now.
    bool hold_report_refusal(zmq::message_t identity) { return messages_.hold_report_refusal(std::move(identity)); }
    std::optional<HeldMessages::Ready> take_ready() { return messages_.take_ready(parser_); }
    bool any_ready() { return messages_.any_ready(parser_); }

    // --- a refused sender's backlog, for its report ----------------------
    bool first_refusal_of_run(std::string_view sender) { return messages_.first_refusal_of_run(sender); }
    std::size_t messages_of(std::string_view sender) const { return messages_.messages_of(sender); }
    std::size_t bytes_of(std::string_view sender) const { return messages_.bytes_of(sender); }
    bool holds(std::string_view sender, std::string_view msg_type) const {
        return messages_.holds(sender, msg_type);
    }
    std::size_t total_messages() const { return messages_.total_messages(); }
    std::size_t total_bytes() const { return messages_.total_bytes(); }

    // --- the parser's wake-up (polled by the loop) -------------------------
    int wake_fd() const { return parser_.wake_fd(); }
    void clear_wake() { parser_.clear_wake(); }

    // A parsed large body's document, freed off the broker thread.
    void reclaim(nlohmann::json document) { reclaimer_.give(std::move(document)); }
    // Ends both threads and drops what is held: the parser first, since it
    // reads the held messages' bytes.
    void stop() {
        parser_.stop();
        messages_.clear();
        reclaimer_.stop();
    }

private:
    HeldMessages messages_;
    BodyParser parser_;
    DocumentReclaimer reclaimer_;
};

} // namespace quorvane::broker::internal
