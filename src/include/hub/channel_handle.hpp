#pragma once
// One end of a channel's peer sockets: the control socket (ROUTER on the
// producer's end, DEALER on a consumer's end) and, for PubSub and Pipeline,
// the data socket (XPUB/PUSH on the producer's end, SUB/PULL on a
// consumer's). The messenger makes the handles (create_channel,
// connect_channel); the endpoints own them afterwards.
//
// Peer frames, after the routing identity on the producer's ROUTER:
//
//   data     "A", payload          (PubSub/Pipeline on the data socket,
//                                   Bidir on the control sockets)
//   control  "C", type, payload    (always on the control sockets)
//
// Senders write the kind frame as one byte; receivers look only at its first
// byte. Control types of the peer protocol: "HELLO" (a consumer joins,
// payload {"consumer_pid":N}), "BYE" (it leaves, empty payload), "CTRL"
// (untyped) and any application type.
//
// Threads: a handle has no lock and ZeroMQ sockets are not thread-safe; its
// owner serialises every use. Sends never throw (false on error); receives
// throw zmq::error_t on a poll or receive error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "hub/registration_records.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

namespace peer {
inline constexpr std::string_view kHello = "HELLO";
inline constexpr std::string_view kBye = "BYE";
inline constexpr std::string_view kCtrl = "CTRL";

// The HELLO payload: compact {"consumer_pid":pid}.
QUORVANE_API std::string make_hello_payload(uint64_t consumer_pid);
// "consumer_pid" of a HELLO payload; 0 when missing, not an unsigned
// integer, or the payload is not a JSON object. Never throws.
QUORVANE_API uint64_t read_hello_consumer_pid(std::string_view payload);
} // namespace peer

class ChannelHandleImpl;

class QUORVANE_API ChannelHandle {
public:
    // Not valid, no sockets.
    ChannelHandle();
    explicit ChannelHandle(std::unique_ptr<ChannelHandleImpl> impl);
    // Closes the data socket, then the control socket.
    ~ChannelHandle();
    ChannelHandle(ChannelHandle &&other) noexcept;
    ChannelHandle &operator=(ChannelHandle &&other) noexcept;
    ChannelHandle(const ChannelHandle &) = delete;
    ChannelHandle &operator=(const ChannelHandle &) = delete;

    ChannelPattern pattern() const;
    bool has_shm() const;
    const std::string &channel_name() const;
    const std::string &shm_name() const;
    const std::string &zmq_node_endpoint() const;
    // "shm" or "zmq"; "shm" on an empty handle.
    const std::string &data_transport() const;

    // Valid flag set and at least one socket present.
    bool is_valid() const;
    // Every send and receive fails from now on; the sockets stay open until
    // the handle is destroyed.
    void invalidate();

    // Sends never block without limit: when the socket does not take the
    // message within 1000 ms (a Pipeline with no consumer, a consumer whose
    // producer is gone) the call is false and no frame of it goes out.
    //
    // A data message. Producer: on the data socket (PubSub, Pipeline) or to
    // `identity` on the control ROUTER (Bidir; an empty identity is refused).
    // Consumer: only Bidir, on the control DEALER.
    bool send(const void *data, size_t len, const std::string &identity = {});
    // A control message of type "CTRL".
    bool send_ctrl(const void *data, size_t len, const std::string &identity = {});
    // A control message of `type`. The producer's end needs the consumer's
    // identity; a consumer's end ignores it.
    bool send_typed_ctrl(std::string_view type, const void *data, size_t len, const std::string &identity = {});

    // The same two sends without any wait, for a thread that must not stall
    // (an endpoint draining its queued sends): WouldBlock when the socket
    // cannot take the message now, and then no frame of it went out.
    enum class SendResult { Sent, WouldBlock, Failed };
    SendResult send_nowait(const void *data, size_t len, const std::string &identity = {});
    SendResult send_typed_ctrl_nowait(std::string_view type, const void *data, size_t len,
                                      const std::string &identity = {});

    // Waits up to `timeout_ms` for a data message; messages of the wrong
    // shape or kind are discarded and the wait goes on. The identity is
    // stored only on the producer's end (Bidir).
    bool recv(std::vector<std::byte> &buffer, int timeout_ms, std::string *identity = nullptr);
    // The same for a control message; `type` receives its type.
    bool recv_ctrl(std::vector<std::byte> &buffer, int timeout_ms, std::string *type = nullptr,
                   std::string *identity = nullptr);

    // The raw sockets, for endpoints that poll them themselves; null when
    // absent. Valid until the handle is destroyed.
    zmq::socket_t *internal_ctrl_socket_ptr();
    zmq::socket_t *internal_data_socket_ptr();

private:
    std::unique_ptr<ChannelHandleImpl> pImpl;
};

// Used by the messenger only. The data socket is kept only when `has_data`.
QUORVANE_API ChannelHandle make_producer_handle(std::string channel_name, ChannelPattern pattern, bool has_shm,
                                                zmq::socket_t &&ctrl_socket, zmq::socket_t &&data_socket,
                                                bool has_data, std::string shm_name);
// `data_transport` empty counts as "shm".
QUORVANE_API ChannelHandle make_consumer_handle(std::string channel_name, ChannelPattern pattern, bool has_shm,
                                                zmq::socket_t &&ctrl_socket, zmq::socket_t &&data_socket,
                                                bool has_data, std::string shm_name, std::string data_transport,
                                                std::string zmq_node_endpoint);

} // namespace quorvane::hub
