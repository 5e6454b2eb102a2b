/*
 * Sends fixed-size items to one inbox endpoint over a ZeroMQ DEALER socket and can wait for a
 * one-byte answer to each. An item is built in place: acquire hands out a zeroed buffer, the
 * caller fills it, and send encodes it into a frame and passes it to the socket. The socket exists
 * only after start, and until then acquire yields null and send fails. Buffer and socket are
 * shared by these calls without a lock, so one thread at a time may use a client.
 */
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "hub/endpoints/inbox_common.hpp"
#include "hub/inbox.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::hub {

using utils::Logger;
using Level = Logger::Level;
namespace wd = wire_detail;

struct InboxClientImpl {
    std::string endpoint;
    std::string sender_uid;
    size_t item_size = 0;
    std::vector<wd::WireFieldDesc> fields;
    void *ctx = nullptr;
    void *socket = nullptr;
    std::atomic<bool> running{false};
    std::vector<std::byte> item_buf;
    msgpack::sbuffer pack_buf{8192};
    std::atomic<uint64_t> send_seq{0};
    // Time-outs last set on the current socket; -2 means none yet, and differs from ZeroMQ's own
    // -1 (wait forever).
    int rcvtimeo_ms = -2;
    int sndtimeo_ms = -2;

    // The time-outs go with the socket. If 500 stayed remembered here, the next socket's first 500
    // ms wait would skip the option call and block for good.
    void close_socket() {
        inbox_detail::close_socket(ctx, socket);
        rcvtimeo_ms = -2;
        sndtimeo_ms = -2;
    }
    void set_timeout(int option, int &current, int value) {
        if (value == current) return;
        zmq_setsockopt(socket, option, &value, sizeof value);
        current = value;
    }
};

namespace {

// Answers already waiting belong to earlier items: sent without waiting, or
// given up on at their time-out and answered later. Read now, they would pass
// for the answer to the item about to go (answers carry no sequence number).
void drop_stale_answers(void *socket) {
    // Only the sign of the result matters: zmq_recv cuts a longer part down to the buffer, and the
    // loop ends once nothing is waiting.
    char part[4];
    while (zmq_recv(socket, part, sizeof part, ZMQ_DONTWAIT) >= 0) inbox_detail::drain_message(socket);
}

} // namespace

InboxClient::InboxClient(std::unique_ptr<InboxClientImpl> impl) : pImpl(std::move(impl)) {}
InboxClient::~InboxClient() { stop(); }
// The moved-from client keeps a null pImpl, which the other methods check for.
InboxClient::InboxClient(InboxClient &&other) noexcept : pImpl(std::move(other.pImpl)) {}
InboxClient &InboxClient::operator=(InboxClient &&other) noexcept {
    if (this != &other) {
        // The state has no destructor that closes its socket, so it must be stopped before it is
        // replaced.
        stop();
        pImpl = std::move(other.pImpl);
    }
    return *this;
}

std::unique_ptr<InboxClient> InboxClient::connect_to(const std::string &endpoint, const std::string &sender_uid,
                                                     std::vector<ZmqSchemaField> schema, std::string packing) {
    std::optional<wd::FieldLayout> layout = inbox_detail::prepare_layout(endpoint, schema, packing);
    if (!layout) return nullptr;
    return inbox_detail::build_or_log("[hub::InboxClient]", endpoint, layout->item_size, [&] {
        auto impl = std::make_unique<InboxClientImpl>();
        impl->endpoint = endpoint;
        impl->sender_uid = sender_uid;
        impl->item_size = layout->item_size;
        impl->fields = std::move(layout->fields);
        // Sized once and never again, so a pointer from acquire stays good across sends, stop and
        // moves of the client.
        impl->item_buf.resize(impl->item_size);
        return std::unique_ptr<InboxClient>(new InboxClient(std::move(impl)));
    });
}

bool InboxClient::start() {
    if (!pImpl || pImpl->running.exchange(true)) return false;
    InboxClientImpl &c = *pImpl;
    // Lowers running again as well, or each later start would be refused.
    const auto fail = [&] {
        c.close_socket();
        c.running.store(false);
        return false;
    };
    if (!inbox_detail::open_socket(c.ctx, c.socket, ZMQ_DEALER, "[hub::InboxClient]", "DEALER", c.endpoint)) {
        return fail();
    }
    // ZeroMQ refuses an empty id or one above 255 bytes; the server then sees one it generated.
    zmq_setsockopt(c.socket, ZMQ_ROUTING_ID, c.sender_uid.data(), c.sender_uid.size());
    // Connecting goes on in the background: success here does not mean that a server is there. The
    // routing id has to be set before this call to count for the connection.
    if (zmq_connect(c.socket, c.endpoint.c_str()) != 0) {
        utils::log_escaped<Level::ERROR>("[hub::InboxClient] zmq_connect('{}') failed: {}", c.endpoint,
                                         zmq_strerror(zmq_errno()));
        return fail();
    }
    return true;
}

