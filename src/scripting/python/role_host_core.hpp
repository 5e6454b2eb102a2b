#pragma once
// State that every thread of a Python role shares: the stop and run flags,
// the flexible-zone description and a bounded queue of messages for the
// script.
//
// Threads: enqueue_message runs on the messenger's worker thread and the
// control thread, drain_messages on the production loop, wait_for_incoming on
// the main thread. All three take incoming_mu only for an append or a swap;
// no other lock is taken under it and no callback runs under it. The flags
// are atomics used without the mutex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scripting/python/schema_spec.hpp"

namespace quorvane::scripting {

// A consumer's data message (event empty) or a broker/peer event.
struct IncomingMessage {
    std::string sender;           // raw routing identity bytes; empty for events
    std::vector<std::byte> data;  // payload of a data message
    std::string event;            // event name; empty for a data message
    nlohmann::json details;       // an object, or null
};

class RoleHostCore {
public:
    static constexpr size_t kMaxIncoming = 64;

    RoleHostCore() = default;
    RoleHostCore(const RoleHostCore &) = delete;
    RoleHostCore &operator=(const RoleHostCore &) = delete;

    // Appends when fewer than kMaxIncoming are queued and wakes one waiter;
    // otherwise drops `msg` (the newest is lost, the queued ones stay).
    void enqueue_message(IncomingMessage msg);
    // Every queued message, oldest first; the queue is left empty.
    std::vector<IncomingMessage> drain_messages();
    // One wait of at most `timeout_ms` on incoming_cv, no predicate: a wake-up,
    // a time-out and a spurious return all just return.
    void wait_for_incoming(int timeout_ms);
    // Wakes every waiter. Takes incoming_mu first, so a waiter of
    // sleep_until_stopped that has just found `running` set is already
    // waiting when the wake-up comes.
    void notify_incoming();
    // Sleeps until `deadline` or until `running` is clear or
    // shutdown_requested is set, whichever comes first; true when the role
    // stopped. Whoever clears `running` calls notify_incoming afterwards.
    bool sleep_until_stopped(std::chrono::steady_clock::time_point deadline);

    std::atomic<bool> *shutdown_flag = nullptr; // the program's shutdown flag; may be null
    std::atomic<bool> shutdown_requested{false};
    std::atomic<bool> running{false};
    bool validate_only = false;
    bool script_loaded = false;
    std::atomic<bool> role_started{false};
    // Set with role_started and never cleared: a role stopped at once (a stop
    // in on_init) still started, though role_started may already be false
    // when its starter looks.
    std::atomic<bool> role_start_succeeded{false};
    SchemaSpec fz_spec;
    size_t fz_size = 0;
    bool has_fz = false;
    std::vector<IncomingMessage> incoming;
    std::mutex incoming_mu;
    std::condition_variable incoming_cv;
};

} // namespace quorvane::scripting
