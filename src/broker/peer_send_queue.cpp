#include "peer_send_queue.hpp"

#include <cerrno>
#include <utility>

namespace quorvane::broker::internal {

namespace {

// What a sent body keeps alive until ZeroMQ is done with it.
struct HeldBody {
    SharedText text;
    std::shared_ptr<void> account_owner;
    std::atomic<std::size_t> *waiting;
};

void release_body(void * /*data*/, void *hint) {
    auto *held = static_cast<HeldBody *>(hint);
    held->waiting->fetch_sub(held->text->size(), std::memory_order_relaxed);
    delete held;
}

// One part without waiting; a signal is no reason to give up a part.
zmq::send_result_t send_part(zmq::socket_t &router, zmq::message_t &part, zmq::send_flags flags) {
    for (;;) {
        try {
            return router.send(part, flags | zmq::send_flags::dontwait);
        } catch (const zmq::error_t &e) {
            if (e.num() != EINTR) throw;
        }
    }
}

} // namespace

PeerSendQueues::Outcome PeerSendQueues::send(zmq::socket_t &router, std::string_view identity,
                                             std::string_view kind, std::string_view type, const SharedText &body) {
    ++sends_;
    std::shared_ptr<Account> &slot = accounts_[std::string(identity)];
    if (!slot) slot = std::make_shared<Account>();
    const std::shared_ptr<Account> account = slot;
    const std::size_t waiting = account->waiting.load(std::memory_order_relaxed);
    if (waiting != 0 && waiting + body->size() > budget_) {
        ++account->drops_in_run;
        return Outcome::OverBudget;
    }

    zmq::message_t head(identity.data(), identity.size());
    try {
        if (!send_part(router, head, zmq::send_flags::sndmore)) {
            ++account->drops_in_run;
            return Outcome::QueueFull;
        }
    } catch (const zmq::error_t &e) {
        if (e.num() == EHOSTUNREACH) return Outcome::Unroutable;
        throw;
    }
    // Past the routing frame the message is committed: the rest never waits.
    zmq::message_t kind_part(kind.data(), kind.size());
    zmq::message_t type_part(type.data(), type.size());
    send_part(router, kind_part, zmq::send_flags::sndmore);
    send_part(router, type_part, zmq::send_flags::sndmore);
    account->waiting.fetch_add(body->size(), std::memory_order_relaxed);
    account->drops_in_run = 0;
    auto *held = new HeldBody{body, account, &account->waiting};
    // ZeroMQ owns `held` from here: release_body runs when the last copy of
    // the message is closed, sent or not.
    zmq::message_t body_part(const_cast<char *>(body->data()), body->size(), &release_body, held);
    send_part(router, body_part, zmq::send_flags::none);
    if (accounts_.size() >= prune_at_) prune_();
    return Outcome::Sent;
}

std::size_t PeerSendQueues::waiting_bytes(std::string_view identity) const {
    const auto it = accounts_.find(std::string(identity));
    return it == accounts_.end() ? 0 : it->second->waiting.load(std::memory_order_relaxed);
}

bool PeerSendQueues::first_drop_of_run(std::string_view identity) const {
    const auto it = accounts_.find(std::string(identity));
    return it != accounts_.end() && it->second->drops_in_run == 1;
}

void PeerSendQueues::prune_() {
    std::erase_if(accounts_, [](const auto &entry) { return entry.second->waiting.load() == 0; });
    prune_at_ = std::max<std::size_t>(64, accounts_.size() * 2);
}

} // namespace quorvane::broker::internal
