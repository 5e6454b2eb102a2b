#pragma once
// hub::Consumer: a consumer role's end of one channel. connect() discovers
// the channel and registers with the broker through the caller's messenger
// (which connects the control DEALER and, for PubSub/Pipeline, the data SUB
// or PULL), attaches the channel's data block when it has one and the
// options carry its secret, opens a ZeroMQ PULL item queue for the "zmq"
// transport and greets the producer with HELLO. close() says BYE and
// deregisters.
//
//   connected --start / start_embedded--> running --stop--> connected ...
//   connected/running --close--> closed (final)
//
// Threaded mode (start): a data thread (with a data socket), a control thread
// and, with a data block, a shared-memory thread that runs the realtime read
// handler. Embedded mode (start_embedded): no thread; the owner polls
// data_zmq_socket_handle() and ctrl_zmq_socket_handle() and calls the pumps.
//
// Threads: sends, callback setters and queries from any thread. start, stop,
// close, the moves and the destructor belong to the owner's thread and must
// not be called from a callback (they join the threads that run callbacks).
// Callbacks run on the endpoint's threads, inside a pump, or on the
// messenger's worker (broker notices), outside every lock of the endpoint; an
// exception from one is logged and dropped. The messenger must outlive the
// endpoint.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/channel_handle.hpp"
#include "hub/context_metrics.hpp"
#include "hub/data_block_config.hpp"
#include "hub/item_schema.hpp"
#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

class DataBlockConsumer;
class Messenger;
class QueueReader;

struct ConsumerOptions {
    std::string channel_name;
    std::string expected_schema_hash; // raw bytes; the first 8 are the expected item tag
    uint64_t shared_secret = 0;       // 0: no data block is attached
    std::optional<DataBlockConfig> expected_shm_config;
    std::string consumer_uid;
    std::string consumer_name;
    int timeout_ms = 5000; // discovery, registration and the wait for the data block
    LoopPolicy loop_policy = LoopPolicy::MaxRate;
    std::chrono::milliseconds period_ms{0};
    std::vector<ZmqSchemaField> zmq_schema;
    std::string zmq_packing = "aligned";
    uint64_t zmq_buffer_depth = 64;
    uint64_t ctrl_queue_max_depth = 256; // 0: unbounded
    int peer_dead_timeout_ms = 30000;    // 0 or less: never declared dead
    std::string consumer_queue_type;
};

// What a realtime read handler may reach without holding the endpoint. Each
// function takes `ctx` first; valid as long as the endpoint state lives.
struct ConsumerMessagingFacade {
    DataBlockConsumer *(*shm_fn)(void *ctx) = nullptr;
    bool (*send_ctrl_fn)(void *ctx, const char *type, const void *data, size_t len) = nullptr;
    bool (*is_stopping_fn)(void *ctx) = nullptr;
    Messenger *(*messenger_fn)(void *ctx) = nullptr;
    const std::string &(*channel_name_fn)(void *ctx) = nullptr;
    void *ctx = nullptr;
};

struct ConsumerImpl;

class QUORVANE_API Consumer {
public:
    using DataCallback = std::function<void(std::span<const std::byte> payload)>;
    using ProducerMessageCallback = std::function<void(std::string_view type, std::span<const std::byte> payload)>;
    using NoticeCallback = std::function<void()>;
    using ChannelErrorCallback = std::function<void(const std::string &event, const nlohmann::json &body)>;
    using ReadHandler = std::function<void(ConsumerMessagingFacade &)>;

    // The whole connection; empty on any failure (after a log line). Once the
    // broker has registered this consumer, a failure deregisters it again and
    // tells the producer BYE. Never throws. A channel that a live consumer of
    // the same messenger is connected to is refused (ERROR line, empty)
    // before anything is registered.
    static std::optional<Consumer> connect(Messenger &messenger, const ConsumerOptions &options);
    // Builds an endpoint from a handle and data block obtained elsewhere; says
    // HELLO. On failure: BYE, deregistration, sockets closed. Refused like
    // connect, but then only the handle's sockets close (the registration is
    // the live consumer's).
    static std::optional<Consumer> connect_from_parts(Messenger &messenger, ChannelHandle handle,
                                                      std::unique_ptr<DataBlockConsumer> shm,
                                                      const ConsumerOptions &options);

    // Closes the endpoint (BYE and deregistration included).
    ~Consumer();
    Consumer(Consumer &&other) noexcept;
    // Closes the endpoint it replaces first.
    Consumer &operator=(Consumer &&other) noexcept;
    Consumer(const Consumer &) = delete;
    Consumer &operator=(const Consumer &) = delete;

    // --- life cycle ------------------------------------------------------------
    bool start();
    bool start_embedded() noexcept;
    // Entries still in the control-send queue stay unsent.
    void stop();
    void close();
    bool is_running() const;
    bool is_stopping() const;
    bool is_valid() const;

    // --- sending: while running queued for the socket's owner (true), else
    // sent at once ---------------------------------------------------------------
    // A data frame to the producer; only Bidir carries data upstream.
    bool send(const void *data, size_t len);
    bool send_ctrl(std::string_view type, const void *data, size_t len);

    // --- callbacks (an empty function clears the slot) --------------------------
    void on_zmq_data(DataCallback cb);
    void on_producer_message(ProducerMessageCallback cb);
    void on_channel_closing(NoticeCallback cb);
    void on_force_shutdown(NoticeCallback cb);
    void on_channel_error(ChannelErrorCallback cb);
    void on_peer_dead(NoticeCallback cb);

    // --- accessors ---------------------------------------------------------------
    const std::string &channel_name() const;
    ChannelPattern pattern() const;
    bool has_shm() const;
    // Why connect() attached no data block where it tried one (the channel
    // has one and the options carry a secret): the connection itself stands
    // without it. None when attached or not tried.
    ConsumerAttachRefusal shm_refusal() const;
    DataBlockConsumer *shm() const;
    ChannelHandle &channel_handle();
    // "shm" or "zmq".
    std::string data_transport() const;
    std::string zmq_node_endpoint() const;
    // The ZeroMQ PULL item queue of the "zmq" transport; null after stop.
    QueueReader *queue() const;
    Messenger *messenger() const;
    uint64_t ctrl_queue_dropped() const;

    // --- embedded mode -------------------------------------------------------------
    // Raw socket handles for the owner's zmq_poll; null when closed, absent,
    // or while the endpoint's threads own the sockets.
    void *data_zmq_socket_handle() const noexcept;
    void *ctrl_zmq_socket_handle() const noexcept;
    // Each handles at most 100 waiting messages per call. They do nothing
    // unless running in embedded mode.
    void handle_data_events_nowait() noexcept;
    // Also sends what is queued and runs the peer-dead check.
    void handle_ctrl_events_nowait() noexcept;

    // --- realtime read handler (threaded mode with a data block) ----------------
    // Null removes the handler; the shared-memory thread then waits.
    void _store_read_handler(std::shared_ptr<ReadHandler> handler) noexcept;
    bool has_realtime_handler() const noexcept;
    ConsumerMessagingFacade &_messaging_facade();
    bool _has_shm() const;

private:
    explicit Consumer(std::shared_ptr<ConsumerImpl> impl);
    std::shared_ptr<ConsumerImpl> pImpl;
};

} // namespace quorvane::hub
