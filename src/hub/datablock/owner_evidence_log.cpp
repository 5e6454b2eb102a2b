// The evidence a judgement of a heartbeat entry's owner rests on, written
// at DEBUG: what the lock and the pid showed, and the verdict.
#include <cstddef>
#include <mutex>
#include <string_view>

#include "hub/datablock/owner_liveness.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

const char *lock_seen_text(LockSeen seen) noexcept {
    switch (seen) {
    case LockSeen::Held:
        return "held";
    case LockSeen::Free:
        return "free";
    case LockSeen::NotAskable:
        return "not askable";
    case LockSeen::NotTaken:
        return "not taken";
    }
    return "?";
}

const char *pid_seen_text(PidSeen seen) noexcept {
    switch (seen) {
    case PidSeen::NotAsked:
        return "not asked";
    case PidSeen::Alive:
        return "alive";
    case PidSeen::Gone:
        return "gone";
    case PidSeen::NotVisible:
        return "not visible";
    }
    return "?";
}

namespace {

void log_evidence_line(std::string_view segment, const char *why, uint32_t k, uint64_t pid,
                       const EntryEvidence &ev) noexcept {
    utils::Logger::instance().log_fmt<utils::Logger::Level::DEBUG>(
        "DataBlock '{}' ({}): entry {} pid {}: lock {}, pid {}: {}.", segment, why, k, pid, lock_seen_text(ev.lock),
        pid_seen_text(ev.pid), ev.alive ? "alive" : "dead");
}

// The last kept-entry line per mapping and entry, the oldest replaced.
struct KeptLine {
    // h and k together are the key; pid, lock and seen are what was last written for it. A null h
    // marks a line not used yet.
    const SharedMemoryHeader *h = nullptr;
    uint32_t k = 0;
    uint64_t pid = 0;
    LockSeen lock = LockSeen::NotAskable;
    PidSeen seen = PidSeen::NotAsked;
    // The 0 of an unused line makes it older than a stamped one, so free lines are filled before a
    // used one is replaced.
    uint64_t at_ns = 0;
};
constexpr size_t kKeptLines = 64;
std::mutex g_kept_lines_mutex;
KeptLine g_kept_lines[kKeptLines];

// Whether the kept entry's line is due now (then noted as written).
bool kept_line_due(const SharedMemoryHeader *h, uint32_t k, uint64_t pid, const EntryEvidence &ev) noexcept {
    const uint64_t now = platform::monotonic_time_ns();
    // Never waited for: a fork child may inherit it held.
    std::unique_lock<std::mutex> lock(g_kept_lines_mutex, std::try_to_lock);
    // Failing to get the mutex costs at most a repeated line: it is written without being noted in
    // the table.
    if (!lock.owns_lock()) {
        return true;
    }
    KeptLine *line = &g_kept_lines[0];
    for (auto &l : g_kept_lines) {
        if (l.h == h && l.k == k) {
            line = &l;
            break;
        }
        if (l.at_ns < line->at_ns) {
            line = &l;
        }
    }
    // A line is held back only if the pid, the lock and what the pid showed all match the last
    // one, and that one is younger than kKeptEvidenceEveryNs. An entry whose lock goes from held
    // to not askable is therefore written at once.
    if (line->h == h && line->k == k && line->pid == pid && line->lock == ev.lock && line->seen == ev.pid &&
        now - line->at_ns < kKeptEvidenceEveryNs) {
        return false;
    }
    *line = KeptLine{h, k, pid, ev.lock, ev.pid, now};
    return true;
}

} // namespace

void log_entry_evidence(const std::string &segment, const SharedMemoryHeader *h, int fd, const char *why) noexcept {
    // The level is tested before the loop because judging an entry can mean a lock query and a
    // look at its process, wasted if nothing is written.
    if (h == nullptr || !utils::Logger::instance().should_log(utils::Logger::Level::DEBUG)) {
        return;
    }
    for (uint32_t k = 0; k < kMaxConsumerHeartbeats; ++k) {
        const uint64_t pid = load_shared(h->consumer_heartbeats[k].consumer_pid, std::memory_order_seq_cst);
        if (pid == 0) {
            continue;
        }
        // Judged anew here and not held back by the table, unlike log_kept_entry, which gets its
        // evidence from its caller.
        log_evidence_line(segment, why, k, pid, judge_reader_entry(fd, h, k, pid));
    }
}

void log_kept_entry(const char *segment, const SharedMemoryHeader *h, uint32_t k, uint64_t pid,
                    const EntryEvidence &ev) noexcept {
    // The order matters: kept_line_due notes the line as written, so it must not run while DEBUG
    // is off, or the first line after switching it on could be held back.
    if (!utils::Logger::instance().should_log(utils::Logger::Level::DEBUG) || !kept_line_due(h, k, pid, ev)) {
        return;
    }
    log_evidence_line(segment != nullptr ? segment : "", "entry kept", k, pid, ev);
}

} // namespace quorvane::hub
