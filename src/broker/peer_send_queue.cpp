#include "peer_send_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "broker_log.hpp"

namespace quorvane::broker::internal {

using Clock = std::chrono::steady_clock;

// How often pump() looks for peers that stopped reading.
constexpr std::chrono::milliseconds kStallCheckInterval{100};
// Cut-off peers remembered at most; beyond it the oldest are served again
// (and cut off again if they still do not read).
constexpr std::size_t kMaxCutOffPeers = 4096;
// What a waiting query costs the hub before its build starts (its entry and
// the reply's state), counted in the total: a client that sends queries by
// the thousand meets the bound as one that asks for large replies does.
constexpr std::size_t kQueryCost = 1024;

// What ZeroMQ holds of one peer's messages. Written by the broker thread
// (hand-over) and ZeroMQ's I/O thread (free); relaxed: the counts are read
// as figures, nothing else is published through them.
struct PeerSendQueues::Account {
    std::atomic<std::size_t> unfreed{0};
    std::atomic<uint64_t> frees{0};
};

// A message for the peer, or a query whose reply is built in its place.
struct PeerSendQueues::Entry {
    std::string type;
    SharedText body;
    std::optional<SlicedReply> query;
};

// Broker thread only, except the account.
struct PeerSendQueues::Peer {
    std::deque<Entry> entries;
    std::size_t queued_bytes = 0;
    std::size_t queries = 0;
    std::shared_ptr<Account> account = std::make_shared<Account>();
    uint64_t frees_seen = 0;
    Clock::time_point last_progress = Clock::now();
};

// A body ZeroMQ holds for one peer or more: counted once in the hub's total
// while any copy is held. Destroyed by whichever thread frees the last copy.
struct TextHold {
    SharedText text;
    std::shared_ptr<std::atomic<std::size_t>> total;
    TextHold(SharedText t, std::shared_ptr<std::atomic<std::size_t>> sum) : text(std::move(t)), total(std::move(sum)) {
        total->fetch_add(text->size(), std::memory_order_relaxed);
    }
    ~TextHold() { total->fetch_sub(text->size(), std::memory_order_relaxed); }
    TextHold(const TextHold &) = delete;
    TextHold &operator=(const TextHold &) = delete;
};

namespace {

// What one handed message keeps alive until ZeroMQ frees it.
struct HeldBody {
    std::shared_ptr<TextHold> hold;
    std::shared_ptr<void> account_owner;
    std::atomic<std::size_t> *unfreed;
    std::atomic<uint64_t> *frees;
    std::size_t size;
};

void release_body(void * /*data*/, void *hint) {
    auto *held = static_cast<HeldBody *>(hint);
    held->unfreed->fetch_sub(held->size, std::memory_order_relaxed);
    held->frees->fetch_add(1, std::memory_order_relaxed);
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

// A routing id as text for a log line: generated ids are binary.
std::string printable_identity(std::string_view identity) {
    std::string out;
    for (const unsigned char c : identity) out += fmt::format("{:02x}", c);
    return out;
}

} // namespace

// Body text → its hold, so that a body sent to many peers is counted once.
// Broker thread only; the weak references expire on the I/O thread.
struct PeerSendQueues::HeldTexts {
    std::unordered_map<const std::string *, std::weak_ptr<TextHold>> holds;
    std::size_t prune_at = 256;
};

PeerSendQueues::PeerSendQueues(Limits limits)
    : limits_(limits), held_total_(std::make_shared<std::atomic<std::size_t>>(0)),
      held_texts_(std::make_unique<HeldTexts>()) {}

PeerSendQueues::~PeerSendQueues() = default;

PeerSendQueues::Peer &PeerSendQueues::peer_(std::string_view identity) {
    std::unique_ptr<Peer> &slot = peers_[std::string(identity)];
    if (!slot) slot = std::make_unique<Peer>();
    return *slot;
}

PeerSendQueues::Result PeerSendQueues::push(zmq::socket_t &router, std::string_view identity, std::string_view kind,
                                            std::string_view type, const SharedText &body) {
    const std::string id(identity);
    if (cut_off_peers_.count(id) != 0) return Result::Gone;
    Peer &peer = peer_(id);
    peer.entries.push_back(Entry{std::string(type), body, std::nullopt});
    peer.queued_bytes += body->size();
    queued_bytes_ += body->size();
    backlog_.insert(id);
    if (!flush_(router, kind, id, peer)) {
        drop_(id);
        return Result::Gone;
    }
    forget_if_idle_(id);
    return Result::Queued;
}

bool PeerSendQueues::push_query(std::string_view identity, std::string reply_type, SlicedReply reply) {
    const std::string id(identity);
    cut_off_peers_.erase(id);
    Peer &peer = peer_(id);
    if (peer.queries != 0 && total_bytes() >= limits_.total_bytes) {
        forget_if_idle_(id);
        return false;
    }
    peer.entries.push_back(Entry{std::move(reply_type), nullptr, std::move(reply)});
    ++queries_total_;
    if (++peer.queries == 1 && building_ != id) turns_.push_back(id);
    backlog_.insert(id);
    return true;
}

std::optional<PeerSendQueues::Build> PeerSendQueues::next_build() {
    if (!building_) {
        if (total_bytes() >= limits_.total_bytes) return std::nullopt;
        for (auto it = turns_.begin(); it != turns_.end(); ++it) {
            const Peer &peer = *peers_.at(*it);
            if (!peer.entries.front().query || peer.account->unfreed.load(std::memory_order_relaxed) != 0) continue;
            building_ = std::move(*it);
            turns_.erase(it);
            break;
        }
        if (!building_) return std::nullopt;
    }
    Entry &front = peers_.at(*building_)->entries.front();
    return Build{*building_, front.type, &*front.query};
}

bool PeerSendQueues::can_build() const {
    if (building_) return true;
    if (total_bytes() >= limits_.total_bytes) return false;
    return std::any_of(turns_.begin(), turns_.end(), [this](const std::string &id) {
        const Peer &peer = *peers_.at(id);
        return peer.entries.front().query && peer.account->unfreed.load(std::memory_order_relaxed) == 0;
    });
}

PeerSendQueues::Result PeerSendQueues::finish_build(zmq::socket_t &router, std::string_view kind, SharedText text) {
    const std::string id = std::move(*building_);
    building_.reset();
    building_bytes_ = 0;
    Peer &peer = *peers_.at(id);
    Entry &front = peer.entries.front();
    front.query.reset();
    front.body = std::move(text);
    peer.queued_bytes += front.body->size();
    queued_bytes_ += front.body->size();
    --queries_total_;
    // Its next query waits behind every other peer's.
    if (--peer.queries != 0) turns_.push_back(id);
    if (!flush_(router, kind, id, peer)) {
        drop_(id);
        return Result::Gone;
    }
    forget_if_idle_(id);
    return Result::Queued;
}

void PeerSendQueues::abandon_build() {
    const std::string id = std::move(*building_);
    building_.reset();
    building_bytes_ = 0;
    Peer &peer = *peers_.at(id);
    peer.entries.pop_front();
    --queries_total_;
    if (--peer.queries != 0) turns_.push_back(id);
    forget_if_idle_(id);
}

bool PeerSendQueues::flush_(zmq::socket_t &router, std::string_view kind, const std::string &identity, Peer &peer) {
    while (!peer.entries.empty()) {
        Entry &front = peer.entries.front();
        if (front.query) return true; // waits to be built
        const std::size_t unfreed = peer.account->unfreed.load(std::memory_order_relaxed);
        const std::size_t size = front.body->size();
        if (unfreed != 0 && unfreed + size > limits_.window_bytes) return true;
        if (size >= limits_.large_bytes && !take_large_send_()) return true;
        switch (hand_(router, kind, identity, peer, front)) {
        case Handed::Yes: break;
        case Handed::Full: return true;
        case Handed::Unroutable: return false;
        }
        peer.queued_bytes -= size;
        queued_bytes_ -= size;
        peer.entries.pop_front();
    }
    return true;
}

PeerSendQueues::Handed PeerSendQueues::hand_(zmq::socket_t &router, std::string_view kind,
                                             const std::string &identity, Peer &peer, Entry &entry) {
    ++sends_;
    zmq::message_t head(identity.data(), identity.size());
    try {
        if (!send_part(router, head, zmq::send_flags::sndmore)) return Handed::Full;
    } catch (const zmq::error_t &e) {
        if (e.num() == EHOSTUNREACH) return Handed::Unroutable;
        throw;
    }
    // Past the routing frame the message is committed: the rest never waits.
    zmq::message_t kind_part(kind.data(), kind.size());
    zmq::message_t type_part(entry.type.data(), entry.type.size());
    send_part(router, kind_part, zmq::send_flags::sndmore);
    send_part(router, type_part, zmq::send_flags::sndmore);

    std::weak_ptr<TextHold> &known = held_texts_->holds[entry.body.get()];
    std::shared_ptr<TextHold> hold = known.lock();
    if (!hold) {
        hold = std::make_shared<TextHold>(entry.body, held_total_);
        known = hold;
    }
    if (held_texts_->holds.size() >= held_texts_->prune_at) {
        std::erase_if(held_texts_->holds, [](const auto &e) { return e.second.expired(); });
        held_texts_->prune_at = std::max<std::size_t>(256, held_texts_->holds.size() * 2);
    }
    const std::size_t size = entry.body->size();
    // A stall is timed from the first byte ZeroMQ holds, not from long ago.
    if (peer.account->unfreed.fetch_add(size, std::memory_order_relaxed) == 0) peer.last_progress = Clock::now();
    auto *held = new HeldBody{std::move(hold), peer.account, &peer.account->unfreed, &peer.account->frees, size};
    // ZeroMQ owns `held` from here: release_body runs when the last copy of
    // the message is closed, sent or not.
    zmq::message_t body_part(const_cast<char *>(entry.body->data()), size, &release_body, held);
    send_part(router, body_part, zmq::send_flags::none);
    return Handed::Yes;
}

void PeerSendQueues::pump(zmq::socket_t &router, std::string_view kind) {
    const auto now = Clock::now();
    const bool check_stalls = now >= next_stall_check_;
    if (check_stalls) next_stall_check_ = now + kStallCheckInterval;
    std::vector<std::string> gone, stalled, idle;
    for (const std::string &id : backlog_) {
        Peer &peer = *peers_.at(id);
        const uint64_t frees = peer.account->frees.load(std::memory_order_relaxed);
        if (frees != peer.frees_seen) {
            peer.frees_seen = frees;
            peer.last_progress = now;
        }
        if (check_stalls && stalled_(peer, now)) {
            stalled.push_back(id);
        } else if (!flush_(router, kind, id, peer)) {
            gone.push_back(id);
        } else if (peer.entries.empty() && peer.account->unfreed.load(std::memory_order_relaxed) == 0) {
            idle.push_back(id);
        }
    }
    for (const std::string &id : stalled) cut_off_(id, *peers_.at(id));
    for (const std::string &id : gone) {
        blog<LogLevel::DEBUG>("Broker: peer {} has left — its queued messages dropped", printable_identity(id));
        drop_(id);
    }
    for (const std::string &id : idle) forget_if_idle_(id);
}

bool PeerSendQueues::take_large_send_() {
    const auto now = Clock::now();
    if (now >= large_slice_end_) {
        large_slice_end_ = now + limits_.slice;
        large_sends_left_ = limits_.large_per_slice;
    }
    if (large_sends_left_ == 0) return false;
    --large_sends_left_;
    return true;
}

bool PeerSendQueues::stalled_(Peer &peer, Clock::time_point now) {
    const std::size_t unfreed = peer.account->unfreed.load(std::memory_order_relaxed);
    if (unfreed == 0 || now - peer.last_progress < limits_.stall_time) return false;
    return peer.queued_bytes + unfreed > limits_.stall_bytes || peer.queries != 0;
}

void PeerSendQueues::cut_off_(const std::string &identity, Peer &peer) {
    blog<LogLevel::WARN>("Broker: peer {} does not read its messages ({} bytes waiting) — cut off, {} queued "
                         "message(s) and {} query(ies) dropped",
                         printable_identity(identity),
                         peer.queued_bytes + peer.account->unfreed.load(std::memory_order_relaxed),
                         peer.entries.size() - peer.queries, peer.queries);
    if (cut_off_peers_.size() >= kMaxCutOffPeers) cut_off_peers_.clear();
    cut_off_peers_.insert(identity);
    drop_(identity);
}

void PeerSendQueues::heard_from(std::string_view identity) {
    if (!cut_off_peers_.empty()) cut_off_peers_.erase(std::string(identity));
}

void PeerSendQueues::departed(std::string_view identity) {
    const std::string id(identity);
    if (peers_.count(id) == 0) return;
    blog<LogLevel::DEBUG>("Broker: peer {} has left — its queued messages and queries dropped",
                          printable_identity(id));
    drop_(id);
}

void PeerSendQueues::drop_(const std::string &identity) {
    const auto it = peers_.find(identity);
    if (it == peers_.end()) return;
    if (building_ == identity) {
        building_.reset();
        building_bytes_ = 0;
    }
    queued_bytes_ -= it->second->queued_bytes;
    queries_total_ -= it->second->queries;
    if (const auto turn = std::find(turns_.begin(), turns_.end(), identity); turn != turns_.end()) turns_.erase(turn);
    backlog_.erase(identity);
    peers_.erase(it); // what ZeroMQ holds keeps the account alive
}

void PeerSendQueues::forget_if_idle_(const std::string &identity) {
    const auto it = peers_.find(identity);
    if (it == peers_.end() || !it->second->entries.empty() || building_ == identity) return;
    if (it->second->account->unfreed.load(std::memory_order_relaxed) != 0) return;
    backlog_.erase(identity);
    peers_.erase(it);
}

std::size_t PeerSendQueues::total_bytes() const {
    return held_total_->load(std::memory_order_relaxed) + queued_bytes_ + building_bytes_ +
           queries_total_ * kQueryCost;
}

bool PeerSendQueues::has_backlog() const {
    return std::any_of(backlog_.begin(), backlog_.end(),
                       [this](const std::string &id) { return !peers_.at(id)->entries.empty(); });
}

std::size_t PeerSendQueues::unfreed_bytes(std::string_view identity) const {
    const auto it = peers_.find(std::string(identity));
    return it == peers_.end() ? 0 : it->second->account->unfreed.load(std::memory_order_relaxed);
}

} // namespace quorvane::broker::internal
