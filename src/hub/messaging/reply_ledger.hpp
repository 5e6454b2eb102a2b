#pragma once
// Which reply belongs to which request, for one messenger, on its worker.
//
// Two rules, because the broker echoes "correlation_id" only into some
// replies:
//   correlated  the success replies of REG_REQ, DEREG_REQ, CONSUMER_REG_REQ,
//               CONSUMER_DEREG_REQ, DISC_REQ, SCHEMA_REQ and every "ERROR":
//               taken only when the id is the pending request's own.
//   counted     the other acknowledgements (ROLE_PRESENCE_ACK, ...): each
//               request of that type that timed out after it was sent owes
//               one stale acknowledgement, discarded before one is taken.
//
// A registration that timed out is remembered until its late reply comes: a
// late success is withdrawn (DEREG_REQ / CONSUMER_DEREG_REQ) unless this
// messenger has sent a later registration for that channel since, so that a
// retry that succeeded is never removed.
//
// Everything here is worker-only state and needs no lock. reset() forgets it
// all; the messenger calls it on disconnect and when the link is lost.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvane::hub::internal {

class ReplyLedger {
public:
    // True for a request whose acknowledgement carries the correlation id.
    static bool echoes_correlation(std::string_view request_type);

    // A fresh, non-empty id.
    std::string next_id();

    // A registration (REG_REQ or CONSUMER_REG_REQ) of `channel` went out.
    void registration_sent(std::string_view request_type, const std::string &channel, const std::string &id);
    // A request that went out got no reply in time.
    void timed_out(std::string_view request_type, std::string_view ack_type, const std::string &id,
                   const std::string &channel, uint64_t pid);

    // A counted acknowledgement of `ack_type` arrived: true when it is owed to
    // a request that timed out (it is consumed here).
    bool take_stale(std::string_view ack_type);

    // What to do with a message that is no pending request's reply.
    enum class LateKind {
        Unknown,        // nobody waits for it
        Consumed,       // a late reply that needs nothing more
        Withdraw,       // a late registration success: withdraw it
        Superseded,     // a late registration success after a later registration
    };
    struct Late {
        LateKind kind = LateKind::Unknown;
        std::string request_type; // of the late registration
        std::string channel;
        uint64_t pid = 0;
    };
    Late classify(std::string_view type, const std::string &id, bool success);

    // The withdrawal of a late registration went out with `id`.
    void withdrawal_sent(const std::string &id);

    // True while a withdrawal (DEREG_REQ, CONSUMER_DEREG_REQ) that went out
    // has had no reply: until then nothing proves the broker read it.
    bool withdrawal_unanswered() const;

    void reset();

private:
    struct Registration {
        std::string request_type;
        std::string channel;
        uint64_t pid = 0;
    };

    uint64_t counter_ = 0;
    std::map<std::string, uint64_t, std::less<>> stale_acks_;         // ack type -> owed
    // Timed-out requests with counted acknowledgements, oldest first: the
    // broker answers in order, so a stale acknowledgement is the oldest's.
    std::vector<std::pair<std::string, std::string>> timed_out_counted_; // id, ack type
    std::unordered_map<std::string, Registration> timed_out_regs_;    // id -> registration
    std::unordered_map<std::string, std::string> last_registration_;  // request type + channel -> id
    std::unordered_set<std::string> withdrawals_;
};

} // namespace quorvane::hub::internal
