#include "connection_limit.hpp"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <vector>

#include "broker_log.hpp"
#include "connection_socket.hpp"

namespace quorvane::broker::internal {

namespace {

// Whether the peer has closed its side. Its place is given back without
// waiting for ZeroMQ, which sees the end of a stream whose input stopped at
// its high-water mark only once that input is read again.
bool peer_hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

ConnectionLimit::ConnectionLimit(std::size_t max_connections, Timing timing)
    : max_(max_connections), timing_(timing) {}

void ConnectionLimit::accepted(int fd) {
    // A connection still counted on this number ended unreported.
    if (const auto it = connections_.find(fd); it != connections_.end()) erase_(it);
    const std::optional<platform::FileIdentity> socket = socket_identity(fd);
    if (!socket) return; // closed already: its disconnect follows
    Connection c{*socket, ++accepts_, false, false, false, Clock::now(), {}};
    pending_.emplace_back(fd, c.accept_no);
    connections_.emplace(fd, std::move(c));
}

void ConnectionLimit::disconnected(int fd) {
    if (const auto it = connections_.find(fd); it != connections_.end()) erase_(it);
}

void ConnectionLimit::erase_(std::unordered_map<int, Connection>::iterator it) {
    if (it->second.refused) --refused_;
    else if (it->second.counted) --served_;
    connections_.erase(it);
}

void ConnectionLimit::count_(int fd, Clock::time_point now) {
    if (served_ >= max_) recount_(now); // may forget this one too
    const auto it = connections_.find(fd);
    if (it == connections_.end() || it->second.counted) return;
    Connection &c = it->second;
    if (!still_there_(fd, c, nullptr)) {
        erase_(it);
        return;
    }
    c.counted = true;
    c.since = now;
    if (served_ < max_) {
        ++served_;
        return;
    }
    c.refused = true;
    ++refused_;
    note_refusal_(now);
}

void ConnectionLimit::count_handshaken_(Clock::time_point now) {
    while (!pending_.empty()) {
        const auto [fd, accept_no] = pending_.front();
        const auto it = connections_.find(fd);
        if (it != connections_.end() && it->second.accept_no == accept_no && !it->second.counted) {
            if (now - it->second.since < timing_.handshaken) return;
            count_(fd, now);
        }
        pending_.pop_front();
    }
}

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
    if (*ended > 1)
        blog<LogLevel::WARN>("Broker: {} connections refused at max_connections {} in the last burst", *ended, max_);
    blog<LogLevel::WARN>("Broker: {} connections served, max_connections {} — refusing new connections "
                         "(one line per burst)",
                         served_, max_);
}

void ConnectionLimit::accept_failed(int error) {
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
                         served_, max_);
}

void ConnectionLimit::recount_(Clock::time_point now) {
    if (last_recount_ != Clock::time_point{} && now - last_recount_ < std::chrono::seconds(1)) return;
    last_recount_ = now;
    for (auto it = connections_.begin(); it != connections_.end();) {
        const auto next = std::next(it);
        if (!still_there_(it->first, it->second, nullptr)) erase_(it);
        it = next;
    }
}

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
    auto it = connections_.find(fd);
    if (it == connections_.end()) return Verdict::Serve;
    if (!it->second.counted) {
        // A message: its handshake is done.
        count_(fd, Clock::now());
        it = connections_.find(fd);
        if (it == connections_.end()) return Verdict::Serve;
    }
    if (!it->second.refused) return Verdict::Serve;
    if (it->second.told) return Verdict::Drop;
    it->second.told = true;
    it->second.since = Clock::now();
    it->second.identity.assign(identity);
    return Verdict::Refuse;
}

void ConnectionLimit::close_due(const std::function<bool(const std::string &identity)> &answer_left) {
    const Clock::time_point now = Clock::now();
    count_handshaken_(now);
    if (refused_ == 0) return;
    std::vector<int> done;
    for (const auto &[fd, c] : connections_) {
        if (!c.refused) continue;
        const Clock::duration waited = now - c.since;
        if (!c.told ? waited < timing_.silent_grace : waited < timing_.min_linger) continue;
        const bool linger_over = c.told && waited >= timing_.max_linger;
        if (c.told && !linger_over && !answer_left(c.identity)) continue;
        bool sending = false;
        if (!still_there_(fd, c, &sending)) {
            done.push_back(fd);
            continue;
        }
        if (sending && !linger_over) continue;
        shut_down_recorded_socket(fd, c.socket);
        done.push_back(fd);
    }
    for (const int fd : done) erase_(connections_.find(fd));
}

std::string ConnectionLimit::refusal_text() const {
    return fmt::format("Connection refused: the hub serves at most {} connections (max_connections)", max_);
}

} // namespace quorvane::broker::internal
