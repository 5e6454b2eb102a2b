#pragma once
// Each ROUTER peer's outgoing messages, in order, and what of them ZeroMQ
// still holds.
//
// The delivery contract, for every client at once (where each rule is
// enforced in brackets):
// - A client that reads gets everything it is owed, in order. Reading: its
//   connection keeps taking bytes at 64 KB/s or more on average, or pauses
//   for at most 30 s; and it keeps up: its deliveries stay under its bound
//   and the hub under the hub-wide bound (below). Progress is judged by the
//   bytes the connection takes (TCP: acknowledged bytes; unix sockets: the
//   kernel send queue moving; both: ZeroMQ freeing a message), never by whole
//   messages alone: a large message may take minutes to cross a slow link.
//   [flush_, not_reading_, note_progress_]
// - A peer's asking bound, `peer_owed_bytes`, counts the answers owed to its
//   own requests (queued, being built, held by ZeroMQ; a queued message costs
//   a little more than its body) and its waiting queries, never deliveries
//   from others. A peer at it gets no more queued answers: its further
//   requests are dropped unread and counted, and once it owes half of it
//   again one ERROR says how many (an ERROR per request would grow the same
//   queue). Reports, the types is_report_type() names (held_messages.hpp),
//   are never answered and always taken in whatever the sender is owed.
//   [take_query, called by the broker loop's dispatch and refusal;
//   tell_dropped_queries_]
// - A report that meets its sender's held bound (below) is refused like any
//   message, and the sender is told: the reports it had refused in a row are
//   counted in one ERROR, in its order, an answer like any other at its
//   owed bound. [held_messages.hpp; the broker loop's refuse_]
// - A peer whose owed deliveries on behalf of others (broadcasts, notices)
//   would pass the same figure has fallen behind: its deliveries are dropped
//   and counted, its answers, queries and closing notices (CHANNEL_CLOSING_
//   NOTIFY, FORCE_SHUTDOWN) stay, and it is told first, by how many
//   deliveries it fell behind, then served again. [push, cut_off_]
// - One hub-wide bound, `hub_owed_bytes`, on what the hub holds for its
//   clients: queued (a body shared by many peers once), waiting queries, and
//   handed to ZeroMQ and not yet freed. Each peer's window (`window_bytes` of
//   ZeroMQ's hold) is granted out of it: at the bound a peer holds with
//   ZeroMQ at most its share of the bound (the bound over the peers holding).
//   A peer holding nothing may get one message past its share only when its
//   connection took as many bytes over the rate window, or while ZeroMQ holds
//   less than the bound in all: a connection that has not taken a byte is
//   handed nothing more at the bound until it takes what it holds, so the
//   total holds whatever the number of connections. [window_admits_]
//   Past the bound in what a cut-off can drop (queued and queries;
//   whole-registry replies aside, held by the reply bound below), peers are
//   cut off, ranked by what they have not taken: first those whose
//   connection took no byte for `idle_time` while holding (everything
//   dropped), then those holding more than a fair share (the bound over the
//   peers holding; fallen behind as above, or everything when it holds no
//   deliveries, and told either way that it fell behind), the most first,
//   until the hub is within it. A peer that
//   reads as fast as its traffic comes holds no more than its share, and
//   nothing ever waits on the bound. [keep_hub_bound_]
// - No client waits on bytes that others pin. A whole-registry query whose
//   turn comes while the hub is at its reply bound (`total_bytes`) is
//   answered in its place with the "hub busy" ERROR, and the peer's queue
//   goes on. [next_build]
// - A peer that does not read (past `pause_time` and under `read_rate`) is
//   cut off when it holds more than `stall_bytes` or a query, and
//   disconnected when ZeroMQ still holds some of its messages: only the end
//   of its connection frees them. The hub closes a connection for nothing
//   else but `max_connections` (a connection past it is told why, then
//   closed) and a frame over kMaxRouterFrameBytes (ZeroMQ's `maxmsgsize`
//   ends the connection before the hub reads it; its monitor reports only a
//   disconnect, so nothing is logged); a role paused or stopped for up to 28 s keeps it. A library role
//   sees a disconnect as the hub's death (on_hub_dead).
//   [pump, the broker loop's disconnector: PeerDepartures::disconnect]
// - A cut-off is never silent. A peer cut off keeps only the notice (and
//   what falling behind keeps); later messages for it are dropped and
//   counted until the notice goes, with the count (none when nothing was
//   dropped), as the next message after those ZeroMQ already took. A peer
//   that does not read is told once it sends again (heard_from: later
//   messages queue behind the notice) or ZeroMQ has freed all it held; one
//   that fell behind, as soon as its window admits the notice. A
//   disconnected peer learns it from its connection's end. [cut_off_, flush_]
// - A whole-registry query whose reply cannot be built is answered in its
//   place with an ERROR saying so. [abandon_build]
// - One client's streams never cost another's messages: a sender holds only
//   its share of the bodies held for the parser, and a small heartbeat is
//   handled as soon as it is read, never behind its sender's held bodies.
//   [held_messages.hpp; the broker loop's receive]
// - Replies, refusals included, leave in the order asked. [one queue per peer]
// - Memory stays bounded in total, whatever the clients do: what the hub
//   holds for clients by the hub-wide bound (what ZeroMQ holds past it by
//   the bound again and by what readers took lately), bodies waiting to be
//   parsed by the held bounds, the registry by its channel and byte bounds
//   per connection and in all. [here; held_messages.hpp; connection_limit.hpp;
//   the broker's handle_reg_req]
//
// Structural invariants (consistent(), asserted in debug builds after each
// pass and cut-off):
// - a peer waits its turn (is in `turns_`, once) exactly when it has queries
//   and is not being built;
// - the hub's queued bytes are the sum of the peers', and its query count
//   the sum of theirs;
// - the cut-off set is exactly the peers marked cut off;
// - a peer's owed deliveries are part of its queued bytes.
//
//   push / push_query ──> peer's queue (hub) ──window──> ZeroMQ ──I/O thread──> connection
//                             │  a query is built in its turn (front entry, ZeroMQ holds
//                             │  nothing of the peer's, one peer at a time); at the reply
//                             │  bound it is answered "hub busy" instead
//                             ├─ cut off: not reading, behind on deliveries, ranked at
//                             │  the hub-wide bound ──> [cut-off notice] ──> served again
//                             └─ not reading while ZeroMQ holds some: disconnected
//
// ZeroMQ's I/O thread frees a handed message once it is written out or its
// connection is gone. Nothing queued for a connected peer is dropped on its
// own: a peer loses its queue and its queries only when it has left (an
// unroutable send, or a departure reported by the caller), is cut off or is
// disconnected.
//
// Large bodies go to ZeroMQ at most `large_per_slice` per `slice` over all
// peers; the rest wait their turn in their queues. ZeroMQ's I/O thread writes
// each message it is handed at once, a whole socket buffer, and takes every
// hand-over waiting for it in one go: a large broadcast handed to a thousand
// peers at once kept it writing for a tenth of a second while every other
// client's answer waited.
//
// At the reply bound, `total_bytes` (what the hub holds for clients, as the
// hub-wide bound counts it, with the reply being built), no query starts
// building, and a peer that already has a query waiting is refused another
// one (its refusal queued in order). A peer's first query is always taken.
//
// Thread: the broker thread calls everything. ZeroMQ's I/O thread runs the
// free function that releases a handed message: it updates the peer's atomic
// counts, and may drop the last reference to the body's hold (which takes
// its size off the atomic held total and may free the body) and to the
// peer's counts (the peer's record may be gone by then); both are shared
// through std::shared_ptr, whose count is atomic, and nothing else is
// touched there.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zmq.hpp>

