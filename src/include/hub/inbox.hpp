#pragma once
// A role's inbox: other roles deliver single typed items (laid out and framed
// like the item queue's) and get a one-byte answer.
//
//   client DEALER (routing id = sender uid)        server ROUTER (bound)
//     [empty][item frame]            ------>       [identity][empty][item frame]
//     [empty][answer byte]           <------       [identity][empty][answer byte]
//
// Neither side has a thread: the owner loops recv_one/send_ack, and a
// client's send waits for its answer on the caller's thread. Each object has
// its own ZeroMQ context.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub/item_schema.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

// Sender identities whose next sequence number an inbox remembers; a new one
// evicts the least recently seen, which counts as new (no gap) when it returns.
constexpr size_t kInboxMaxTrackedSenders = 1024;

// One received item; valid until the next recv_one.
struct InboxItem {
    const void *data = nullptr; // the decoded item, item_size() bytes
    // The routing id the client chose: a label it claims, not verified by
    // anything. Use it to answer and to count, never to decide whom to trust.
    std::string sender_id;
    uint64_t seq = 0;
};

// The schema check of both factories: ERROR "[hub::InboxQueue] '<endpoint>': ..."
// and false on the first problem.
QUORVANE_API bool validate_inbox_schema(const std::vector<ZmqSchemaField> &fields, const std::string &endpoint);

struct InboxQueueImpl;
struct InboxClientImpl;

// The receiving side. One thread uses it (recv_one, then send_ack for that
// item); the counters may be read from any thread; stop() after that thread
// ended.
class QUORVANE_API InboxQueue {
public:
    // Checks schema and packing ("aligned" or "packed"); null after an ERROR
    // line. An empty endpoint binds "tcp://127.0.0.1:0". Opens nothing.
    static std::unique_ptr<InboxQueue> bind_at(const std::string &endpoint, std::vector<ZmqSchemaField> schema,
                                               std::string packing, int rcvhwm);

    ~InboxQueue();
    InboxQueue(InboxQueue &&other) noexcept;
    InboxQueue &operator=(InboxQueue &&other) noexcept; // stops the replaced inbox first
    InboxQueue(const InboxQueue &) = delete;
    InboxQueue &operator=(const InboxQueue &) = delete;

    // Binds; false when already running or on failure (nothing left open).
    // Warns when the bound endpoint is reachable from outside this machine.
    bool start();
    // One item, or null on time-out or a refused message (counted). Messages
    // are read whole: parts after the payload make the message a frame error.
    const InboxItem *recv_one(std::chrono::milliseconds timeout);
    // Answers the sender of the last item returned.
    void send_ack(uint8_t code);
    void stop();

    std::string actual_endpoint() const;
    bool is_running() const;
    size_t item_size() const;
    uint64_t recv_frame_error_count() const;
    uint64_t ack_send_error_count() const;
    uint64_t recv_gap_count() const;

private:
    explicit InboxQueue(std::unique_ptr<InboxQueueImpl> impl);
    std::unique_ptr<InboxQueueImpl> pImpl;
};

// The sending side; one thread at a time.
class QUORVANE_API InboxClient {
public:
    // Same checks and messages as InboxQueue::bind_at. Opens nothing.
    static std::unique_ptr<InboxClient> connect_to(const std::string &endpoint, const std::string &sender_uid,
                                                   std::vector<ZmqSchemaField> schema, std::string packing);

    ~InboxClient();
    InboxClient(InboxClient &&other) noexcept;
    InboxClient &operator=(InboxClient &&other) noexcept; // stops the replaced client first
    InboxClient(const InboxClient &) = delete;
    InboxClient &operator=(const InboxClient &) = delete;

    bool start();
    // The zeroed item buffer to fill; null when not started.
    void *acquire();
    // Zeroes the item buffer.
    void abort();
    // Sends the item buffer and waits up to `timeout` for the answer: the
    // answer byte (255 for an empty answer frame), 0 when `timeout` is below
    // 1 ms (no wait), -1 on any failure. The sends are bounded by `timeout`
    // too (0: never wait). An answer that comes after its send gave up is
    // taken by the next send that waits, as its own.
    int send(std::chrono::milliseconds timeout);
    void stop();

    bool is_running() const;
    size_t item_size() const;

private:
    explicit InboxClient(std::unique_ptr<InboxClientImpl> impl);
    std::unique_ptr<InboxClientImpl> pImpl;
};

} // namespace quorvane::hub
