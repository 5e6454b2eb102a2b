/*
 * Parses JSON texts on a worker thread and hands the results back by ticket. submit puts a job in
 * queue_, run_ parses it with the lock released, stores the outcome in done_ and raises the
 * eventfd, and the broker thread then clears the descriptor and asks take for its tickets. A
 * failed parse travels the same path as an error text, so each finished job leaves a result. The
 * worker starts with the first submit and ends in stop, after which a new submit starts another.
 */
#include "broker/body_parser.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "broker/metrics_store.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::broker::internal {

BodyParser::BodyParser() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_fd_ < 0) throw std::runtime_error(std::string("Broker: eventfd failed: ") + std::strerror(errno));
}

BodyParser::~BodyParser() {
    stop();
    ::close(wake_fd_);
}

std::uint64_t BodyParser::submit(std::string_view text, bool drop_unstorable_metrics) {
    const std::uint64_t ticket = next_ticket_++;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Job{ticket, text, drop_unstorable_metrics});
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run_(); });
    work_.notify_one();
    return ticket;
}

std::optional<BodyParser::Result> BodyParser::take(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    const auto found = done_.find(ticket);
    if (found == done_.end()) return std::nullopt;
    Result result = std::move(found->second);
    done_.erase(found);
    return result;
}

// One read resets the eventfd counter however many parses have finished. Clear first, then take:
// clearing last could swallow the wake of a result not yet looked at.
void BodyParser::clear_wake() {
    uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void BodyParser::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_.notify_one();
    // Joined without the lock, because run_ needs mutex_ to store its current result and to see
    // stopping_.
    if (thread_.joinable()) thread_.join();
    // Only after the join: a parse under way at the stop still adds its result to done_.
    std::lock_guard lock(mutex_);
    done_.clear();
    stopping_ = false;
}

void BodyParser::drop_unstorable_metrics_(Result &result) {
    if (!result.body->is_object()) return;
    const auto metrics = result.body->find("metrics");
    if (metrics == result.body->end() || !metrics->is_object()) return;
    std::string text;
    try {
        if (compact_document(*metrics, text)) return;
    } catch (const std::exception &) {
        return; // not UTF-8 (or out of memory): the broker thread meets it as before
    }
    *metrics = unstorable_metrics(); // the document freed here, on this thread
}

void BodyParser::run_() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const Job job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Result result;
        try {
            result.body = utils::parse_json_bounded(job.text);
        } catch (const std::exception &e) {
            result.error = e.what();
        }
        if (job.drop_unstorable_metrics && result.body) drop_unstorable_metrics_(result);
        lock.lock();
        done_.emplace(job.ticket, std::move(result));
        const uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

} // namespace quorvane::broker::internal