#include "broker/connection_progress.hpp"
#include "broker/sliced_reply.hpp"

namespace quorvane::broker::internal {

// A serialised body, shared by every message that carries it (one text for
// all the recipients of a broadcast).
using SharedText = std::shared_ptr<const std::string>;

struct FreedList; // accounts ZeroMQ freed messages of, for the broker thread

class PeerSendQueues {
public:
    struct Limits {
        std::size_t window_bytes;             // per peer, held by ZeroMQ, while the hub is within its bound
        std::size_t total_bytes;              // no whole-registry reply starts building at it
        std::size_t peer_owed_bytes;          // one peer's answers and queries; its deliveries, apart
        std::size_t hub_owed_bytes;           // the hub-wide bound (see above)
        std::size_t stall_bytes;               // a peer holding more than this (or a query) ...
        std::chrono::milliseconds pause_time;  // ... that took no byte for this long ...
        std::size_t read_rate;                 // ... nor this many bytes a second on average ...
        std::chrono::milliseconds rate_window; // ... over this long is cut off or disconnected
        std::chrono::milliseconds idle_time;   // at the hub-wide bound, took no byte this long: cut off first
        std::size_t large_bytes;              // a body at least this large ...
        std::size_t large_per_slice;          // ... is handed over at most this many times ...
        std::chrono::milliseconds slice;      // ... in this long, over all peers
    };
    // What a message is to its peer: an answer to its own request, a
    // delivery on behalf of others (broadcasts, notices), or the notice that
    // its channel closes (CHANNEL_CLOSING_NOTIFY, FORCE_SHUTDOWN).
    enum class Owed { Answer, Delivery, Closing };
    enum class Result {
        Queued,
        Gone, // the peer has left or is cut off: nothing is queued
    };
    // The query being built: its peer, reply type and reply.
    struct Build {
        std::string identity;
        std::string reply_type;
        SlicedReply *reply;
    };

