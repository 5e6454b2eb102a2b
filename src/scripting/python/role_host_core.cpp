/*
 * Hands messages from producing threads to a consumer that takes them in batches, and lets threads
 * sleep until something arrives or the role stops. The queue and both kinds of wait share one
 * mutex and one condition variable, so a wake-up can concern either a message or a stop. The stop
 * flags are only read here: changing one wakes nobody until notify_incoming is called.
 */
#include "scripting/python/role_host_core.hpp"

#include <chrono>

#include "utils/logger.hpp"

namespace quorvane::scripting {

void RoleHostCore::enqueue_message(IncomingMessage msg) {
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(incoming_mu);
        if (incoming.size() < kMaxIncoming) {
            incoming.push_back(std::move(msg));
            queued = true;
        }
    }
    if (queued) {
        incoming_cv.notify_one();
        return;
    }
    // The logger takes locks of its own: never under incoming_mu.
    utils::Logger::instance().log_fmt<utils::Logger::Level::WARN>(
        "[role] incoming message queue full ({} queued): {} dropped", kMaxIncoming,
        msg.event.empty() ? std::string("data message") : "event '" + msg.event + "'");
}

std::vector<IncomingMessage> RoleHostCore::drain_messages() {
    std::vector<IncomingMessage> out;
    std::lock_guard<std::mutex> lock(incoming_mu);
    out.swap(incoming);
    return out;
}

void RoleHostCore::wait_for_incoming(int timeout_ms) {
    std::unique_lock<std::mutex> lock(incoming_mu);
    incoming_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms));
}

void RoleHostCore::notify_incoming() {
    { std::lock_guard<std::mutex> lock(incoming_mu); }
    incoming_cv.notify_all();
}

bool RoleHostCore::sleep_until_stopped(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(incoming_mu);
    // The predicate runs before the first wait too, so an already stopped role returns true at
    // once. A wake-up for a queued message merely checks the flags again and sleeps on.
    return incoming_cv.wait_until(lock, deadline, [this] { return !running.load() || shutdown_requested.load(); });
}

} // namespace quorvane::scripting
