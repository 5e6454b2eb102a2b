/*
 * Wraps the ZeroMQ sockets of one channel endpoint so that a producer or consumer can exchange
 * framed data and control messages. The factories at the end move ready-made sockets into a
 * ChannelHandleImpl and set its role; pattern and role then decide which socket a message uses and
 * whether an identity frame leads it. Sends share one routine with a bounded first wait, and
 * receives share one deadline loop. The validity flag is atomic, but these sockets are not
 * thread-safe, so two threads must not use the same one at once.
 */
#include "hub/channel_handle.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "hub/broker_protocol.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::hub {

using internal::kFrameTypeControl;
using internal::kFrameTypeData;

// The state behind one handle. A socket is absent when the factory was given none, so users test
// the optional first. The object lives on the heap, so moving a handle moves a pointer and leaves
// the sockets at their addresses.
class ChannelHandleImpl {
public:
    ~ChannelHandleImpl() {
        // Data before control; both were made with linger 0.
        data_socket.reset();
        ctrl_socket.reset();
    }

    std::string channel_name;
    std::string shm_name;
    ChannelPattern pattern = ChannelPattern::PubSub;
    bool has_shm = false;
    bool is_producer = false;
    // Cleared by the endpoint's close while a caller on another thread may be sending.
    std::atomic<bool> valid{false};
    std::optional<zmq::socket_t> ctrl_socket;
    std::optional<zmq::socket_t> data_socket;
    // Stays "shm" on a producer, since make_consumer_handle is where another value is set.
    std::string data_transport = "shm";
    std::string zmq_node_endpoint;
};

namespace {

// The accessors return references, so what they give for a moved-from handle needs static storage;
// a reference to a temporary would dangle.
const std::string kEmpty;
const std::string kShm = "shm";

// Polls one socket for input; a poll error other than EINTR is thrown.
// EINTR reads as "not readable yet".
bool poll_readable(zmq::socket_t &socket, std::chrono::milliseconds timeout, bool *interrupted) {
    // ZeroMQ ignores the file descriptor in second place when a socket handle is given.
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    try {
        zmq::poll(&item, 1, timeout);
    } catch (const zmq::error_t &e) {
        if (e.num() != EINTR) {
            throw;
        }
        *interrupted = true;
        return false;
    }
    return (item.revents & ZMQ_POLLIN) != 0;
}

// The longest a send waits for the socket to take its first frame: a
// Pipeline PUSH or a consumer's DEALER with no peer would otherwise block for
// ever.
constexpr std::chrono::milliseconds kPeerSendWait{1000};

using SendResult = ChannelHandle::SendResult;

// Sends frames as one message. The first frame waits up to `wait` for the
// socket; when it is declined the result is WouldBlock and nothing goes out.
// A socket that took the first frame takes the rest (ZeroMQ queues a message
// whole), so a partial message never goes out. Any ZeroMQ error is Failed.
SendResult send_frames(zmq::socket_t &socket, std::initializer_list<zmq::const_buffer> frames,
                       std::chrono::milliseconds wait) {
    using namespace std::chrono;
    try {
        // Fixed once, so that wake-ups and interrupted polls draw on the same allowance and do not
        // start a new one.
        const auto deadline = steady_clock::now() + wait;
        size_t i = 0;
        for (const auto &frame : frames) {
            // `i` counts from 1 after the increment. Three frames go out with sndmore, sndmore and
            // none; the missing flag on the last one ends the message.
            const bool last = ++i == frames.size();
            const auto more = last ? zmq::send_flags::none : zmq::send_flags::sndmore;
            if (i > 1) {
                socket.send(frame, more);
                continue;
            }
            for (;;) {
                // With dontwait, a socket that cannot take the frame now gives an empty result and
                // no exception, and the code below waits for room.
                if (socket.send(frame, more | zmq::send_flags::dontwait)) {
                    break;
                }
                const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
                // Checked after a failed try, so a wait of 0 still gets one attempt. The cast cuts
                // fractions, so less than a whole millisecond counts as used up. A negative
                // remainder must not reach poll, which would take it as waiting without limit.
                if (left.count() <= 0) {
                    return SendResult::WouldBlock;
                }
                zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLOUT, 0};
                try {
                    // The poll result is not examined. After a timeout or a wake-up the loop tries
                    // the send again, and the deadline check above decides whether to go on.
                    zmq::poll(&item, 1, left);
                } catch (const zmq::error_t &e) {
                    if (e.num() != EINTR) {
                        throw;
                    }
                }
            }
        }
        return SendResult::Sent;
    } catch (const zmq::error_t &) {
        return SendResult::Failed;
    }
}