    // Why a peer was cut off: it does not read (everything queued for it is
    // dropped, queries included), it fell behind on deliveries (only
    // deliveries are dropped; its answers, queries and closing notices stay),
    // or it reads but held more than its share at the hub-wide bound with no
    // deliveries to lose (dropped as one that does not read; told it fell behind).
    enum class CutOff { NotReading, Behind, Slow };
    // The body of the ERROR a cut-off peer gets, given why and how many
    // messages were dropped for it.
    using CutOffNotice = std::function<SharedText(CutOff why, uint64_t dropped)>;
    // The body of the ERROR that counts a peer's requests dropped at its bound.
    using QueriesNotice = std::function<SharedText(uint64_t dropped)>;
    // Ends the peer's connection when it is proven to be the peer's; false
    // when it is not known or not proven.
    using Disconnect = std::function<bool(const std::string &identity)>;
    // What a peer's connection has taken so far, or none when unknown.
    using Progress = ConnectionProgress;
    using ProgressProbe = std::function<std::optional<Progress>(const std::string &identity)>;

    // `queries_notice`: the body of the ERROR that tells a peer how many of
    // its requests were dropped at its bound.
    PeerSendQueues(Limits limits, std::string notice_type, CutOffNotice notice, QueriesNotice queries_notice);
    ~PeerSendQueues();
    PeerSendQueues(const PeerSendQueues &) = delete;
    PeerSendQueues &operator=(const PeerSendQueues &) = delete;

    // [identity]["C" kind][type][body] behind everything queued for the peer;
    // what the window admits goes to ZeroMQ now. ZeroMQ errors other than a
    // full or unroutable peer pass to the caller.
    // A delivery that takes the peer's owed deliveries past its bound cuts
    // it off (it falls behind) instead of being queued.
    Result push(zmq::socket_t &router, std::string_view identity, std::string_view kind, std::string_view type,
                const SharedText &body, Owed owed = Owed::Answer);
    // A request of the peer that will be answered: false when the peer is at
    // its bound (the request is to be dropped, unanswered; it is counted and
    // told in one ERROR once the peer has read half of what it owes).
    bool take_query(std::string_view identity);
    // A whole-registry query, answered in its place in the peer's order:
    // `busy` (type `busy_type`) goes instead when its turn comes at the total
    // bound. False: refused (the hub is at its total bound and the peer
    // already has a query waiting); the caller queues its refusal.
    // `failed` (type `busy_type`) goes in its place when its reply cannot be built.
    bool push_query(std::string_view identity, std::string reply_type, SlicedReply reply, std::string busy_type,
                    SharedText busy, SharedText failed);

    // The query to build next, or none: the one being built, else the next
    // peer in turn whose front entry is a query and of whose messages ZeroMQ
    // holds none. At the total bound each such query gets its "busy" answer
    // in its place instead, and none is built.
    std::optional<Build> next_build(zmq::socket_t &router, std::string_view kind);
    // The build's text so far counts toward the total.
    void note_build_size(std::size_t bytes) { building_bytes_ = bytes; }
    // The built text replaces the query in the peer's queue; the peer's next
    // turn comes after every other peer's.
    Result finish_build(zmq::socket_t &router, std::string_view kind, SharedText text);
    // The build failed: the query is answered in its place with its `failed` ERROR.
    void abandon_build(zmq::socket_t &router, std::string_view kind);

