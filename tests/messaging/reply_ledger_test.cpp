// The reply ledger's rules on their own: counted acknowledgements, late
// correlated replies, withdrawals and the reset on a lost link.
#include <gtest/gtest.h>

#include "hub/broker_protocol.hpp"
#include "hub/messaging/reply_ledger.hpp"

namespace {

using quorvane::hub::internal::ReplyLedger;
using Kind = ReplyLedger::LateKind;
namespace proto = quorvane::hub::protocol;

TEST(ReplyLedger, IdsAreFreshAndNonEmpty) {
    ReplyLedger ledger;
    const std::string a = ledger.next_id();
    // If a reset restarted the ids, a late reply to an old request could match a new one.
    ledger.reset(); // ids stay fresh across a reset
    const std::string b = ledger.next_id();
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
}

TEST(ReplyLedger, CountedAcknowledgements) {
    ReplyLedger ledger;
    // An empty ledger owes nothing, so an acknowledgement that arrives now is not stale.
    EXPECT_FALSE(ledger.take_stale(proto::kRolePresenceAck));
    ledger.timed_out(proto::kRolePresenceReq, proto::kRolePresenceAck, "1", "", 0);
    // Debts are counted per acknowledgement type: two for presence now, and one for the list after
    // the next line.
    ledger.timed_out(proto::kRolePresenceReq, proto::kRolePresenceAck, "2", "", 0);
    ledger.timed_out(proto::kChannelListReq, proto::kChannelListAck, "3", "", 0);
    EXPECT_TRUE(ledger.take_stale(proto::kRolePresenceAck));
    // The other one answered with an ERROR carrying its id: nothing more owed.
    EXPECT_EQ(ledger.classify(proto::kError, "2", false).kind, Kind::Consumed);
    // Two were owed, one was taken as stale and one was settled by its ERROR, which leaves 0. The
    // list's debt is untouched, as the next check shows.
    EXPECT_FALSE(ledger.take_stale(proto::kRolePresenceAck));
    EXPECT_TRUE(ledger.take_stale(proto::kChannelListAck));
    EXPECT_FALSE(ledger.take_stale(proto::kChannelListAck));

    ledger.timed_out(proto::kRolePresenceReq, proto::kRolePresenceAck, "4", "", 0);
    // Replies owed on the old link must not be held against requests made on a new one.
    ledger.reset(); // disconnect or lost link
    EXPECT_FALSE(ledger.take_stale(proto::kRolePresenceAck));
}

TEST(ReplyLedger, LateCorrelatedReplies) {
    const struct {
        const char *name;
        std::string_view request;
        std::string_view reply;
        bool success;
        bool later_registration;
        Kind expected;
    } cases[] = {
        {"reg_ack_withdrawn", proto::kRegReq, proto::kRegAck, true, false, Kind::Withdraw},
        {"consumer_reg_ack_withdrawn", proto::kConsumerRegReq, proto::kConsumerRegAck, true, false, Kind::Withdraw},
        {"reg_ack_after_retry", proto::kRegReq, proto::kRegAck, true, true, Kind::Superseded},
        {"reg_refused_late", proto::kRegReq, proto::kError, false, false, Kind::Consumed},
        {"dereg_ack_late", proto::kDeregReq, proto::kDeregAck, true, false, Kind::Consumed},
        {"disc_ack_late", proto::kDiscReq, proto::kDiscAck, true, false, Kind::Consumed},
        {"schema_error_late", proto::kSchemaReq, proto::kError, false, false, Kind::Consumed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh ledger for each row, so no earlier registration of "ch" can affect the result.
        ReplyLedger ledger;
        const std::string id = ledger.next_id();
        ledger.registration_sent(c.request, "ch", id);
        // The acknowledgement type is empty because these replies are matched by id, not counted.
        // The 42 is the pid that a withdrawal must hand back.
        ledger.timed_out(c.request, {}, id, "ch", 42);
        if (c.later_registration) {
            // A retry for the same channel under a newer id. The late acknowledgement of the first
            // must now give Superseded: withdrawing it would take down the channel that the retry
            // registered.
            ledger.registration_sent(c.request, "ch", ledger.next_id());
        }
        const auto late = ledger.classify(c.reply, id, c.success);
        EXPECT_EQ(late.kind, c.expected);
        // The request type, channel and pid are what the caller needs to undo a registration it
        // had given up on.
        if (c.expected == Kind::Withdraw) {
            EXPECT_EQ(late.request_type, c.request);
            EXPECT_EQ(late.channel, "ch");
            EXPECT_EQ(late.pid, 42u);
        }
        // A reply is settled once; the same id again is unknown.
        EXPECT_EQ(ledger.classify(c.reply, id, c.success).kind, Kind::Unknown);
    }
}

TEST(ReplyLedger, WithdrawalRepliesAndUnknownIds) {
    ReplyLedger ledger;
    // A reply without an id and one with an id that was not recorded are both Unknown, even though
    // they report success.
    EXPECT_EQ(ledger.classify(proto::kRegAck, "", true).kind, Kind::Unknown);
    EXPECT_EQ(ledger.classify(proto::kRegAck, "nobody", true).kind, Kind::Unknown);
    // The answer to a withdrawal is expected once and needs no action; after that its id is
    // forgotten.
    ledger.withdrawal_sent("9");
    EXPECT_EQ(ledger.classify(proto::kDeregAck, "9", true).kind, Kind::Consumed);
    EXPECT_EQ(ledger.classify(proto::kDeregAck, "9", true).kind, Kind::Unknown);
}

} // namespace