// A data message ("A", payload) on the socket its pattern and side use.
SendResult send_data(ChannelHandleImpl &impl, const void *data, size_t len, const std::string &identity,
                     std::chrono::milliseconds wait) {
    const zmq::const_buffer kind(kFrameTypeData.data(), 1);
    // A view and not a copy, so `data` has to stay valid until the send returns.
    const zmq::const_buffer payload(data, len);
    // On these patterns data flows from producer to consumer over the data socket, so a consumer
    // gets Failed here and `identity` is not used.
    if (impl.pattern != ChannelPattern::Bidir) {
        if (!impl.is_producer || !impl.data_socket) {
            return SendResult::Failed;
        }
        return send_frames(*impl.data_socket, {kind, payload}, wait);
    }
    // On Bidir, data shares the control socket with control messages, and the kind frame tells
    // them apart.
    if (!impl.ctrl_socket) {
        return SendResult::Failed;
    }
    if (impl.is_producer) {
        // The identity names the receiving peer and leads the message: for peer "c1" the frames
        // are "c1", "A", payload. With no identity there is no addressee, so the send fails before
        // the socket is touched.
        if (identity.empty()) {
            return SendResult::Failed;
        }
        return send_frames(*impl.ctrl_socket, {zmq::buffer(identity), kind, payload}, wait);
    }
    return send_frames(*impl.ctrl_socket, {kind, payload}, wait);
}

// A control message ("C", type, payload) on the control socket.
SendResult send_control(ChannelHandleImpl &impl, std::string_view type, const void *data, size_t len,
                        const std::string &identity, std::chrono::milliseconds wait) {
    if (!impl.ctrl_socket) {
        return SendResult::Failed;
    }
    const zmq::const_buffer kind(kFrameTypeControl.data(), 1);
    const zmq::const_buffer type_frame(type.data(), type.size());
    const zmq::const_buffer payload(data, len);
    // The identity rule of send_data holds here on every pattern. A producer sends four frames
    // (identity, "C", type, payload) and a consumer the last three.
    if (impl.is_producer) {
        if (identity.empty()) {
            return SendResult::Failed;
        }
        return send_frames(*impl.ctrl_socket, {zmq::buffer(identity), kind, type_frame, payload}, wait);
    }
    return send_frames(*impl.ctrl_socket, {kind, type_frame, payload}, wait);
}

// Reads up to the last part even when the message will be dropped; parts left behind would be
// taken for the start of the next message. Called after a poll has reported input, since this recv
// may block.
std::vector<zmq::message_t> receive_whole(zmq::socket_t &socket) {
    std::vector<zmq::message_t> parts;
    for (;;) {
        zmq::message_t part;
        if (!socket.recv(part, zmq::recv_flags::none)) {
            break;
        }
        // Read before the move, which takes the content out of `part`.
        const bool more = part.more();
        parts.push_back(std::move(part));
        if (!more) {
            break;
        }
    }
    return parts;
}

// Compares the first byte alone, so `kind` must not be empty. An empty frame gives false, and the
// size test keeps its data from being read.
bool kind_is(const zmq::message_t &frame, std::string_view kind) {
    return frame.size() > 0 && static_cast<const char *>(frame.data())[0] == kind[0];
}