    // Hands what the windows admit to ZeroMQ and cuts off peers that stopped
    // reading. Once per pass: it looks at the peers ZeroMQ freed messages of
    // since the last, those waiting on the hub once a slice, and every peer
    // holding only at the stall check (a tenth of a second). A held peer's
    // connection is probed less often while it takes nothing, and afresh
    // before the peer is cut off or disconnected for not reading.
    void pump(zmq::socket_t &router, std::string_view kind);
    // A message came from the peer: a cut-off peer's messages queue again,
    // behind its notice.
    void heard_from(std::string_view identity);
    // Where pump() learns how many bytes a peer's connection has taken.
    void set_progress_probe(ProgressProbe probe) { probe_ = std::move(probe); }
    // How pump() ends the connection of a peer that does not read.
    void set_disconnector(Disconnect disconnect) { disconnect_ = std::move(disconnect); }
    // The peer's connection is gone: its queue and queries are dropped.
    void departed(std::string_view identity);

    // A query can be built now.
    bool can_build() const;
    // Some peer has messages or queries queued (frees let them on).
    bool has_backlog() const;
    // Calls of ZeroMQ's send so far. A send lets ZeroMQ take the ROUTER's
    // pending commands, so the loop compares this count to know the socket untouched.
    uint64_t sends() const { return sends_; }
    // What the hub holds for clients in all: queued, waiting queries, being
    // built, held by ZeroMQ (a shared body once; each message a little more).
    std::size_t total_bytes() const;
    // Bytes ZeroMQ holds for `identity` (0 for an unknown peer).
    std::size_t unfreed_bytes(std::string_view identity) const;
    // What the peer is owed: queued, its queries, being built, held by ZeroMQ.
    std::size_t owed_bytes(std::string_view identity) const;
    // What the hub holds queued in all (a shared body once; whole-registry
    // replies aside) and for queries waiting: what a cut-off at the hub-wide
    // bound can drop, kept within it.
    std::size_t hub_owed_bytes() const;
    // The structural invariants at the head hold (asserted in debug builds).
    bool consistent() const;

private:
    struct Account;
    struct Entry;
    struct Peer;
    Peer &peer_(std::string_view identity);
    // Front entries while the window admits them; false when the peer left.
    bool flush_(zmq::socket_t &router, std::string_view kind, const std::string &identity, Peer &peer);
    enum class Handed { Yes, Full, Unroutable };
    Handed hand_(zmq::socket_t &router, std::string_view kind, const std::string &identity, Peer &peer,
                 Entry &entry);
    void drop_(const std::string &identity); // queue, queries and record
    // Its queries leave the turns and the count, and its build (if any) ends.
    void withdraw_queries_(const std::string &identity, Peer &peer);
    void cut_off_(const std::string &identity, Peer &peer, CutOff why);
    // A cut-off peer is told: later messages queue again.
    void serve_again_(const std::string &identity, Peer &peer);
    // Peers are cut off until the hub is within its bound: first those whose
    // connection took no byte for the idle time while holding (its
    // connection asked afresh before it is cut off as idle), then those
    // holding more than a fair share, the most first.
    void keep_hub_bound_(zmq::socket_t &router, std::string_view kind);
    // After a message joined the peer's queue: what the window admits goes,
    // the hub is kept within its bound, and an idle record is forgotten.
    Result settle_(zmq::socket_t &router, std::string_view kind, const std::string &identity, Peer &peer);
    // What ZeroMQ holds of the peer, and the hub in all, admit `size` more.
    // `built`: a whole-registry reply, which the reply bound holds instead.
    bool window_admits_(const Peer &peer, std::size_t unfreed, std::size_t size, bool built) const;
    // Bytes the peer's connection took over the rate window, frees not yet looked at included.
    uint64_t recent_bytes_(const Peer &peer, std::chrono::steady_clock::time_point now) const;
    // Nothing of the peer is queued, asked, built or held.
    bool idle_(const std::string &identity, const Peer &peer) const;
    // Its connection took no byte for `pause_time`, nor enough over the rate
    // window, while ZeroMQ holds some of its messages.
    bool not_reading_(const Peer &peer, std::chrono::steady_clock::time_point now) const;
    // What the peer's asking bound counts: answers, queries, being built.
    std::size_t asking_owed_(const std::string &identity, const Peer &peer) const;
    // Peers whose dropped queries are owed their ERROR, once they have room.
    // `only`: of these peers (those with frees this pass); all when null.
    void tell_dropped_queries_(zmq::socket_t &router, std::string_view kind, const std::vector<Peer *> *only);
    // The peers a pass looks at: with frees since the last, waiting on the
    // hub once a slice; with `everyone`, every peer in the backlog.
    std::vector<Peer *> due_(std::chrono::steady_clock::time_point now, bool everyone);
    // The entry's body counts in the peer's and the hub's queued bytes.
    static bool counted_(const Entry &entry);
    void count_in_(Peer &peer, const Entry &entry);
    void count_out_(Peer &peer, const Entry &entry);
    std::size_t owed_(const std::string &identity, const Peer &peer) const;
    void check_() const;
    // How note_progress_ asks the probe: not at all; on its schedule (backed
    // off while the connection's mark stays put); or now, unless asked already
    // at `now` (before a peer is judged idle or not reading).
    enum class Look { None, Scheduled, Fresh };
    // Notes what the peer's connection took since the last pass: its frees,
    // and as `look` says what the probe tells.
    void note_progress_(const std::string &identity, Peer &peer, std::chrono::steady_clock::time_point now,
                        Look look);
    // A stalled peer is disconnected now (tried at most once per probe interval).
    bool may_disconnect_(const Peer &peer, std::chrono::steady_clock::time_point now) const;
    // A stalled peer is cut off: it holds more than the stall bytes or a query.
    bool stall_cuts_(const Peer &peer) const;
    // The peer's front query gets its "busy" answer in its place.
    void answer_busy_(Peer &peer);
    // Whether a large body may go to ZeroMQ now (counted if so).
    bool take_large_send_();
    // The peer is pumped from now on; its stall is timed from now.
    void enter_backlog_(const std::string &identity, Peer &peer);
    // The peer leaves the backlog once nothing of it is queued or held.
    void forget_if_idle_(const std::string &identity);

