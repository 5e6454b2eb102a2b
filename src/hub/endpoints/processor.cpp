/*
 * Runs a worker loop that takes slots from a QueueReader, hands them to a handler together with an
 * output slot, and commits or discards that output by the handler's result. Processor is a movable
 * shell; the queue pointers, handlers, flags and counters live in ProcessorImpl, whose address the
 * thread keeps. start() brings up both queues before launching the loop, and stop() joins the
 * thread before stopping them. Handlers can be swapped while the loop runs, because it works on
 * shared_ptr copies taken under a mutex. A stop request or a critical error ends the loop at its
 * next check.
 */
#include "hub/processor.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::hub {

using utils::Logger;
using Level = Logger::Level;

struct ProcessorImpl {
    ProcessorImpl(QueueReader &r, QueueWriter &w, ProcessorOptions o) : reader(&r), writer(&w), options(o) {}

    // Not owned: both queues must outlive this object.
    QueueReader *reader;
    QueueWriter *writer;
    ProcessorOptions options;
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::thread thread;

    mutable std::mutex handler_mu;
    std::shared_ptr<ProcessHandler> handler;
    std::mutex timeout_mu;
    std::shared_ptr<TimeoutHandler> timeout_handler;
    std::mutex pre_hook_mu;
    std::shared_ptr<std::function<void()>> pre_hook;

    std::atomic<uint64_t> in_slots_received{0};
    std::atomic<uint64_t> out_slots_written{0};
    std::atomic<uint64_t> out_drop_count{0};
    std::atomic<uint64_t> iteration_count{0};

    std::atomic<bool> critical_error{false};
    mutable std::mutex critical_mu;
    std::string critical_reason;

    bool should_end() const { return stopping.load() || critical_error.load(); }

    // The lock covers only the pointer copy. The callback then runs unlocked, and the copy keeps
    // it alive if a setter replaces it meanwhile.
    template <typename T> static std::shared_ptr<T> copy_of(std::mutex &mu, const std::shared_ptr<T> &p) {
        std::lock_guard lock(mu);
        return p;
    }

    void call_pre_hook() {
        if (auto hook = copy_of(pre_hook_mu, pre_hook)) {
            try {
                (*hook)();
            } catch (...) { // the hook's failures are its own business
            }
        }
    }

    // A handler's result; what it throws is logged as `who` and counts as false.
    template <typename Call> static bool call_handler(const char *who, Call &&call) {
        try {
            return call();
        } catch (const std::exception &e) {
            utils::log_escaped<Level::ERROR>("[hub::Processor] {} threw: {}", who, e.what());
        } catch (...) {
            utils::log_escaped<Level::ERROR>("[hub::Processor] {} threw unknown exception", who);
        }
        return false;
    }

    // Ends an acquired output slot one way or the other. Discards count as drops, so a handler
    // that returns false or throws raises out_drop_count.
    void finish_output(bool commit) {
        if (commit) {
            writer->write_commit();
            out_slots_written.fetch_add(1);
        } else {
            writer->write_discard();
            out_drop_count.fetch_add(1);
        }
    }

    void stop_queues() {
        writer->stop();
        reader->stop();
    }

    void run_process_thread_();
};

void ProcessorImpl::run_process_thread_() {
    // Drop never waits for output space; otherwise the wait is timeout_ms, the same as for input.
    const std::chrono::milliseconds out_wait =
        options.overflow_policy == OverflowPolicy::Drop ? std::chrono::milliseconds(0) : options.timeout_ms;
    const size_t out_size = writer->item_size();

    for (;;) {
        if (should_end()) return;
        iteration_count.fetch_add(1);

        const std::shared_ptr<ProcessHandler> fn = copy_of(handler_mu, handler);
        // Without a handler nothing is read, so input stays in the queue and the timeout handler
        // does not run either. The sleep keeps this from spinning.
        if (!fn) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }

        const void *in = reader->read_acquire(options.timeout_ms);
        if (in != nullptr) {
            in_slots_received.fetch_add(1);
            // A stop may have come during the wait for input. This slot counts as received but as
            // neither written nor dropped.
            if (should_end()) {
                reader->read_release();
                return;
            }
            void *out = writer->write_acquire(out_wait);
            // The input slot is given up here, not retried, whichever overflow policy set the
            // wait.
            if (out == nullptr) {
                out_drop_count.fetch_add(1);
                reader->read_release();
                utils::log_escaped<Level::WARN>("[hub::Processor] Output full — dropped input slot");
                continue;
            }
            if (options.zero_fill) std::memset(out, 0, out_size);
            const void *in_fz = reader->read_flexzone();
            void *out_fz = writer->write_flexzone();
            call_pre_hook();
            // The output is finished before the input is released, so the handler can read `in`
            // for its whole run.
            finish_output(call_handler("Handler", [&] { return (*fn)(in, in_fz, out, out_fz); }));
            reader->read_release();
            continue;
        }

        // No input came within timeout_ms. The timeout handler runs even when no output slot was
        // free, so it must accept a null `out`; its result then has no effect and no drop is
        // counted.
        const std::shared_ptr<TimeoutHandler> on_timeout = copy_of(timeout_mu, timeout_handler);
        if (!on_timeout) continue;
        void *out = writer->write_acquire(out_wait);
        if (out != nullptr && options.zero_fill) std::memset(out, 0, out_size);
        void *out_fz = writer->write_flexzone();
        call_pre_hook();
        const bool commit = call_handler("Timeout handler", [&] { return (*on_timeout)(out, out_fz); });
        if (out != nullptr) finish_output(commit);
    }
}

