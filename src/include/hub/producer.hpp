#pragma once
// hub::Producer: a producer role's end of one channel. create() registers the
// channel through the caller's messenger (which binds the control ROUTER and,
// for PubSub/Pipeline, the data socket), creates the channel's data block
// when asked, and a ZeroMQ PUSH item queue for the "zmq" transport. The
// endpoint then tracks consumers by HELLO/BYE, sends to them and reports
// broker notices and consumer events through callbacks.
//
//   created --start / start_embedded--> running --stop--> created ...
//   created/running --close--> closed (final)
//
// Threaded mode (start): a peer thread serves the control socket and, with a
// data block, a write thread runs write jobs or a realtime handler.
// Embedded mode (start_embedded): no thread; the owner polls
// peer_ctrl_socket_handle() and calls handle_peer_events_nowait(), and may
// call flush_peer_sends_nowait() between pumps to send what was queued.
//
// Threads: sends, callback setters and queries from any thread. start, stop,
// close, the moves and the destructor belong to the owner's thread. A
// callback or write job may also call stop or close: the endpoint stops (and
// closes) at once, and the owner's next start, stop, close or destruction
// joins the threads and releases the data block. Moves and destruction must
// not happen inside a callback (they free what the callback runs on).
// Callbacks run on the peer thread, inside the pump, or on the messenger's
// worker (broker notices), outside every lock of the endpoint; an exception
// from one is logged and dropped. The messenger must outlive the endpoint.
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
#include "hub/overflow_policy.hpp"
#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

class DataBlockProducer;
class Messenger;
class ZmqQueue;

struct ProducerOptions {
    std::string channel_name; // also the shared-memory name of the data block
    ChannelPattern pattern = ChannelPattern::PubSub;
    bool has_shm = false;
    DataBlockConfig shm_config;
    std::string schema_hash; // raw bytes; the first 8 tag the ZeroMQ queue's items
    uint32_t schema_version = 0;
    int timeout_ms = 5000; // wait for the registration reply
    std::string actor_name;
    std::string actor_uid;
    LoopPolicy loop_policy = LoopPolicy::MaxRate;
    std::chrono::milliseconds period_ms{0};
    std::string data_transport = "shm"; // "zmq" also makes a ZeroMQ PUSH item queue
    std::string zmq_node_endpoint;      // required for "zmq"
    bool zmq_node_bind = true;
    std::string inbox_endpoint;
    std::string inbox_schema_json;
    std::string inbox_packing;
    std::vector<ZmqSchemaField> zmq_schema;
    std::string zmq_packing = "aligned";
    uint64_t zmq_buffer_depth = 64;
    OverflowPolicy zmq_overflow_policy = OverflowPolicy::Drop;
    uint64_t ctrl_queue_max_depth = 256; // 0: unbounded
    int peer_dead_timeout_ms = 30000;    // 0 or less: never declared dead
};

// What a realtime write handler may reach without holding the endpoint. Each
// function takes `ctx` first; valid as long as the endpoint state lives.
struct ProducerMessagingFacade {
    DataBlockProducer *(*shm_fn)(void *ctx) = nullptr;
    std::vector<std::string> (*connected_consumers_fn)(void *ctx) = nullptr;
    bool (*broadcast_fn)(void *ctx, const void *data, size_t len) = nullptr;
    bool (*send_to_fn)(void *ctx, const std::string &identity, const void *data, size_t len) = nullptr;
    bool (*is_stopping_fn)(void *ctx) = nullptr;
    Messenger *(*messenger_fn)(void *ctx) = nullptr;
    const std::string &(*channel_name_fn)(void *ctx) = nullptr;
    void *ctx = nullptr;
};

struct ProducerImpl;

class QUORVANE_API Producer {
public:
    using IdentityCallback = std::function<void(const std::string &identity)>;
    using MessageCallback = std::function<void(const std::string &identity, std::span<const std::byte> payload)>;
    using NoticeCallback = std::function<void()>;
    using ConsumerDiedCallback = std::function<void(uint64_t pid, const std::string &reason)>;
    using ChannelErrorCallback = std::function<void(const std::string &event, const nlohmann::json &body)>;
    using WriteJob = std::function<void()>;
    using WriteHandler = std::function<void(ProducerMessagingFacade &)>;