    Limits limits_;
    std::unordered_map<std::string, std::unique_ptr<Peer>> peers_;
    // Peers with a queued entry or bytes held by ZeroMQ (pumped as they change).
    std::unordered_map<std::string, Peer *> backlog_;
    // Peers with a query, in turn order; each at most once.
    std::deque<std::string> turns_;
    std::optional<std::string> building_; // whose front query is being built
    std::size_t building_bytes_ = 0;
    std::size_t queued_bytes_ = 0;  // bodies in queues, over all peers
    std::size_t queries_total_ = 0; // queries waiting or being built, over all peers
    std::size_t queued_entries_ = 0;     // counted entries, over all peers
    std::size_t built_queued_bytes_ = 0; // built whole-registry replies queued (each unshared)
    std::string notice_type_;
    CutOffNotice notice_;
    QueriesNotice queries_notice_;
    Disconnect disconnect_;
    // Peers with queries dropped at their bound and not told yet.
    std::unordered_set<std::string> refused_peers_;
    ProgressProbe probe_;
    // Peers cut off whose notice has not gone yet.
    std::unordered_set<std::string> cut_off_peers_;
    // Bodies ZeroMQ holds, each once, over all peers.
    std::shared_ptr<std::atomic<std::size_t>> held_total_;
    // Messages ZeroMQ holds, over all peers (each costs a little besides its body).
    std::shared_ptr<std::atomic<std::size_t>> held_messages_;
    struct HeldTexts; // body → its hold count, to count a shared body once
    std::unique_ptr<HeldTexts> held_texts_;
    struct QueuedTexts; // queued body → its uses, to count a shared body once
    std::unique_ptr<QueuedTexts> queued_texts_;
    std::chrono::steady_clock::time_point next_stall_check_{};
    std::chrono::steady_clock::time_point large_slice_end_{};
    std::size_t large_sends_left_ = 0; // in the slice that ends at large_slice_end_
    std::size_t records_prune_at_ = 1024; // idle records looked over once there are this many
    uint64_t sends_ = 0;
    std::shared_ptr<FreedList> freed_;
    // Peers whose next message waits on the hub (its bound, the large-send
    // quota, ZeroMQ's pipe) rather than on their own frees: looked at again
    // once per slice.
    std::vector<std::string> retry_;
    std::chrono::steady_clock::time_point next_retry_{};
    // Some peer not cut off may have messages queued: set as they queue,
    // recomputed at each full look.
    bool waiting_ = false;
};

} // namespace quorvane::broker::internal
