/*
 * Keeps account of requests that ended without a reply, so that late answers are not mistaken for
 * current ones. timed_out() files a request either under its id or as a count per acknowledgement
 * type; classify() settles the first kind and late ERRORs, take_stale() the second. Registrations
 * are also noted when sent, which lets classify() tell whether a late success should be withdrawn
 * or has been overtaken by a newer one.
 */
#include "hub/messaging/reply_ledger.hpp"

#include <algorithm>

#include "hub/broker_protocol.hpp"

namespace quorvane::hub::internal {

namespace proto = protocol;

namespace {

std::string registration_key(std::string_view request_type, const std::string &channel) {
    // The request type is part of the key so that a producer's and a consumer's registration of
    // one channel do not overwrite each other.
    std::string key(request_type);
    key += '\n';
    key += channel;
    return key;
}

} // namespace

bool ReplyLedger::echoes_correlation(std::string_view request_type) {
    return request_type == proto::kRegReq || request_type == proto::kDeregReq ||
           request_type == proto::kConsumerRegReq || request_type == proto::kConsumerDeregReq ||
           request_type == proto::kDiscReq || request_type == proto::kSchemaReq;
}

// Ids start at "1". reset() leaves the counter alone, so an id from before a disconnect is not
// handed out again by this ledger.
std::string ReplyLedger::next_id() { return std::to_string(++counter_); }

void ReplyLedger::registration_sent(std::string_view request_type, const std::string &channel,
                                    const std::string &id) {
    last_registration_[registration_key(request_type, channel)] = id;
}

void ReplyLedger::timed_out(std::string_view request_type, std::string_view ack_type, const std::string &id,
                            const std::string &channel, uint64_t pid) {
    if (!echoes_correlation(request_type)) {
        // Its acknowledgement is counted; an ERROR carrying the id replaces it.
        ++stale_acks_[std::string(ack_type)];
        timed_out_counted_.emplace_back(id, std::string(ack_type));
        return;
    }
    // Holds all correlated types, not just registrations: a late DISC_REQ reply is then recognised
    // and consumed, and a DEREG_REQ counts as an unanswered withdrawal.
    timed_out_regs_[id] = Registration{std::string(request_type), channel, pid};
}

bool ReplyLedger::take_stale(std::string_view ack_type) {
    const auto it = stale_acks_.find(ack_type);
    if (it == stale_acks_.end() || it->second == 0) {
        return false;
    }
    // The count and the list shrink together, one entry of this type each, as timed_out() grew
    // them together.
    if (--it->second == 0) {
        stale_acks_.erase(it);
    }
    // It answers the oldest timed-out request of its type; a late ERROR of a
    // later one is still matched by its id.
    const auto oldest = std::find_if(timed_out_counted_.begin(), timed_out_counted_.end(),
                                     [&](const auto &t) { return t.second == ack_type; });
    if (oldest != timed_out_counted_.end()) {
        timed_out_counted_.erase(oldest);
    }
    return true;
}

ReplyLedger::Late ReplyLedger::classify(std::string_view type, const std::string &id, bool success) {
    Late late;
    if (id.empty()) {
        return late;
    }
    if (withdrawals_.erase(id) > 0) {
        late.kind = LateKind::Consumed;
        return late;
    }
    const auto it = std::find_if(timed_out_counted_.begin(), timed_out_counted_.end(),
                                 [&](const auto &t) { return t.first == id; });
    if (it != timed_out_counted_.end()) {
        // An ERROR instead of the owed acknowledgement: nothing more is owed.
        if (type == proto::kError) {
            // With two acknowledgements owed, an ERROR for one request leaves one. Without this
            // step the next genuine acknowledgement of the type would be discarded as stale.
            if (auto owed = stale_acks_.find(it->second); owed != stale_acks_.end() && --owed->second == 0) {
                stale_acks_.erase(owed);
            }
            timed_out_counted_.erase(it);
            late.kind = LateKind::Consumed;
        }
        return late;
    }
    const auto reg_it = timed_out_regs_.find(id);
    if (reg_it == timed_out_regs_.end()) {
        return late;
    }
    // Moved out before the erase, which destroys the stored entry.
    Registration reg = std::move(reg_it->second);
    timed_out_regs_.erase(reg_it);
    late.kind = LateKind::Consumed;
    const bool registration = reg.request_type == proto::kRegReq || reg.request_type == proto::kConsumerRegReq;
    // Only a registration that succeeded left something at the broker to undo; a refusal, or a
    // late reply to another request type, ends here as Consumed.
    if (!registration || type == proto::kError || !success) {
        return late;
    }
    const auto last = last_registration_.find(registration_key(reg.request_type, reg.channel));
    // If registration "4" timed out and a retry went out as "7", the late success of "4" finds "7"
    // and is Superseded. With no retry it finds its own "4" and is withdrawn.
    late.kind = last != last_registration_.end() && last->second != id ? LateKind::Superseded : LateKind::Withdraw;
    late.request_type = std::move(reg.request_type);
    late.channel = std::move(reg.channel);
    late.pid = reg.pid;
    return late;
}

void ReplyLedger::withdrawal_sent(const std::string &id) { withdrawals_.insert(id); }

bool ReplyLedger::withdrawal_unanswered() const {
    if (!withdrawals_.empty()) {
        return true;
    }
    // Deregistrations that were sent as ordinary requests and timed out are kept by id in this
    // map, not in withdrawals_, so both places have to be checked.
    return std::any_of(timed_out_regs_.begin(), timed_out_regs_.end(), [](const auto &entry) {
        const std::string &type = entry.second.request_type;
        return type == proto::kDeregReq || type == proto::kConsumerDeregReq;
    });
}

void ReplyLedger::reset() {
    stale_acks_.clear();
    timed_out_counted_.clear();
    timed_out_regs_.clear();
    last_registration_.clear();
    withdrawals_.clear();
}

} // namespace quorvane::hub::internal