void copy_payload(const zmq::message_t &frame, std::vector<std::byte> &buffer) {
    // The buffer gets exactly the length of the frame, so nothing of an earlier message remains.
    // An empty payload leaves an empty buffer and skips memcpy, whose pointers could then be null.
    buffer.resize(frame.size());
    if (frame.size() > 0) {
        std::memcpy(buffer.data(), frame.data(), frame.size());
    }
}

// The receive loop shared by recv and recv_ctrl: waits until `deadline` for
// a message that `accept` takes; everything else is discarded.
template <typename Accept>
bool receive_until(zmq::socket_t &socket, int timeout_ms, Accept &&accept) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(timeout_ms);
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        // A `timeout_ms` of 0 or less ends here without reading the socket. This also keeps a
        // negative remainder from poll, which would wait without limit.
        if (left.count() < 1) {
            return false;
        }
        bool interrupted = false;
        if (!poll_readable(socket, left, &interrupted)) {
            // An interrupted poll goes round again with the time that is left; a poll that ran out
            // of time ends the call.
            if (interrupted) {
                continue;
            }
            return false;
        }
        // A dropped message does not restart the clock: with a timeout of 500 ms and an unwanted
        // message after 200 ms, about 300 ms remain for the next one.
        if (accept(receive_whole(socket))) {
            return true;
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// peer payloads
// ---------------------------------------------------------------------------

std::string peer::make_hello_payload(uint64_t consumer_pid) {
    return nlohmann::json{{"consumer_pid", consumer_pid}}.dump();
}

// 0 stands for no usable pid: bad JSON, a body that is not an object, a missing key, or a value
// that is negative, a float or a string. {"consumer_pid":4711} gives 4711, while
// {"consumer_pid":"4711"} gives 0. A pid sent as 0 looks the same as a failure.
uint64_t peer::read_hello_consumer_pid(std::string_view payload) {
    nlohmann::json body;
    try {
        body = utils::parse_json_bounded(payload);
    } catch (const nlohmann::json::exception &) {
        return 0;
    }
    if (!body.is_object()) {
        return 0;
    }
    const auto it = body.find("consumer_pid");
    return it != body.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// ---------------------------------------------------------------------------
// ChannelHandle
// ---------------------------------------------------------------------------

ChannelHandle::ChannelHandle() : pImpl(std::make_unique<ChannelHandleImpl>()) {}
ChannelHandle::ChannelHandle(std::unique_ptr<ChannelHandleImpl> impl) : pImpl(std::move(impl)) {}
// Defaulted here, where ChannelHandleImpl is a complete type; unique_ptr cannot delete an
// incomplete one.
ChannelHandle::~ChannelHandle() = default;
ChannelHandle::ChannelHandle(ChannelHandle &&other) noexcept = default;

// `previous` keeps the old sockets open until the new implementation is in place, then closes
// them. Without the self-assignment test, pImpl would be moved out and refilled from its own
// emptied pointer, and the handle would lose its sockets.
ChannelHandle &ChannelHandle::operator=(ChannelHandle &&other) noexcept {
    if (this != &other) {
        auto previous = std::move(pImpl);
        pImpl = std::move(other.pImpl);
        previous.reset();
    }
    return *this;
}

// A moved-from handle has a null pImpl, so these accessors answer with defaults. They do not look
// at `valid`, so the names can still be read after invalidate.
ChannelPattern ChannelHandle::pattern() const { return pImpl ? pImpl->pattern : ChannelPattern::PubSub; }
bool ChannelHandle::has_shm() const { return pImpl && pImpl->has_shm; }
const std::string &ChannelHandle::channel_name() const { return pImpl ? pImpl->channel_name : kEmpty; }
const std::string &ChannelHandle::shm_name() const { return pImpl ? pImpl->shm_name : kEmpty; }
const std::string &ChannelHandle::zmq_node_endpoint() const { return pImpl ? pImpl->zmq_node_endpoint : kEmpty; }
const std::string &ChannelHandle::data_transport() const { return pImpl ? pImpl->data_transport : kShm; }

// False for a default-constructed handle, whose flag was not set, for a moved-from one and after
// invalidate. The flag without any socket is not enough either.
bool ChannelHandle::is_valid() const {
    return pImpl && pImpl->valid && (pImpl->ctrl_socket.has_value() || pImpl->data_socket.has_value());
}

// Clears the flag and leaves the sockets open; they close when the implementation is destroyed.
// Later sends and receives are refused, while a call already past its is_valid check runs on.
void ChannelHandle::invalidate() {
    if (pImpl) {
        pImpl->valid = false;
    }
}

bool ChannelHandle::send(const void *data, size_t len, const std::string &identity) {
    // is_valid comes first because it also guards the dereference of pImpl. False covers both an
    // error and a socket that took nothing within kPeerSendWait.
    return is_valid() && send_data(*pImpl, data, len, identity, kPeerSendWait) == SendResult::Sent;
}

bool ChannelHandle::send_ctrl(const void *data, size_t len, const std::string &identity) {
    return send_typed_ctrl(peer::kCtrl, data, len, identity);
}

bool ChannelHandle::send_typed_ctrl(std::string_view type, const void *data, size_t len,
                                    const std::string &identity) {
    return is_valid() && send_control(*pImpl, type, data, len, identity, kPeerSendWait) == SendResult::Sent;
}

// Makes one attempt without waiting and returns the full result, so the caller can tell
// WouldBlock, where a retry may succeed, from Failed.
ChannelHandle::SendResult ChannelHandle::send_nowait(const void *data, size_t len, const std::string &identity) {
    return is_valid() ? send_data(*pImpl, data, len, identity, std::chrono::milliseconds(0)) : SendResult::Failed;
}

ChannelHandle::SendResult ChannelHandle::send_typed_ctrl_nowait(std::string_view type, const void *data, size_t len,
                                                                const std::string &identity) {
    return is_valid() ? send_control(*pImpl, type, data, len, identity, std::chrono::milliseconds(0))
                      : SendResult::Failed;
}

bool ChannelHandle::recv(std::vector<std::byte> &buffer, int timeout_ms, std::string *identity) {
    if (!is_valid()) {
        return false;
    }
    auto &impl = *pImpl;
    zmq::socket_t *socket = nullptr;
    // On Bidir both sides read the control socket here. recv therefore also takes out and drops
    // control messages that arrive while it waits, and recv_ctrl does the same to data messages.
    if (impl.pattern == ChannelPattern::Bidir) {
        socket = impl.ctrl_socket ? &*impl.ctrl_socket : nullptr;
    } else if (!impl.is_producer && impl.data_socket) {
        socket = &*impl.data_socket; // producers receive no data on these patterns
    }
    if (socket == nullptr) {
        return false;
    }
    const bool producer = impl.is_producer;
    return receive_until(*socket, timeout_ms, [&](std::vector<zmq::message_t> parts) {
        // A producer's incoming message starts with the sender's identity, so the kind is at index
        // 1 and at least three frames are needed. A consumer finds the kind at index 0 and needs
        // two. Further frames are ignored.
        const size_t kind_at = producer ? 1 : 0;
        if (parts.size() < kind_at + 2 || !kind_is(parts[kind_at], kFrameTypeData)) {
            return false;
        }
        // The outputs are written after the message has been accepted, so dropped messages leave
        // `identity` and `buffer` alone. On a consumer `identity` is not written at all.
        if (producer && identity != nullptr) {
            *identity = parts[0].to_string();
        }
        copy_payload(parts[kind_at + 1], buffer);
        return true;
    });
}

bool ChannelHandle::recv_ctrl(std::vector<std::byte> &buffer, int timeout_ms, std::string *type,
                              std::string *identity) {
    if (!is_valid() || !pImpl->ctrl_socket) {
        return false;
    }
    const bool producer = pImpl->is_producer;
    return receive_until(*pImpl->ctrl_socket, timeout_ms, [&](std::vector<zmq::message_t> parts) {
        const size_t kind_at = producer ? 1 : 0;
        // One frame more than in recv, for the type: at least four on a producer and three on a
        // consumer.
        if (parts.size() < kind_at + 3 || !kind_is(parts[kind_at], kFrameTypeControl)) {
            return false;
        }
        if (type != nullptr) {
            *type = parts[kind_at + 1].to_string();
        }
        if (producer && identity != nullptr) {
            *identity = parts[0].to_string();
        }
        copy_payload(parts[kind_at + 2], buffer);
        return true;
    });
}

// The pointer is borrowed from the implementation: it survives a move of the handle and ends when
// the implementation is destroyed. `valid` is not consulted, so it is still returned after
// invalidate.
zmq::socket_t *ChannelHandle::internal_ctrl_socket_ptr() {
    return pImpl && pImpl->ctrl_socket ? &*pImpl->ctrl_socket : nullptr;
}

zmq::socket_t *ChannelHandle::internal_data_socket_ptr() {
    return pImpl && pImpl->data_socket ? &*pImpl->data_socket : nullptr;
}

// ---------------------------------------------------------------------------
// factories
// ---------------------------------------------------------------------------

namespace {
std::unique_ptr<ChannelHandleImpl> make_impl(std::string channel_name, ChannelPattern pattern, bool has_shm,
                                             zmq::socket_t &&ctrl_socket, zmq::socket_t &&data_socket,
                                             bool has_data, std::string shm_name) {
    auto impl = std::make_unique<ChannelHandleImpl>();
    impl->channel_name = std::move(channel_name);
    impl->shm_name = std::move(shm_name);
    impl->pattern = pattern;
    impl->has_shm = has_shm;
    // Set without looking at the sockets; is_valid still answers false when neither is taken over
    // below.
    impl->valid = true;
    if (ctrl_socket.handle() != nullptr) {
        impl->ctrl_socket.emplace(std::move(ctrl_socket));
    }
    // When has_data is false the socket is not moved from, so it stays with the caller's object
    // even though it was passed as an rvalue.
    if (has_data && data_socket.handle() != nullptr) {
        impl->data_socket.emplace(std::move(data_socket));
    }
    return impl;
}
} // namespace

ChannelHandle make_producer_handle(std::string channel_name, ChannelPattern pattern, bool has_shm,
                                   zmq::socket_t &&ctrl_socket, zmq::socket_t &&data_socket, bool has_data,
                                   std::string shm_name) {
    auto impl = make_impl(std::move(channel_name), pattern, has_shm, std::move(ctrl_socket), std::move(data_socket),
                          has_data, std::move(shm_name));
    // Has to be set before the handle is used, because the sends and receives choose socket and
    // frame layout by it.
    impl->is_producer = true;
    return ChannelHandle(std::move(impl));
}

ChannelHandle make_consumer_handle(std::string channel_name, ChannelPattern pattern, bool has_shm,
                                   zmq::socket_t &&ctrl_socket, zmq::socket_t &&data_socket, bool has_data,
                                   std::string shm_name, std::string data_transport, std::string zmq_node_endpoint) {
    auto impl = make_impl(std::move(channel_name), pattern, has_shm, std::move(ctrl_socket), std::move(data_socket),
                          has_data, std::move(shm_name));
    impl->is_producer = false;
    // An empty transport name becomes "shm", the same default that the class has.
    impl->data_transport = data_transport.empty() ? "shm" : std::move(data_transport);
    impl->zmq_node_endpoint = std::move(zmq_node_endpoint);
    return ChannelHandle(std::move(impl));
}

} // namespace quorvane::hub
