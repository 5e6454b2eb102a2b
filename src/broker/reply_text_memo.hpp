#pragma once
// broker::internal::ReplyTextMemo: the compact text of a reply body, with the
// last large one remembered. A crowd asking the same question (the discovery
// of one channel with large metadata) is answered with one text, only its
// correlation id differing, instead of escaping the same kilobytes again for
// each asker. A body equal to the last one, correlation id included, gets
// the very same text, so the send queues count it once.
//
// The text is always the bytes body.dump() gives (keys ascending, compact):
// the remembered text is kept as the members before and after where
// "correlation_id" sorts, and the id is spliced between them.
//
// Thread: one caller (the broker thread).
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "broker/peer_send_queue.hpp"

namespace quorvane::broker::internal {

class ReplyTextMemo {
public:
    // Bodies whose text is at least this long are remembered.
    static constexpr std::size_t kMinBytes = 4096;

    // body.dump(); throws as dump() does.
    SharedText text_of(const nlohmann::json &body);

private:
    // The remembered body without its correlation id, or null.
    nlohmann::json body_{};
    std::string before_; // members sorted before "correlation_id", without braces
    std::string after_;  // members sorted after it, without braces
    SharedText last_text_{};
    bool last_has_id_ = false;
    std::string last_id_;
};

} // namespace quorvane::broker::internal