void *InboxClient::acquire() {
    if (!pImpl || pImpl->socket == nullptr) return nullptr;
    // Fields the caller leaves unwritten go out as zero, not as the previous item's values.
    std::memset(pImpl->item_buf.data(), 0, pImpl->item_size);
    return pImpl->item_buf.data();
}

void InboxClient::abort() {
    if (pImpl) std::memset(pImpl->item_buf.data(), 0, pImpl->item_size);
}

// Returns -1 on failure, 0 when no answer was asked for, else the answer's code (0 to 255). A -1
// after the item went out does not mean the server missed it. The buffer is not cleared, so a
// second send without acquire repeats the item under a new sequence number.
int InboxClient::send(std::chrono::milliseconds timeout) {
    if (!pImpl || pImpl->socket == nullptr) return -1;
    InboxClientImpl &c = *pImpl;
    static constexpr wd::FrameTag kNoTag{};
    drop_stale_answers(c.socket);
    try {
        // The number is used up even if encoding or sending then fails, so the sequence can have
        // gaps.
        wd::encode_frame(c.pack_buf, kNoTag, c.send_seq.fetch_add(1), c.fields, c.item_buf.data());
    } catch (const std::exception &e) { // the frame buffer could not grow
        utils::log_escaped<Level::WARN>("[hub::InboxClient] zmq_send to '{}' failed: {}", c.endpoint, e.what());
        return -1;
    }
    // The sends wait at most `timeout` for a connection to the server (0: not at all).
    const int wait_ms = inbox_detail::socket_timeout_ms(timeout);
    int flags = 0;
    if (wait_ms <= 0) {
        flags = ZMQ_DONTWAIT;
    } else {
        c.set_timeout(ZMQ_SNDTIMEO, c.sndtimeo_ms, wait_ms);
    }
    // A DEALER adds no empty delimiter itself, so it is sent by hand.
    if (zmq_send(c.socket, nullptr, 0, ZMQ_SNDMORE | flags) < 0) {
        utils::log_escaped<Level::WARN>("[hub::InboxClient] zmq_send(delim) to '{}' failed: {}", c.endpoint,
                                        zmq_strerror(zmq_errno()));
        return -1;
    }
    // Once the first part went, ZeroMQ takes the rest of the message.
    if (zmq_send(c.socket, c.pack_buf.data(), c.pack_buf.size(), flags) < 0) {
        utils::log_escaped<Level::WARN>("[hub::InboxClient] zmq_send to '{}' failed: {}", c.endpoint,
                                        zmq_strerror(zmq_errno()));
        return -1;
    }
    // The answer, if one comes, stays in the socket until the next send drops it.
    if (timeout.count() < 1) return 0;

    // The wait starts afresh: with wait_ms at 500, up to 500 ms may go on sending and 500 more on
    // the answer.
    c.set_timeout(ZMQ_RCVTIMEO, c.rcvtimeo_ms, wait_ms);
    char delim[4];
    if (zmq_recv(c.socket, delim, sizeof delim, 0) < 0) {
        const int err = zmq_errno();
        if (err == EAGAIN) {
            utils::log_escaped<Level::WARN>("[hub::InboxClient] ACK delimiter timeout from '{}'", c.endpoint);
        } else {
            utils::log_escaped<Level::WARN>("[hub::InboxClient] ACK delimiter recv error from '{}': {}", c.endpoint,
                                            zmq_strerror(err));
        }
        return -1;
    }
    if (!inbox_detail::has_more(c.socket)) {
        // A one-part answer: reading on would take the next answer's first part.
        utils::log_escaped<Level::WARN>("[hub::InboxClient] ACK byte recv error from '{}': {}", c.endpoint,
                                        "answer has no code part");
        return -1;
    }
    uint8_t code = 255;
    const int n = zmq_recv(c.socket, &code, 1, 0);
    if (n < 0) {
        utils::log_escaped<Level::WARN>("[hub::InboxClient] ACK byte recv error from '{}': {}", c.endpoint,
                                        zmq_strerror(zmq_errno()));
        return -1;
    }
    inbox_detail::drain_message(c.socket); // the answer is read whole
    return code; // still 255 when the answer part was empty
}

void InboxClient::stop() {
    // Item buffer, layout and send_seq are kept, so a later start goes on with the numbering.
    if (!pImpl || !pImpl->running.exchange(false)) return;
    pImpl->close_socket();
}

// Already true while start is still opening the socket.
bool InboxClient::is_running() const { return pImpl && pImpl->running.load(); }
size_t InboxClient::item_size() const { return pImpl ? pImpl->item_size : 0; }

} // namespace quorvane::hub
