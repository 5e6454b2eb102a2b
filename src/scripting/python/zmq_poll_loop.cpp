/*
 * Runs the control loop: entries that have a socket become one poll set, and a pass waits a
 * bounded time, then calls the readable handlers, the after-pass hook and the due tasks. Those
 * callbacks go through call_guarded, so an exception ends the callback and not the loop. The poll
 * set is built once and refers to entries by index, so entries must keep their order while run()
 * is active.
 */
#include "scripting/python/zmq_poll_loop.hpp"

#include <cerrno>
#include <exception>

#include <zmq.h>

#include "utils/logger.hpp"

namespace quorvane::scripting {

using Level = utils::Logger::Level;

namespace {

template <typename Fn> void call_guarded(const std::string &loop, const char *what, Fn &fn) {
    try {
        fn();
    } catch (const std::exception &e) {
        utils::Logger::instance().log_fmt<Level::WARN>("[{}] poll loop {} threw: {}", loop, what, e.what());
    } catch (...) {
        utils::Logger::instance().log_fmt<Level::WARN>("[{}] poll loop {} threw an unknown exception", loop, what);
    }
}

} // namespace

void ZmqPollLoop::run() {
    std::vector<zmq_pollitem_t> items;
    // With sockets in entries 0 and 2 only, this holds {0, 2}: poll item 1 leads to entry 2.
    std::vector<size_t> entry_of; // poll item -> entry index
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].socket) continue;
        items.push_back(zmq_pollitem_t{entries[i].socket, 0, ZMQ_POLLIN, 0});
        entry_of.push_back(i);
    }
    if (items.empty() || !core) return;

    const auto setup = ZmqPollTask::Clock::now();
    for (ZmqPollTask &t : tasks) {
        if (t.last_fire == ZmqPollTask::Clock::time_point{})
            t.last_fire = setup - std::chrono::milliseconds(t.interval_ms);
    }

    while (core->running.load() && !core->shutdown_requested.load()) {
        const int rc = zmq_poll(items.data(), static_cast<int>(items.size()), poll_interval_ms);
        if (rc < 0) {
            const int err = zmq_errno();
            if (err == EINTR) continue;
            utils::Logger::instance().log_fmt<Level::WARN>("[{}] zmq_poll failed: {}; control loop ends", name,
                                                           zmq_strerror(err));
            return;
        }
        if (rc > 0) {
            for (size_t k = 0; k < items.size(); ++k) {
                if ((items[k].revents & ZMQ_POLLIN) == 0) continue;
                auto &handler = entries[entry_of[k]].handler;
                if (handler) call_guarded(name, "handler", handler);
            }
        }
        if (after_pass) call_guarded(name, "after_pass", after_pass);
        if (!progress) continue;
        const uint64_t v = progress();
        for (ZmqPollTask &t : tasks) {
            // The change is noted before the interval is checked, so an early one is used up: with
            // an interval of 100 ms, a change 40 ms after the last call runs nothing, and the task
            // needs another change once the 100 ms have passed.
            if (v == t.last_progress) continue;
            t.last_progress = v;
            const auto now = ZmqPollTask::Clock::now();
            if (now - t.last_fire < std::chrono::milliseconds(t.interval_ms)) continue;
            if (t.callback) call_guarded(name, "task", t.callback);
            // `now` was taken before the callback ran, so the interval counts from start to start.
            t.last_fire = now;
        }
    }
}

} // namespace quorvane::scripting