    // Registers the channel and builds the endpoint; empty on any failure
    // (after a log line), in which case the registration is withdrawn. The
    // data block factory's exceptions are rethrown after that withdrawal.
    // A channel that a live producer of the same messenger serves is refused
    // (ERROR line, empty) before anything is registered.
    static std::optional<Producer> create(Messenger &messenger, const ProducerOptions &options);
    // Builds an endpoint from a handle and data block obtained elsewhere. On
    // failure the handle's sockets are closed and its channel unregistered;
    // refused like create, but then the registration (the live producer's)
    // is left alone.
    static std::optional<Producer> create_from_parts(Messenger &messenger, ChannelHandle handle,
                                                     std::unique_ptr<DataBlockProducer> shm,
                                                     const ProducerOptions &options);

    explicit Producer(std::unique_ptr<ProducerImpl> impl);
    // Closes the endpoint (unregistration included).
    ~Producer();
    Producer(Producer &&other) noexcept;
    // Closes the endpoint it replaces first.
    Producer &operator=(Producer &&other) noexcept;
    Producer(const Producer &) = delete;
    Producer &operator=(const Producer &) = delete;

    // --- life cycle ------------------------------------------------------------
    bool start();
    bool start_embedded() noexcept;
    void stop();
    void close();
    bool is_running() const;
    bool is_stopping() const;
    bool is_valid() const;

    // --- sending -----------------------------------------------------------------
    // To every consumer on the data socket (PubSub, Pipeline); false on Bidir.
    bool send(const void *data, size_t len);
    // While running: queued for the socket's owner (true); else sent at once.
    bool send_to(const std::string &identity, const void *data, size_t len);
    bool send_ctrl(const std::string &identity, std::string_view type, const void *data, size_t len);

    // --- callbacks (an empty function clears the slot) --------------------------
    void on_consumer_joined(IdentityCallback cb);
    void on_consumer_left(IdentityCallback cb);
    void on_consumer_message(MessageCallback cb);
    void on_channel_closing(NoticeCallback cb);
    // The broker dropped the channel (FORCE_SHUTDOWN). One that came while
    // the producer was being created runs the callback as soon as it is set.
    void on_force_shutdown(NoticeCallback cb);
    void on_consumer_died(ConsumerDiedCallback cb);
    void on_channel_error(ChannelErrorCallback cb);
    void on_peer_dead(NoticeCallback cb);

    // --- accessors ---------------------------------------------------------------
    const std::string &channel_name() const;
    ChannelPattern pattern() const;
    bool has_shm() const;
    DataBlockProducer *shm() const;
    // Null also when the broker dropped the channel before the queue was
    // bound (force_shutdown_received()): the output is then never bound.
    ZmqQueue *queue() const;
    // A FORCE_SHUTDOWN for the channel came, at any point since its
    // registration.
    bool force_shutdown_received() const;
    ChannelHandle &channel_handle();
    Messenger *messenger() const;
    std::vector<std::string> connected_consumers() const;
    uint64_t ctrl_queue_dropped() const;

    // --- embedded mode -------------------------------------------------------------
    // The control socket's raw handle for the owner's zmq_poll; null when
    // closed, without a control socket, or while the peer thread owns it.
    void *peer_ctrl_socket_handle() const noexcept;
    // Sends what is queued, dispatches up to 100 waiting control messages and
    // runs the peer-dead check. Does nothing unless running in embedded mode.
    void handle_peer_events_nowait() noexcept;
    // Sends what is queued for consumers and nothing else: nothing is
    // received and the peer-dead check does not run. For an owner that
    // flushes sends more often than control messages arrive. Does nothing
    // unless running in embedded mode; the thread that polls the socket.
    void flush_peer_sends_nowait() noexcept;

    // --- write thread (threaded mode with a data block) ----------------------------
    void _enqueue_write_job(WriteJob job);
    void _store_write_handler(std::shared_ptr<WriteHandler> handler) noexcept;
    bool has_realtime_handler() const noexcept;
    const ProducerMessagingFacade &_messaging_facade() const;
    bool _has_shm() const;
    bool _is_started_and_has_shm() const;

private:
    static std::optional<Producer> wrap(std::shared_ptr<ProducerImpl> impl);

    std::shared_ptr<ProducerImpl> pImpl;
};

} // namespace quorvane::hub
