/*
 * Holds the number of served connections to a maximum and turns away the rest with an answer
 * before closing them. A new connection is uncounted until its first message reaches judge or it
 * has been open long enough for close_due to count it; at that point it is either served or
 * refused. judge then decides what happens to each message, and close_due, which has to be called
 * repeatedly, ends refused connections once their answer is out or time has run out. Log lines are
 * grouped into bursts.
 */
#include "connection_limit.hpp"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "broker_log.hpp"
#include "connection_socket.hpp"

namespace quorvane::broker::internal {

namespace {

using Place = RouterConnections::Place;

// Whether the peer has closed its side: such a connection is not counted, and
// a refused one is not waited for.
bool peer_hung_up(int fd) {
    // The zero timeout makes this a look without waiting. Hang-up and error are reported by poll
    // unasked; the peer's half-close has to be requested.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

ConnectionLimit::ConnectionLimit(RouterConnections &connections, std::size_t max_connections, Timing timing)
    : connections_(connections), max_(max_connections), timing_(timing) {
    // The listener keeps this object's address, so the connections must not report a failure after
    // it is gone.
    connections_.set_accept_failure_listener([this](int error) { accept_failed_(error); });
}

void ConnectionLimit::count_(int fd, Clock::time_point now) {
    Connection *c = connections_.find(fd);
    if (c == nullptr || c->place != Place::Uncounted) return;
    // A peer that has already left is given back before the limit is looked at, so it neither
    // takes a place nor causes a refusal.
    if (!still_there_(fd, *c, nullptr)) {
        connections_.give_back(*c);
        return;
    }
    const bool refused = connections_.served() >= max_;
    connections_.count(fd, refused, now);
    if (refused) note_refusal_(now);
}

void ConnectionLimit::count_handshaken_(Clock::time_point now) {
    for (int fd; (fd = connections_.oldest_uncounted()) >= 0; connections_.pop_oldest_uncounted()) {
        // The queue is taken in order of age, so the first connection that is too young ends the
        // walk.
        if (now - connections_.find(fd)->since < timing_.handshaken) return;
        count_(fd, now);
    }
}

// Returns the size of the previous burst when a new one starts, else nothing. With a gap of 10 s,
// events at 0, 3, 8 and 30 s return 0, nothing, nothing and 3. The gap runs from the latest event,
// so a steady stream stays one burst however long it lasts.
std::optional<uint64_t> ConnectionLimit::Burst::note(Clock::time_point now, Clock::duration gap) {
    std::optional<uint64_t> ended;
    if (count == 0 || now - last >= gap) {
        ended = count;
        count = 0;
    }
    ++count;
    last = now;
    return ended;
}

void ConnectionLimit::note_refusal_(Clock::time_point now) {
    const std::optional<uint64_t> ended = refusals_.note(now, timing_.burst_gap);
    if (!ended) return;
    // A burst of one was fully told by its own line, so it gets no summary.
    if (*ended > 1)
        blog<LogLevel::WARN>("Broker: {} connections refused at max_connections {} in the last burst", *ended, max_);
    blog<LogLevel::WARN>("Broker: {} connections served, max_connections {} — refusing new connections "
                         "(one line per burst)",
                         connections_.served(), max_);
}

void ConnectionLimit::accept_failed_(int error) {
    // Other accept errors don't mean that descriptors have run out, which is what the warning
    // below says.
    if (error != EMFILE && error != ENFILE) return;
    const std::optional<uint64_t> ended = failed_accepts_.note(Clock::now(), timing_.burst_gap);
    if (!ended) return;
    if (*ended > 1) blog<LogLevel::WARN>("Broker: {} accepts failed at the descriptor limit in the last burst", *ended);
    rlimit limit{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    blog<LogLevel::WARN>("Broker: {} ({}), {} connections served, max_connections {} — new connections wait "
                         "unanswered until some close (one line per burst)",
                         error == ENFILE ? "the system's open-file table is full" : "at the descriptor limit",
                         known ? fmt::format("limit {}", static_cast<unsigned long long>(limit.rlim_cur))
                               : std::string("limit unknown"),
                         connections_.served(), max_);
}

// Writes to sending just when the socket is proven and its peer is present; otherwise the caller's
// initial value stands, so it must be set beforehand. SIOCOUTQ gives the bytes still in the send
// queue.
bool ConnectionLimit::still_there_(int fd, const Connection &c, bool *sending) const {
    bool hung_up = false;
    const SocketProof proof = with_recorded_socket(fd, c.socket, [&](int own) {
        hung_up = peer_hung_up(own);
        if (sending != nullptr && !hung_up) {
            int queued = 0;
            *sending = ::ioctl(own, SIOCOUTQ, &queued) == 0 && queued > 0;
        }
    });
    if (proof == SocketProof::Unknown) return true; // no descriptor to look with: keep it
    return proof == SocketProof::Same && !hung_up;
}

ConnectionLimit::Verdict ConnectionLimit::judge(int fd, std::string_view identity) {
    if (fd < 0) return Verdict::Serve;
    Connection *c = connections_.find(fd);
    if (c == nullptr) return Verdict::Serve;
    // A message: its handshake is done.
    if (c->place == Place::Uncounted) count_(fd, Clock::now());
    if (!c->refused) return Verdict::Serve;
    // The first message on a refused connection earns the answer; later ones are dropped, so it is
    // told once.
    if (c->told) return Verdict::Drop;
    c->told = true;
    // Restarting the clock makes close_due measure the linger from the answer, and the identity
    // lets it ask whether that answer has left.
    c->since = Clock::now();
    c->told_to.assign(identity);
    return Verdict::Refuse;
}

void ConnectionLimit::close_due(const std::function<bool(const std::string &identity)> &answer_left) {
    connections_.read_events();
    const Clock::time_point now = Clock::now();
    count_handshaken_(now);
    if (connections_.refused() == 0) return;
    connections_.for_each([&](int fd, Connection &c) {
        if (c.place != Place::Refused) return;
        const Clock::duration waited = now - c.since;
        // A refused peer that never spoke can't be answered and gets silent_grace; one that was
        // told gets at least min_linger. With a min_linger of 1 s and a max_linger of 5 s, a told
        // peer is kept at 0.5 s, closed at 2 s if its answer is out, and closed at 5 s regardless.
        if (!c.told ? waited < timing_.silent_grace : waited < timing_.min_linger) return;
        const bool linger_over = c.told && waited >= timing_.max_linger;
        if (c.told && !linger_over && !answer_left(c.told_to)) return;
        bool sending = false;
        if (!still_there_(fd, c, &sending)) {
            connections_.give_back(c);
            return;
        }
        // The answer may have left the queue that answer_left checks and still sit in the
        // kernel's, so the socket is kept until that drains or max_linger passes.
        if (sending && !linger_over) return;
        shut_down_recorded_socket(fd, c.socket);
        connections_.give_back(c);
    });
}

std::string ConnectionLimit::refusal_text() const {
    return fmt::format("Connection refused: the hub serves at most {} connections (max_connections)", max_);
}

} // namespace quorvane::broker::internal
