#pragma once
// hub::Processor: the engine of a transform role. On its own thread it takes
// an item from a QueueReader, acquires an output item from a QueueWriter, lets
// the handler fill the output from the input, and commits or discards the
// output. When no input arrives within the time-out, an optional timeout
// handler may still produce an output. The processor does not own the queues;
// it only starts and stops them with itself, and they must outlive it.
//
//   created --start--> running --stop--> stopped (--start--> running ...)
//   A critical error ends the loop; the processor stays "running" until stop.
//
// Threads: handlers and the pre-hook may be set from any thread; the loop
// copies each under its mutex at its use, so a handler replaced while it runs
// finishes on the old function. Counters are atomic and readable anywhere.
// start, stop and the moves belong to the owner's thread; a handler must not
// call stop (it joins the thread) but may call set_critical_error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hub/item_queue.hpp"
#include "hub/overflow_policy.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

struct ProcessorOptions {
    OverflowPolicy overflow_policy = OverflowPolicy::Block; // Drop: try the output once, never wait
    std::chrono::milliseconds timeout_ms{100};              // input wait, and output wait under Block
    bool zero_fill = false;                                 // clear the output item before a handler sees it
};

// in, in_flexzone (null without one), out, out_flexzone (null without one);
// true commits the output, false discards it.
using ProcessHandler = std::function<bool(const void *in, const void *in_flexzone, void *out, void *out_flexzone)>;
// out (null when no output item could be had), out_flexzone; the result counts
// only with an output item.
using TimeoutHandler = std::function<bool(void *out, void *out_flexzone)>;

struct ProcessorImpl;

class QUORVANE_API Processor {
public:
    // Always holds a value; the queues are not checked.
    static std::optional<Processor> create(QueueReader &reader, QueueWriter &writer, ProcessorOptions options);

    // Stops the processor first.
    ~Processor();
    Processor(Processor &&other) noexcept;
    // Stops and frees the processor it replaces, then takes the other's state.
    Processor &operator=(Processor &&other) noexcept;
    Processor(const Processor &) = delete;
    Processor &operator=(const Processor &) = delete;

    // An empty function removes the handler (or hook).
    void set_raw_handler(ProcessHandler handler);
    void _store_handler(std::shared_ptr<ProcessHandler> handler);
    void set_timeout_handler(TimeoutHandler handler);
    void set_pre_hook(std::function<void()> hook);
    bool has_process_handler() const;

    // Starts the reader, then the writer, then the thread. False when already
    // running, on an empty handle, or when a queue is not running after its
    // start (what was started is stopped again, with an ERROR line).
    bool start();
    // Joins the thread, then stops the writer and the reader.
    void stop();
    void close();
    bool is_running() const;
    bool is_stopping() const;

    // Ends the loop at its next test; the reason is kept. Any thread.
    void set_critical_error(std::string reason);
    bool has_critical_error() const;
    std::string critical_error_reason() const;

    uint64_t in_slots_received() const;
    uint64_t out_slots_written() const;
    uint64_t out_drop_count() const;
    uint64_t iteration_count() const;

private:
    explicit Processor(std::unique_ptr<ProcessorImpl> impl);
    std::unique_ptr<ProcessorImpl> impl_;
};

} // namespace quorvane::hub
