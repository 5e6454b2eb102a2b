#include "peer_send_queue.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "broker_log.hpp"

namespace quorvane::broker::internal {

using Clock = std::chrono::steady_clock;

// How often pump() looks for peers that stopped reading.
constexpr std::chrono::milliseconds kStallCheckInterval{100};
// A peer's connection is asked what it took (two system calls) only once no
// message of it was freed for this long (a reader's frees tell it already),
// or half the idle or the not-reading time if shorter, and then again after
// twice as long each time its mark stayed put, up to kMaxProbeGap: a
// thousand peers that hold what they never take cost a few hundred calls a
// second. Deciding that a peer is idle or does not read asks afresh.
constexpr std::chrono::milliseconds kProbeInterval{1000};
constexpr std::chrono::milliseconds kMaxProbeGap{8000};
// Cut-off peers whose messages are dropped, at most; beyond it they are all
// served again (behind their notices), and cut off again if they still do
// not read.
constexpr std::size_t kMaxCutOffPeers = 4096;
// What a waiting query costs the hub before its build starts (its entry and
// the reply's state), counted in the total: a client that sends queries by
// the thousand meets the bound as one that asks for large replies does.
constexpr std::size_t kQueryCost = 1024;
// What a queued message costs besides its body (its entry, the body's
// control block): a client owed small answers by the thousand meets its
// bound as one owed large ones does.
constexpr std::size_t kEntryCost = 256;
// Idle peer records kept before the stale ones are looked for.
constexpr std::size_t kMinRecordsPruneAt = 1024;

// What ZeroMQ holds of one peer's messages. Written by the broker thread
// (hand-over) and ZeroMQ's I/O thread (free); relaxed: the counts are read
// as figures, nothing else is published through them.
struct PeerSendQueues::Account {
    explicit Account(std::string id) : identity(std::move(id)) {}
    const std::string identity; // broker thread only
    // On the freed list, not yet looked at by the broker thread.
    std::atomic<bool> listed{false};
    std::atomic<std::size_t> unfreed{0};
    std::atomic<std::size_t> unfreed_deliveries{0}; // the part of `unfreed` sent on behalf of others
    std::atomic<uint64_t> frees{0};
    std::atomic<uint64_t> freed_bytes{0};
};

// A message for the peer; a query whose reply is built in its place (its
// "busy" answer in `busy_type` and `body` until then); or the cut-off notice,
// whose body is written when it goes.
struct PeerSendQueues::Entry {
    std::string type{};
    SharedText body{};
    std::optional<SlicedReply> query{};
    std::string busy_type{};
    bool notice = false;
    Owed owed = Owed::Answer;
    SharedText failed{}; // a query's answer (of `busy_type`) when its reply cannot be built
    bool built = false; // a whole-registry reply: bounded by the reply bound, not the hub's owed bound
};

// Broker thread only, except the account.
struct PeerSendQueues::Peer {
    std::deque<Entry> entries;
    std::size_t queued_bytes = 0;   // bodies of entries that are not queries
    std::size_t delivery_bytes = 0; // the part of queued_bytes sent on behalf of others
    std::size_t queries = 0;
    // Its queries dropped at its bound since its last notice of them.
    uint64_t queries_dropped = 0;
    std::shared_ptr<Account> account;
    // What was seen of its reading: frees, the connection's mark, the last
    // time either moved, and bytes taken in the current and the previous half
    // of the rate window.
    uint64_t frees_seen = 0;
    uint64_t freed_bytes_seen = 0;
    std::optional<Progress> mark;
    Clock::time_point last_probe{};
    Clock::duration probe_gap{}; // until the next scheduled probe; zero: the first gap
    Clock::time_point last_progress = Clock::now();
    Clock::time_point half_start = Clock::now();
    uint64_t bytes_this_half = 0;
    uint64_t bytes_last_half = 0;
    Clock::time_point disconnect_tried{};
    // Cut off: messages for it are dropped (and counted) until it is served again.
    bool cut_off = false;
    // Cut off for falling behind what it is owed (not for not reading): its
    // notice goes as soon as the window admits it, and closing notices stay.
    bool behind = false;
    // Cut off at the hub-wide bound while it read: told it fell behind.
    bool slow = false;
    uint64_t dropped = 0;
    // On the retry list: waits on the hub, not on its own frees.
    bool retry = false;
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

// Accounts with frees the broker thread has not looked at yet, each once.
struct FreedList {
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> accounts;
};

namespace {

// What one handed message keeps alive until ZeroMQ frees it.
struct HeldBody {
    std::shared_ptr<TextHold> hold;
    std::shared_ptr<void> account_owner;
    std::atomic<bool> *listed;
    FreedList *freed;
    std::atomic<std::size_t> *unfreed;
    std::atomic<std::size_t> *unfreed_deliveries; // null for answers and closing notices
    std::shared_ptr<void> counts_owner;           // keeps `held_messages` alive
    std::shared_ptr<void> freed_owner;            // keeps `freed` alive
    std::atomic<uint64_t> *frees;
    std::atomic<uint64_t> *freed_bytes;
    std::atomic<std::size_t> *held_messages; // over all peers
    std::size_t size;
};

void release_body(void * /*data*/, void *hint) {
    auto *held = static_cast<HeldBody *>(hint);
    held->unfreed->fetch_sub(held->size, std::memory_order_relaxed);
    if (held->unfreed_deliveries != nullptr) held->unfreed_deliveries->fetch_sub(held->size, std::memory_order_relaxed);
    held->freed_bytes->fetch_add(held->size, std::memory_order_relaxed);
    held->frees->fetch_add(1, std::memory_order_relaxed);
    held->held_messages->fetch_sub(1, std::memory_order_relaxed);
    // Release: the counts above are seen by whoever takes the account off the list.
    if (!held->listed->exchange(true, std::memory_order_acq_rel)) {
        const std::lock_guard lock(held->freed->mutex);
        held->freed->accounts.push_back(held->account_owner);
    }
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

// Queued bodies, each counted once in the hub's total however many peers it
// is queued for (one text for all the recipients of a broadcast).
struct PeerSendQueues::QueuedTexts {
    std::unordered_map<const std::string *, std::size_t> uses;
    std::size_t bytes = 0;
};

PeerSendQueues::PeerSendQueues(Limits limits, std::string notice_type, CutOffNotice notice,
                               QueriesNotice queries_notice)
    : limits_(limits), notice_type_(std::move(notice_type)), notice_(std::move(notice)),
      queries_notice_(std::move(queries_notice)), held_total_(std::make_shared<std::atomic<std::size_t>>(0)),
      held_messages_(std::make_shared<std::atomic<std::size_t>>(0)), held_texts_(std::make_unique<HeldTexts>()),
      queued_texts_(std::make_unique<QueuedTexts>()), freed_(std::make_shared<FreedList>()) {}

PeerSendQueues::~PeerSendQueues() = default;

PeerSendQueues::Peer &PeerSendQueues::peer_(std::string_view identity) {
    const auto [it, added] = peers_.try_emplace(std::string(identity));
    if (added) {
        it->second = std::make_unique<Peer>();
        it->second->account = std::make_shared<Account>(it->first);
    }
    return *it->second;
}

void PeerSendQueues::count_in_(Peer &peer, const Entry &entry) {
    const std::size_t size = entry.body->size();
    peer.queued_bytes += size;
    queued_bytes_ += size;
    if (entry.owed == Owed::Delivery) peer.delivery_bytes += size + kEntryCost;
    ++queued_entries_;
    if (entry.built) built_queued_bytes_ += size;
    if (queued_texts_->uses[entry.body.get()]++ == 0) queued_texts_->bytes += size;
}

void PeerSendQueues::count_out_(Peer &peer, const Entry &entry) {
    const std::size_t size = entry.body->size();
    peer.queued_bytes -= size;
    queued_bytes_ -= size;
    if (entry.owed == Owed::Delivery) peer.delivery_bytes -= size + kEntryCost;
    --queued_entries_;
    if (entry.built) built_queued_bytes_ -= size;
    const auto it = queued_texts_->uses.find(entry.body.get());
    if (--it->second == 0) {
        queued_texts_->bytes -= size;
        queued_texts_->uses.erase(it);
    }
}

// Queries are not counted until answered; a notice is once its body is written.
bool PeerSendQueues::counted_(const Entry &entry) { return !entry.query && entry.body; }

PeerSendQueues::Result PeerSendQueues::push(zmq::socket_t &router, std::string_view identity, std::string_view kind,
                                            std::string_view type, const SharedText &body, Owed owed) {
    const std::string id(identity);
    Peer &peer = peer_(id);
    // A peer cut off for falling behind still gets its answers and learns
    // that its channel closed.
    if (peer.cut_off && !(peer.behind && owed != Owed::Delivery)) {
        ++peer.dropped;
        return Result::Gone;
    }
    if (owed == Owed::Delivery) {
        const std::size_t delivering =
            peer.delivery_bytes + peer.account->unfreed_deliveries.load(std::memory_order_relaxed);
        if (delivering != 0 && delivering + body->size() + kEntryCost > limits_.peer_owed_bytes) {
            cut_off_(id, peer, CutOff::Behind);
            ++peer.dropped;
            settle_(router, kind, id, peer);
            check_();
            return Result::Gone;
        }
    }
    peer.entries.push_back(Entry{.type = std::string(type), .body = body, .owed = owed});
    count_in_(peer, peer.entries.back());
    enter_backlog_(id, peer);
    return settle_(router, kind, id, peer);
}

PeerSendQueues::Result PeerSendQueues::settle_(zmq::socket_t &router, std::string_view kind,
                                               const std::string &identity, Peer &peer) {
    if (!flush_(router, kind, identity, peer)) {
        drop_(identity);
        return Result::Gone;
    }
    if (hub_owed_bytes() > limits_.hub_owed_bytes) keep_hub_bound_(router, kind);
    forget_if_idle_(identity);
    return Result::Queued;
}

bool PeerSendQueues::take_query(std::string_view identity) {
    const auto it = peers_.find(std::string(identity));
    if (it == peers_.end()) return true;
    Peer &peer = *it->second;
    // A cut-off peer's answer is dropped and counted as any message for it.
    if (peer.cut_off) return true;
    // Once one is dropped, the rest are until the notice goes: none is answered out of order.
    if (peer.queries_dropped == 0 && asking_owed_(it->first, peer) < limits_.peer_owed_bytes) return true;
    if (peer.queries_dropped++ == 0)
        blog<LogLevel::WARN>("Broker: peer {} is owed {} bytes of answers, over its bound — its requests are dropped "
                             "until it has read them",
                             printable_identity(it->first), asking_owed_(it->first, peer));
    refused_peers_.insert(it->first);
    return false;
}

bool PeerSendQueues::push_query(std::string_view identity, std::string reply_type, SlicedReply reply,
                                std::string busy_type, SharedText busy, SharedText failed) {
    const std::string id(identity);
    heard_from(id);
    Peer &peer = peer_(id);
    if (peer.queries != 0 && total_bytes() >= limits_.total_bytes) {
        forget_if_idle_(id);
        return false;
    }
    peer.entries.push_back(Entry{.type = std::move(reply_type),
                                 .body = std::move(busy),
                                 .query = std::move(reply),
                                 .busy_type = std::move(busy_type),
                                 .failed = std::move(failed)});
    ++queries_total_;
    if (++peer.queries == 1 && building_ != id) turns_.push_back(id);
    enter_backlog_(id, peer);
    waiting_ = true;
    return true;
}

std::optional<PeerSendQueues::Build> PeerSendQueues::next_build(zmq::socket_t &router, std::string_view kind) {
    while (!building_) {
        const auto it = std::find_if(turns_.begin(), turns_.end(), [this](const std::string &id) {
            const Peer &peer = *peers_.at(id);
            return peer.entries.front().query && peer.account->unfreed.load(std::memory_order_relaxed) == 0;
        });
        if (it == turns_.end()) return std::nullopt;
        std::string id = std::move(*it);
        turns_.erase(it);
        if (total_bytes() < limits_.total_bytes) {
            building_ = std::move(id);
            break;
        }
        // Its turn has come and the hub is at its bound: answered now, so
        // that nothing behind it waits on bytes that others pin.
        Peer &peer = *peers_.at(id);
        answer_busy_(peer);
        if (peer.queries != 0) turns_.push_back(id);
        if (!flush_(router, kind, id, peer)) drop_(id);
    }
    Entry &front = peers_.at(*building_)->entries.front();
    return Build{*building_, front.type, &*front.query};
}

void PeerSendQueues::answer_busy_(Peer &peer) {
    Entry &front = peer.entries.front();
    front.query.reset();
    front.type = std::move(front.busy_type);
    count_in_(peer, front);
    --peer.queries;
    --queries_total_;
}

bool PeerSendQueues::can_build() const {
    if (building_) return true;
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
    front.built = true;
    count_in_(peer, front);
    --queries_total_;
    // Its next query waits behind every other peer's.
    if (--peer.queries != 0) turns_.push_back(id);
    return settle_(router, kind, id, peer);
}

void PeerSendQueues::abandon_build(zmq::socket_t &router, std::string_view kind) {
    const std::string id = std::move(*building_);
    building_.reset();
    building_bytes_ = 0;
    Peer &peer = *peers_.at(id);
    Entry &front = peer.entries.front();
    front.query.reset();
    front.type = std::move(front.busy_type);
    front.body = std::move(front.failed);
    count_in_(peer, front);
    --queries_total_;
    if (--peer.queries != 0) turns_.push_back(id);
    settle_(router, kind, id, peer);
}

bool PeerSendQueues::flush_(zmq::socket_t &router, std::string_view kind, const std::string &identity, Peer &peer) {
    // Stops with entries left: what lets them on later is its own frees, or
    // (`retry`) a change of the hub's.
    const auto wait = [&](bool retry) {
        if (!peer.cut_off) waiting_ = true;
        if (retry && !peer.retry) {
            peer.retry = true;
            retry_.push_back(identity);
        }
        return true;
    };
    while (!peer.entries.empty()) {
        Entry &front = peer.entries.front();
        if (front.query) return wait(false); // waits to be built
        const std::size_t unfreed = peer.account->unfreed.load(std::memory_order_relaxed);
        if (front.notice) {
            // A peer that did not read is told once it has read all that
            // ZeroMQ held, or has spoken; one that fell behind at once.
            if (peer.cut_off && !peer.behind && unfreed != 0) return wait(false);
            if (!front.body && peer.dropped == 0) { // nothing was lost: nothing to tell
                serve_again_(identity, peer);
                peer.entries.pop_front();
                continue;
            }
            // Written afresh at each try: what is dropped while it waits counts too.
            if (front.body) count_out_(peer, front);
            front.type = notice_type_;
            front.body = notice_(peer.behind ? CutOff::Behind : peer.slow ? CutOff::Slow : CutOff::NotReading,
                                 peer.dropped);
            count_in_(peer, front);
        }
        const std::size_t size = front.body->size();
        // Holding nothing, no free of its own will come to let it on.
        if (!window_admits_(peer, unfreed, size, front.built)) return wait(unfreed == 0);
        if (size >= limits_.large_bytes && !take_large_send_()) return wait(true);
        switch (hand_(router, kind, identity, peer, front)) {
        case Handed::Yes: break;
        case Handed::Full: return wait(true);
        case Handed::Unroutable: return false;
        }
        count_out_(peer, front);
        if (front.notice) {
            peer.dropped = 0;
            serve_again_(identity, peer);
        }
        peer.entries.pop_front();
    }
    return true;
}

void PeerSendQueues::serve_again_(const std::string &identity, Peer &peer) {
    peer.cut_off = false;
    peer.behind = false;
    peer.slow = false;
    cut_off_peers_.erase(identity);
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
    if (peer.account->unfreed.fetch_add(size, std::memory_order_relaxed) == 0) {
        peer.last_progress = Clock::now();
        peer.mark.reset();
        peer.probe_gap = {};
    }
    std::atomic<std::size_t> *deliveries = nullptr;
    if (entry.owed == Owed::Delivery) {
        deliveries = &peer.account->unfreed_deliveries;
        deliveries->fetch_add(size, std::memory_order_relaxed);
    }
    held_messages_->fetch_add(1, std::memory_order_relaxed);
    auto *held = new HeldBody{.hold = std::move(hold),
                              .account_owner = peer.account,
                              .listed = &peer.account->listed,
                              .freed = freed_.get(),
                              .unfreed = &peer.account->unfreed,
                              .unfreed_deliveries = deliveries,
                              .counts_owner = held_messages_,
                              .freed_owner = freed_,
                              .frees = &peer.account->frees,
                              .freed_bytes = &peer.account->freed_bytes,
                              .held_messages = held_messages_.get(),
                              .size = size};
    // ZeroMQ owns `held` from here: release_body runs when the last copy of
    // the message is closed, sent or not.
    zmq::message_t body_part(const_cast<char *>(entry.body->data()), size, &release_body, held);
    send_part(router, body_part, zmq::send_flags::none);
    return Handed::Yes;
}

std::vector<PeerSendQueues::Peer *> PeerSendQueues::due_(Clock::time_point now, bool everyone) {
    std::vector<Peer *> due;
    std::vector<std::shared_ptr<void>> freed;
    {
        const std::lock_guard lock(freed_->mutex);
        freed.swap(freed_->accounts);
    }
    for (const std::shared_ptr<void> &owner : freed) {
        auto *account = static_cast<Account *>(owner.get());
        // Acquire: the counts of the frees that listed it are seen from here.
        account->listed.exchange(false, std::memory_order_acq_rel);
        const auto it = backlog_.find(account->identity);
        if (it != backlog_.end() && it->second->account.get() == account) {
            if (!everyone) due.push_back(it->second);
            continue;
        }
        // Freed after its record left the backlog: its reading still counts,
        // as of now, not as of whenever it is next looked at.
        const auto kept = peers_.find(account->identity);
        if (kept != peers_.end() && kept->second->account.get() == account)
            note_progress_(kept->first, *kept->second, now, Look::None);
    }
    if (everyone || now >= next_retry_) {
        next_retry_ = now + limits_.slice;
        for (const std::string &id : std::exchange(retry_, {})) {
            const auto it = peers_.find(id);
            if (it == peers_.end()) continue;
            it->second->retry = false;
            if (!everyone && backlog_.count(id) != 0) due.push_back(it->second.get());
        }
    }
    if (everyone) {
        waiting_ = false;
        due.reserve(backlog_.size());
        for (const auto &[id, peer] : backlog_) due.push_back(peer);
    }
    return due;
}

void PeerSendQueues::pump(zmq::socket_t &router, std::string_view kind) {
    const auto now = Clock::now();
    const bool check_stalls = now >= next_stall_check_;
    if (check_stalls) next_stall_check_ = now + kStallCheckInterval;
    // A pass costs what changed: peers with frees, and once a slice those
    // waiting on the hub; every peer held is looked at only at the stall check.
    const std::vector<Peer *> due = due_(now, check_stalls);
    std::vector<std::string> gone, stalled, idle;
    for (Peer *peer_ptr : due) {
        Peer &peer = *peer_ptr;
        const std::string &id = peer.account->identity;
        note_progress_(id, peer, now, check_stalls ? Look::Scheduled : Look::None);
        // Judged on what the connection says now, not on a backed-off probe.
        if (check_stalls && not_reading_(peer, now) && (may_disconnect_(peer, now) || stall_cuts_(peer)))
            note_progress_(id, peer, now, Look::Fresh);
        if (check_stalls && not_reading_(peer, now)) {
            stalled.push_back(id);
            if (!peer.entries.empty() && !peer.cut_off) waiting_ = true;
        } else if (!flush_(router, kind, id, peer)) {
            gone.push_back(id);
        } else if (peer.entries.empty() && peer.account->unfreed.load(std::memory_order_relaxed) == 0) {
            idle.push_back(id);
        }
    }
    // Before anything here can drop a record `due` points to.
    tell_dropped_queries_(router, kind, check_stalls ? nullptr : &due);
    for (const std::string &id : stalled) {
        const auto it = peers_.find(id);
        if (it == peers_.end()) continue; // left while told of its dropped requests
        Peer &peer = *it->second;
        // Only its connection's end frees what ZeroMQ holds for it.
        if (may_disconnect_(peer, now)) {
            peer.disconnect_tried = now;
            if (disconnect_(id)) {
                blog<LogLevel::WARN>("Broker: peer {} took no byte for {} s with {} bytes held — disconnected",
                                     printable_identity(id),
                                     std::chrono::duration_cast<std::chrono::seconds>(now - peer.last_progress).count(),
                                     peer.account->unfreed.load(std::memory_order_relaxed));
                drop_(id);
                continue;
            }
        }
        if (stall_cuts_(peer)) cut_off_(id, peer, CutOff::NotReading);
    }
    for (const std::string &id : gone) {
        blog<LogLevel::DEBUG>("Broker: peer {} has left — its queued messages dropped", printable_identity(id));
        drop_(id);
    }
    if (hub_owed_bytes() > limits_.hub_owed_bytes) keep_hub_bound_(router, kind);
    for (const std::string &id : idle) forget_if_idle_(id);
    check_();
}

void PeerSendQueues::tell_dropped_queries_(zmq::socket_t &router, std::string_view kind,
                                           const std::vector<Peer *> *only) {
    if (refused_peers_.empty()) return;
    std::vector<std::string> told;
    // Room again: half its bound, so that a peer at the edge is not told once per query.
    const auto has_room = [&](const std::string &id, const Peer &peer) {
        if (asking_owed_(id, peer) <= limits_.peer_owed_bytes / 2) told.push_back(id);
    };
    if (only == nullptr) {
        for (const std::string &id : refused_peers_) has_room(id, *peers_.at(id));
    } else {
        // Its owed bytes fall only as ZeroMQ frees them (or at a cut-off, which forgets the count).
        for (const Peer *peer : *only)
            if (peer->queries_dropped != 0 && refused_peers_.count(peer->account->identity) != 0)
                has_room(peer->account->identity, *peer);
    }
    for (const std::string &id : told) {
        if (refused_peers_.erase(id) == 0) continue; // listed twice
        const auto it = peers_.find(id);
        if (it == peers_.end()) continue;
        const uint64_t dropped = std::exchange(it->second->queries_dropped, 0);
        blog<LogLevel::INFO>("Broker: peer {} has read what it was owed — told of its {} dropped request(s)",
                             printable_identity(id), dropped);
        push(router, id, kind, notice_type_, queries_notice_(dropped), Owed::Answer);
    }
}

void PeerSendQueues::keep_hub_bound_(zmq::socket_t &router, std::string_view kind) {
    const auto now = Clock::now();
    // Each peer at most once per call: what a cut-off keeps (its notice, its
    // closing notices) cannot be dropped again.
    std::unordered_set<std::string> cut;
    std::unordered_set<std::string> probed; // asked afresh in this call
    while (hub_owed_bytes() > limits_.hub_owed_bytes) {
        // The backlog is the peers holding (an emptied one leaves it as its frees are seen).
        const std::size_t fair_share = limits_.hub_owed_bytes / std::max<std::size_t>(backlog_.size(), 1);
        // Ranked by what it has not taken: first a peer whose connection took
        // nothing for the idle time, then one above its fair share.
        const std::string *pick = nullptr;
        bool pick_idle = false;
        std::size_t pick_holds = 0;
        for (const auto &[id, peer_ptr] : backlog_) {
            const Peer &peer = *peer_ptr;
            if (peer.cut_off || cut.count(id) != 0 || (peer.queued_bytes == 0 && peer.queries == 0)) continue;
            // Idle: ZeroMQ holds bytes for it that it does not take. One
            // handed nothing (a newcomer at the bound) took nothing because
            // it was given nothing.
            const bool idle = peer.account->unfreed.load(std::memory_order_relaxed) != 0 &&
                              now - peer.last_progress >= limits_.idle_time;
            const std::size_t holds = owed_(id, peer);
            if (!idle && holds <= fair_share) continue;
            if (std::tie(idle, holds) > std::tie(pick_idle, pick_holds)) {
                pick = &id;
                pick_idle = idle;
                pick_holds = holds;
            }
        }
        if (pick == nullptr) return;
        const std::string id = *pick;
        Peer &peer = *peers_.at(id);
        // Idle on what its connection says now: ranked again if it took bytes.
        if (pick_idle && probed.insert(id).second) {
            note_progress_(id, peer, now, Look::Fresh);
            if (now - peer.last_progress < limits_.idle_time) continue;
        }
        cut.insert(id);
        // One that reads keeps its answers when it has deliveries to lose.
        const CutOff why = pick_idle ? CutOff::NotReading : peer.delivery_bytes != 0 ? CutOff::Behind : CutOff::Slow;
        blog<LogLevel::WARN>("Broker: the hub is at its bound ({} bytes queued in all) — peer {}, holding {} bytes "
                             "{}, is cut off",
                             hub_owed_bytes(), printable_identity(id), pick_holds,
                             pick_idle ? "and taking none" : fmt::format("over its share of {}", fair_share));
        cut_off_(id, peer, why);
        if (!flush_(router, kind, id, peer)) drop_(id);
    }
}

void PeerSendQueues::note_progress_(const std::string &identity, Peer &peer, Clock::time_point now, Look look) {
    uint64_t bytes = 0;
    bool moved = false;
    const uint64_t frees = peer.account->frees.load(std::memory_order_relaxed);
    if (frees != peer.frees_seen) {
        const uint64_t freed = peer.account->freed_bytes.load(std::memory_order_relaxed);
        bytes = freed - peer.freed_bytes_seen;
        peer.frees_seen = frees;
        peer.freed_bytes_seen = freed;
        moved = true;
    }
    // Within a message: what the connection took, once frees have not told
    // it for a while (a large message on a slow link is freed only once
    // wholly written).
    // A mark is taken before either decision is due, so that the fresh look then can tell movement.
    const Clock::duration first_gap =
        std::min<Clock::duration>({kProbeInterval, limits_.idle_time / 2, limits_.pause_time / 2});
    if (moved) peer.probe_gap = first_gap;
    const bool due = look == Look::Fresh ? peer.last_probe != now
                                         : look == Look::Scheduled && now - peer.last_progress >= first_gap &&
                                               now - peer.last_probe >= std::max(peer.probe_gap, first_gap);
    if (due && probe_ && peer.account->unfreed.load(std::memory_order_relaxed) != 0) {
        peer.last_probe = now;
        const std::optional<Progress> seen = probe_(identity);
        bool taken = false;
        if (seen && peer.mark && seen->counts_bytes == peer.mark->counts_bytes && seen->mark != peer.mark->mark) {
            taken = true;
            if (seen->counts_bytes && seen->mark > peer.mark->mark) bytes += seen->mark - peer.mark->mark;
        }
        peer.mark = seen;
        peer.probe_gap =
            taken ? first_gap : std::min<Clock::duration>(2 * std::max(peer.probe_gap, first_gap), kMaxProbeGap);
        moved = moved || taken;
    }
    if (moved) peer.last_progress = now;
    const auto half = limits_.rate_window / 2;
    if (now - peer.half_start >= half) {
        peer.bytes_last_half = now - peer.half_start >= 2 * half ? 0 : peer.bytes_this_half;
        peer.bytes_this_half = 0;
        peer.half_start = now;
    }
    peer.bytes_this_half += bytes;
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

bool PeerSendQueues::may_disconnect_(const Peer &peer, Clock::time_point now) const {
    return disconnect_ && now - peer.disconnect_tried >= kProbeInterval;
}

bool PeerSendQueues::stall_cuts_(const Peer &peer) const {
    const std::size_t holds = peer.queued_bytes + peer.account->unfreed.load(std::memory_order_relaxed);
    return !peer.cut_off && (holds > limits_.stall_bytes || peer.queries != 0);
}

bool PeerSendQueues::not_reading_(const Peer &peer, Clock::time_point now) const {
    const std::size_t unfreed = peer.account->unfreed.load(std::memory_order_relaxed);
    if (unfreed == 0 || now - peer.last_progress < limits_.pause_time) return false;
    // A long pause is a fast reader's right: at the rate over the window.
    const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.rate_window).count();
    return (peer.bytes_last_half + peer.bytes_this_half) * 1000 < limits_.read_rate * static_cast<uint64_t>(window_ms);
}

bool PeerSendQueues::window_admits_(const Peer &peer, std::size_t unfreed, std::size_t size, bool built) const {
    // A message larger than the window still goes, alone; a whole-registry
    // reply so whatever the hub holds (the reply bound holds it).
    if (unfreed != 0) {
        if (unfreed + size > limits_.window_bytes) return false;
    } else if (built) {
        return true;
    }
    // The window is granted out of the hub-wide bound: at it, a peer holds
    // no more than its share of it (the bound over the peers holding), so a
    // connection that takes nothing gets nothing more.
    const std::size_t total = total_bytes();
    if (total < limits_.hub_owed_bytes) return true;
    if (unfreed + size <= limits_.hub_owed_bytes / std::max<std::size_t>(backlog_.size(), 1)) return true;
    if (unfreed != 0) return false;
    // Holding nothing, one message beyond the share goes to a connection that
    // lately took as much, or while ZeroMQ holds under the bound again: a
    // crowd of connections that never read pins no message each.
    const std::size_t held = held_total_->load(std::memory_order_relaxed) +
                             held_messages_->load(std::memory_order_relaxed) * kEntryCost;
    return held + size <= limits_.hub_owed_bytes || recent_bytes_(peer, Clock::now()) >= size;
}

uint64_t PeerSendQueues::recent_bytes_(const Peer &peer, Clock::time_point now) const {
    // Frees since the last look count too: a reader's record leaves the
    // backlog as soon as it has taken everything.
    const uint64_t unseen = peer.account->freed_bytes.load(std::memory_order_relaxed) - peer.freed_bytes_seen;
    const auto age = now - peer.half_start;
    const auto half = limits_.rate_window / 2;
    if (age >= 2 * half) return unseen;
    return unseen + peer.bytes_this_half + (age < half ? peer.bytes_last_half : 0);
}

void PeerSendQueues::cut_off_(const std::string &identity, Peer &peer, CutOff why) {
    const bool behind = why == CutOff::Behind;
    const std::size_t waiting = peer.queued_bytes + peer.account->unfreed.load(std::memory_order_relaxed);
    const std::size_t queries = behind ? 0 : peer.queries;
    if (!behind) withdraw_queries_(identity, peer);
    // The notice (first when it already waits; behind the query being built)
    // and, for a peer that fell behind, all but its deliveries stay; the rest
    // is dropped and counted.
    std::deque<Entry> kept;
    std::optional<Entry> notice;
    uint64_t dropped = 0;
    for (Entry &entry : peer.entries) {
        if (entry.notice) {
            notice = std::move(entry);
            continue;
        }
        if (behind && (entry.owed != Owed::Delivery || entry.query)) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (counted_(entry)) count_out_(peer, entry);
        ++dropped;
    }
    const bool notice_waits = notice.has_value();
    if (!notice) notice = Entry{.notice = true};
    const bool built_first = building_ == identity && !kept.empty() && kept.front().query;
    kept.insert(built_first ? std::next(kept.begin()) : kept.begin(), std::move(*notice));
    peer.entries = std::move(kept);
    // Told once per cut-off that drops something: a peer that keeps asking
    // without reading is cut off again at every look.
    if (notice_waits || dropped == 0)
        blog<LogLevel::DEBUG>("Broker: peer {} cut off again — {} more message(s) dropped",
                              printable_identity(identity), dropped);
    else if (!behind)
        blog<LogLevel::WARN>("Broker: peer {} {} ({} bytes waiting) — cut off, {} queued message(s) and {} "
                             "query(ies) dropped",
                             printable_identity(identity),
                             why == CutOff::Slow ? "reads slower than its messages come" : "does not read its messages",
                             waiting, dropped - queries, queries);
    else
        blog<LogLevel::WARN>("Broker: peer {} reads slower than its deliveries come ({} bytes owed) — cut off, {} "
                             "queued deliveries dropped, its answers kept, served again once told",
                             printable_identity(identity), waiting, dropped);
    if (behind) {
        peer.dropped += dropped;
    } else {
        // Its queries dropped at its bound are told in the same count.
        peer.dropped += dropped + std::exchange(peer.queries_dropped, 0);
        refused_peers_.erase(identity);
    }
    peer.cut_off = true;
    peer.behind = behind;
    peer.slow = why == CutOff::Slow;
    enter_backlog_(identity, peer);
    if (cut_off_peers_.size() >= kMaxCutOffPeers) {
        for (const std::string &id : cut_off_peers_) {
            peers_.at(id)->cut_off = false;
            peers_.at(id)->behind = false;
            peers_.at(id)->slow = false;
        }
        cut_off_peers_.clear();
    }
    cut_off_peers_.insert(identity);
}

void PeerSendQueues::heard_from(std::string_view identity) {
    if (cut_off_peers_.empty()) return;
    const auto it = cut_off_peers_.find(std::string(identity));
    if (it == cut_off_peers_.end()) return;
    Peer &peer = *peers_.at(*it);
    peer.cut_off = false;
    peer.behind = false;
    peer.slow = false;
    cut_off_peers_.erase(it);
}

void PeerSendQueues::departed(std::string_view identity) {
    const std::string id(identity);
    if (peers_.count(id) == 0) return;
    blog<LogLevel::DEBUG>("Broker: peer {} has left — its queued messages and queries dropped",
                          printable_identity(id));
    drop_(id);
}

void PeerSendQueues::withdraw_queries_(const std::string &identity, Peer &peer) {
    if (building_ == identity) {
        building_.reset();
        building_bytes_ = 0;
    }
    if (const auto turn = std::find(turns_.begin(), turns_.end(), identity); turn != turns_.end()) turns_.erase(turn);
    queries_total_ -= peer.queries;
    peer.queries = 0;
}

void PeerSendQueues::drop_(const std::string &identity) {
    const auto it = peers_.find(identity);
    if (it == peers_.end()) return;
    Peer &peer = *it->second;
    withdraw_queries_(identity, peer);
    for (const Entry &entry : peer.entries)
        if (counted_(entry)) count_out_(peer, entry);
    backlog_.erase(identity);
    cut_off_peers_.erase(identity);
    refused_peers_.erase(identity);
    peers_.erase(it); // what ZeroMQ holds keeps the account alive
}

bool PeerSendQueues::idle_(const std::string &identity, const Peer &peer) const {
    return peer.entries.empty() && peer.queries == 0 && peer.queries_dropped == 0 && !peer.cut_off &&
           building_ != identity && peer.account->unfreed.load(std::memory_order_relaxed) == 0;
}

void PeerSendQueues::enter_backlog_(const std::string &identity, Peer &peer) {
    // A kept record's last move is long past: it has held nothing since.
    if (backlog_.try_emplace(identity, &peer).second) peer.last_progress = Clock::now();
}

void PeerSendQueues::forget_if_idle_(const std::string &identity) {
    const auto it = peers_.find(identity);
    if (it == peers_.end() || !idle_(it->first, *it->second)) return;
    // What it took since the last pass is noted before it leaves the backlog.
    note_progress_(it->first, *it->second, Clock::now(), Look::None);
    backlog_.erase(identity);
    // The record stays while its reading is recent (it earns a reader its
    // message at the hub's bound); stale ones go in bulk.
    if (peers_.size() < records_prune_at_) return;
    const auto now = Clock::now();
    std::erase_if(peers_, [&](const auto &e) {
        return backlog_.count(e.first) == 0 && idle_(e.first, *e.second) && recent_bytes_(*e.second, now) == 0;
    });
    records_prune_at_ = std::max<std::size_t>(kMinRecordsPruneAt, peers_.size() * 2);
}

std::size_t PeerSendQueues::owed_(const std::string &identity, const Peer &peer) const {
    return peer.queued_bytes + peer.entries.size() * kEntryCost + peer.queries * kQueryCost +
           peer.account->unfreed.load(std::memory_order_relaxed) + (building_ == identity ? building_bytes_ : 0);
}

std::size_t PeerSendQueues::asking_owed_(const std::string &identity, const Peer &peer) const {
    // Frees may land between the two reads: never below nothing.
    const std::size_t owed = owed_(identity, peer);
    const std::size_t deliveries =
        peer.delivery_bytes + peer.account->unfreed_deliveries.load(std::memory_order_relaxed);
    return owed > deliveries ? owed - deliveries : 0;
}

std::size_t PeerSendQueues::owed_bytes(std::string_view identity) const {
    const std::string id(identity);
    const auto it = peers_.find(id);
    return it == peers_.end() ? 0 : owed_(id, *it->second);
}

std::size_t PeerSendQueues::hub_owed_bytes() const {
    return queued_texts_->bytes - built_queued_bytes_ + queued_entries_ * kEntryCost + queries_total_ * kQueryCost;
}

std::size_t PeerSendQueues::total_bytes() const {
    return held_total_->load(std::memory_order_relaxed) + held_messages_->load(std::memory_order_relaxed) * kEntryCost +
           queued_texts_->bytes + queued_entries_ * kEntryCost + building_bytes_ + queries_total_ * kQueryCost;
}

bool PeerSendQueues::has_backlog() const {
    // A cut-off peer's notice waits on a peer that does not read: the
    // ordinary poll time-out finds it soon enough once it has read.
    return waiting_;
}

std::size_t PeerSendQueues::unfreed_bytes(std::string_view identity) const {
    const auto it = peers_.find(std::string(identity));
    return it == peers_.end() ? 0 : it->second->account->unfreed.load(std::memory_order_relaxed);
}

bool PeerSendQueues::consistent() const {
    const std::unordered_set<std::string> in_turn(turns_.begin(), turns_.end());
    if (in_turn.size() != turns_.size()) return false; // each peer at most once
    std::size_t queued = 0;
    std::size_t queries = 0;
    std::size_t cut = 0;
    for (const auto &[id, peer] : peers_) {
        queued += peer->queued_bytes;
        queries += peer->queries;
        if ((in_turn.count(id) != 0) != (peer->queries != 0 && building_ != id)) return false;
        if (peer->cut_off != (cut_off_peers_.count(id) != 0)) return false;
        if (peer->cut_off) ++cut;
        if (peer->delivery_bytes > peer->queued_bytes + peer->entries.size() * kEntryCost) return false;
    }
    if (building_ && peers_.count(*building_) == 0) return false;
    return queued == queued_bytes_ && queries == queries_total_ && cut == cut_off_peers_.size() &&
           std::all_of(turns_.begin(), turns_.end(), [this](const std::string &id) { return peers_.count(id) != 0; });
}

void PeerSendQueues::check_() const { assert(consistent()); }

} // namespace quorvane::broker::internal