std::optional<Processor> Processor::create(QueueReader &reader, QueueWriter &writer, ProcessorOptions options) {
    return Processor(std::make_unique<ProcessorImpl>(reader, writer, options));
}

Processor::Processor(std::unique_ptr<ProcessorImpl> impl) : impl_(std::move(impl)) {}

Processor::~Processor() { close(); }

Processor::Processor(Processor &&other) noexcept : impl_(std::move(other.impl_)) {}

Processor &Processor::operator=(Processor &&other) noexcept {
    if (this != &other) {
        // The old loop must be joined before its impl is destroyed: the thread uses that object,
        // and destroying a joinable std::thread terminates the process.
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void Processor::set_raw_handler(ProcessHandler handler) {
    // An empty function is stored as null, which the loop treats as no handler.
    _store_handler(handler ? std::make_shared<ProcessHandler>(std::move(handler)) : nullptr);
}

void Processor::_store_handler(std::shared_ptr<ProcessHandler> handler) {
    if (!impl_) return;
    std::lock_guard lock(impl_->handler_mu);
    impl_->handler = std::move(handler);
}

void Processor::set_timeout_handler(TimeoutHandler handler) {
    if (!impl_) return;
    auto p = handler ? std::make_shared<TimeoutHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(impl_->timeout_mu);
    impl_->timeout_handler = std::move(p);
}

void Processor::set_pre_hook(std::function<void()> hook) {
    if (!impl_) return;
    auto p = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(impl_->pre_hook_mu);
    impl_->pre_hook = std::move(p);
}

bool Processor::has_process_handler() const {
    if (!impl_) return false;
    std::lock_guard lock(impl_->handler_mu);
    return impl_->handler != nullptr;
}

bool Processor::start() {
    // The exchange lets one caller through; a second start() returns false until stop() or a
    // failed start clears the flag.
    if (!impl_ || impl_->running.exchange(true)) return false;
    ProcessorImpl &p = *impl_;
    p.reader->start();
    p.writer->start();
    // A queue that did not come up would leave a loop that only times out.
    const char *dead = !p.reader->is_running() ? "input" : !p.writer->is_running() ? "output" : nullptr;
    if (dead != nullptr) {
        utils::log_escaped<Level::ERROR>("[hub::Processor] {} queue is not running", dead);
        p.stop_queues();
        p.running.store(false);
        return false;
    }
    // Cleared only here, so is_stopping() stays true after stop() until the next successful start.
    p.stopping.store(false);
    p.thread = std::thread([&p] { p.run_process_thread_(); });
    return true;
}

// Call it from a thread other than the loop's, since it joins that thread. The join lasts until
// the current wait or handler returns. It is also needed after a critical error, which ends the
// loop but leaves `running` set and the queues up.
void Processor::stop() {
    if (!impl_ || !impl_->running.load()) return;
    ProcessorImpl &p = *impl_;
    p.stopping.store(true);
    if (p.thread.joinable()) p.thread.join();
    p.stop_queues();
    p.running.store(false);
}

void Processor::close() { stop(); }

bool Processor::is_running() const { return impl_ && impl_->running.load(); }
bool Processor::is_stopping() const { return impl_ && impl_->stopping.load(); }

void Processor::set_critical_error(std::string reason) {
    if (!impl_) return;
    {
        std::lock_guard lock(impl_->critical_mu);
        impl_->critical_reason = std::move(reason);
    }
    // Raised after the reason is stored, so whoever sees the flag also finds the text.
    impl_->critical_error.store(true);
}

bool Processor::has_critical_error() const { return impl_ && impl_->critical_error.load(); }

std::string Processor::critical_error_reason() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->critical_mu);
    return impl_->critical_reason;
}

// The counters are not reset by start(), so they add up over restarts; a moved-from Processor
// reports 0.
uint64_t Processor::in_slots_received() const { return impl_ ? impl_->in_slots_received.load() : 0; }
uint64_t Processor::out_slots_written() const { return impl_ ? impl_->out_slots_written.load() : 0; }
uint64_t Processor::out_drop_count() const { return impl_ ? impl_->out_drop_count.load() : 0; }
uint64_t Processor::iteration_count() const { return impl_ ? impl_->iteration_count.load() : 0; }

} // namespace quorvane::hub
