#pragma once
// scripting::ZmqPollLoop: the poll loop of a role's control thread. It polls
// a fixed set of raw libzmq sockets with a short time-out, calls each readable
// socket's handler in entry order, and runs periodic tasks only in passes in
// which the role made progress (the probe's value changed), at most once per
// task interval.
//
//   run: build poll set once --(no item)--> return
//        pass: poll --EINTR--> next pass
//                   --error--> log (WARN), return
//                   --ok-----> readable handlers; after_pass; progress-gated tasks
//        until core->running clear or core->shutdown_requested set
//
// Threads: one thread owns the loop and the sockets it polls; handlers, the
// probe and the tasks run on it. core's flags are read once per pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scripting/python/role_host_core.hpp"

namespace quorvane::scripting {

struct ZmqPollEntry {
    void *socket = nullptr;        // raw libzmq socket handle; null: not polled
    std::function<void()> handler; // called when the socket is readable
};

struct ZmqPollTask {
    using Clock = std::chrono::steady_clock;

    std::function<void()> callback;
    int64_t interval_ms = 0;
    uint64_t last_progress = 0; // probe value seen at the task's last check
    // Time of the last call. Left at its default, run() sets it to the set-up
    // time minus the interval, so the first call is not delayed.
    Clock::time_point last_fire{};
};

class ZmqPollLoop {
public:
    RoleHostCore *core = nullptr;
    std::string name; // label in log lines, e.g. "prod:<uid>"
    std::vector<ZmqPollEntry> entries;
    // Called in every pass whose poll succeeded, after the handlers, readable
    // or not (e.g. to send what was queued since); empty: none.
    std::function<void()> after_pass;
    std::function<uint64_t()> progress; // empty: no task ever runs
    std::vector<ZmqPollTask> tasks;
    int poll_interval_ms = 5;

    // Runs until core->running is clear or core->shutdown_requested is set,
    // or until a poll fails for a reason other than a signal. Returns at once
    // when no entry has a socket. A handler or task that throws is logged
    // (WARN) and the loop goes on.
    void run();
};

} // namespace quorvane::scripting
