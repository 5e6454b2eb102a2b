#pragma once
// hub::ZmqQueue: schema-typed items between two processes over one ZeroMQ
// PUSH/PULL connection, behind the item-queue interfaces.
//
// Writer (push_to): the caller fills one staging buffer; write_commit copies
// it into a bounded ring; the queue's send thread encodes each entry as an
// item frame and sends it without blocking, retrying while the peer is not
// ready. Reader (pull_from): the receive thread checks and decodes every
// message into a bounded ring, dropping the oldest entry when full;
// read_acquire copies the oldest entry out. Each queue has its own context.
//
// Threads: one caller thread per side (one outstanding item); the queue's own
// thread alone uses the socket between start() and stop(); stop(), metrics()
// and the counters may be called from any thread.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/item_queue.hpp"
#include "hub/item_schema.hpp"
#include "hub/overflow_policy.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

// Ring depth offered to configurations.
constexpr size_t kZmqDefaultBufferDepth = 64;

struct ZmqQueueImpl;

class QUORVANE_API ZmqQueue : public QueueReader, public QueueWriter {
public:
    // Factories never throw: bad arguments, a blob above 4294967295 bytes and
    // buffers that cannot be allocated give an ERROR line and null. They open
    // no socket; start() does.
    static std::unique_ptr<QueueWriter> push_to(const std::string &endpoint, std::vector<ZmqSchemaField> schema,
                                                std::string packing, bool bind,
                                                std::optional<std::array<uint8_t, 8>> schema_tag, int sndhwm,
                                                size_t send_buffer_depth, OverflowPolicy policy,
                                                int send_retry_interval_ms);
    static std::unique_ptr<QueueReader> pull_from(const std::string &endpoint, std::vector<ZmqSchemaField> schema,
                                                  std::string packing, bool bind, size_t max_buffer_depth,
                                                  std::optional<std::array<uint8_t, 8>> schema_tag);

    // Stops, then frees everything.
    ~ZmqQueue() override;
    ZmqQueue(ZmqQueue &&other) noexcept;
    // Stops the queue it replaces first.
    ZmqQueue &operator=(ZmqQueue &&other) noexcept;

    // Reader side. The item returned is a private copy, valid until the next
    // read_acquire; read_release does nothing.
    const void *read_acquire(std::chrono::milliseconds timeout) override;
    void read_release() override;
    uint64_t last_seq() const override;
    void set_verify_checksum(bool slot, bool flexzone) const override;

    // Writer side. write_discard does nothing (the buffer is a private copy).
    void *write_acquire(std::chrono::milliseconds timeout) override;
    void write_commit() override;
    void write_discard() override;
    void set_checksum_options(bool slot, bool flexzone) override;

    // Both sides.
    size_t capacity() const override;
    std::string policy_info() const override;
    size_t item_size() const override;
    std::string name() const override;
    QueueMetrics metrics() const override;
    // Opens context and socket, binds or connects, starts the side's thread;
    // false when already running or on failure (nothing left open). Ring
    // contents and counters survive a stop() and a new start().
    bool start() override;

    // How start(const BindWait &) binds an address another process may
    // still hold for a while (a producer taking over from one that has not
    // stopped yet).
    struct BindWait {
        // How long a bind refused with EADDRINUSE is tried again, every
        // 100 ms; zero: once. Non-zero, an ipc:// file that another process
        // listens on is refused the same way (libzmq would take it over).
        std::chrono::milliseconds limit{0};
        // Asked before every try; true ends start at once: false, no ERROR
        // line, nothing bound or left open.
        std::function<bool()> abandon;
        // Called once, before the first pause.
        std::function<void()> on_wait;
    };
    // start() with the bind (or connect) tried as `wait` says.
    bool start(const BindWait &wait);
    // Ends the thread (a writer first tries each entry still in its ring
    // once), closes the socket and the context. Any thread.
    void stop() override;
    bool is_running() const override;

    // The endpoint read back after binding (the chosen port of ":0"), else
    // the endpoint given.
    std::string actual_endpoint() const;
    uint64_t recv_overflow_count() const;
    uint64_t recv_frame_error_count() const;
    uint64_t recv_gap_count() const;
    uint64_t send_drop_count() const;
    uint64_t send_retry_count() const;
    uint64_t overrun_count() const;

private:
    explicit ZmqQueue(std::unique_ptr<ZmqQueueImpl> impl);

    std::unique_ptr<ZmqQueueImpl> pImpl;
};

} // namespace quorvane::hub
