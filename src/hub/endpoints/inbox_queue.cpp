/*
 * Receives typed items over a ZeroMQ ROUTER socket and can answer the sender of an item with a
 * one-byte code. bind_at checks the schema and allocates the buffers, start opens and binds the
 * socket, and recv_one and send_ack then take turns until stop closes it. recv_one reads a message
 * part by part, decodes it into decode_buf and remembers the sender that send_ack addresses.
 * Socket, buffers and sender are shared without a lock, so these calls must not overlap; the
 * running flag and the counters are atomic.
 */
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

#include "hub/endpoints/inbox_common.hpp"
#include "hub/endpoints/ipc_socket_file.hpp"
#include "utils/format_tools.hpp"
#include "hub/inbox.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"
#include "utils/logging/log_throttle.hpp"

namespace quorvane::hub {

using utils::Logger;
using Level = Logger::Level;
namespace wd = wire_detail;

// How often a sender's malformed items are logged: once, then a count.
constexpr std::chrono::seconds kUnpackWarningInterval{5};

// ------------------------------------------------------------------ shared checks

bool validate_inbox_schema(const std::vector<ZmqSchemaField> &fields, const std::string &endpoint) {
    if (fields.empty()) {
        utils::log_escaped<Level::ERROR>("[hub::InboxQueue] '{}': schema must not be empty", endpoint);
        return false;
    }
    for (const ZmqSchemaField &f : fields) {
        const bool bytes = f.type_str == "string" || f.type_str == "bytes";
        const bool known = find_invalid_type({f}).empty();
        // Numeric types are sized by count, string and bytes by length, so each is checked only
        // where compute_field_layout uses it. A zero would make a field of no bytes.
        if (known && !bytes && f.count == 0) {
            utils::log_escaped<Level::ERROR>("[hub::InboxQueue] '{}': numeric field count must be >= 1", endpoint);
            return false;
        }
        if (bytes && f.length == 0) {
            utils::log_escaped<Level::ERROR>("[hub::InboxQueue] '{}': string/bytes field has length=0", endpoint);
            return false;
        }
        if (!known) {
            utils::log_escaped<Level::ERROR>("[hub::InboxQueue] '{}': invalid type_str '{}'", endpoint, f.type_str);
            return false;
        }
    }
    return true;
}

namespace inbox_detail {

std::optional<wd::FieldLayout> prepare_layout(const std::string &endpoint, const std::vector<ZmqSchemaField> &schema,
                                              const std::string &packing) {
    if (!validate_inbox_schema(schema, endpoint)) return std::nullopt;
    if (packing != "aligned" && packing != "packed") {
        utils::log_escaped<Level::ERROR>(
            "[hub::InboxQueue] '{}': invalid packing '{}' (must be \"aligned\" or \"packed\")", endpoint, packing);
        return std::nullopt;
    }
    wd::FieldLayout layout = wd::compute_field_layout(schema, packing);
    // Runs on the computed sizes, so it covers numeric arrays too: a float64 field with count 1000
    // is a blob of 8000 bytes. The packers narrow this size to 32 bits and rely on the bound.
    for (const wd::WireFieldDesc &f : layout.fields) {
        if (f.is_blob && f.byte_size > wd::kMaxBlobBytes) { // no bin carries it
            utils::log_escaped<Level::ERROR>("[hub::InboxQueue] '{}': field too large ({} bytes)", endpoint,
                                             f.byte_size);
            return std::nullopt;
        }
    }
    return layout;
}

void log_buffer_failure(const char *tag, const std::string &endpoint, size_t item_size) {
    utils::log_escaped<Level::ERROR>("{} '{}': cannot allocate buffers (item size {} bytes)", tag, endpoint, item_size);
}

bool open_socket(void *&ctx, void *&socket, int type, const char *tag, const char *type_name,
                 const std::string &endpoint) {
    ctx = zmq_ctx_new();
    if (ctx == nullptr) {
        utils::log_escaped<Level::ERROR>("{} zmq_ctx_new() failed for '{}'", tag, endpoint);
        return false;
    }
    zmq_ctx_set(ctx, ZMQ_BLOCKY, 0);
    socket = zmq_socket(ctx, type);
    if (socket == nullptr) {
        utils::log_escaped<Level::ERROR>("{} zmq_socket({}) failed for '{}'", tag, type_name, endpoint);
        return false;
    }
    const int linger = 0;
    // Unsent messages are discarded at close, so zmq_ctx_term in close_socket does not wait for a
    // peer to take them.
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    return true;
}

void close_socket(void *&ctx, void *&socket) {
    // The socket must go first: zmq_ctx_term blocks until the sockets of the context are closed.
    // With both pointers null afterwards, a second call does nothing.
    if (socket != nullptr) zmq_close(socket);
    if (ctx != nullptr) zmq_ctx_term(ctx);
    socket = nullptr;
    ctx = nullptr;
}

int socket_timeout_ms(std::chrono::milliseconds timeout) {
    // -1 makes ZeroMQ wait without limit. Long waits are capped before the narrowing: 3000000000
    // ms becomes INT_MAX instead of turning into some negative int.
    if (timeout.count() < 0) return -1;
    return timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
}

bool has_more(void *socket) {
    int more = 0;
    size_t len = sizeof more;
    // A failed query counts as no more parts, which also ends the loop in drain_message.
    return zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &len) == 0 && more != 0;
}

void drain_message(void *socket) {
    while (has_more(socket)) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        // The parts of a message arrive together, so ZMQ_DONTWAIT finds the next one at once. An
        // error has to end the loop, since has_more could go on reporting parts.
        const int rc = zmq_msg_recv(&part, socket, ZMQ_DONTWAIT);
        zmq_msg_close(&part);
        if (rc < 0) return;
    }
}

} // namespace inbox_detail

namespace {

// A time-out, a signal and an ended context are ordinary ways for a wait to end, so they get no
// log line.
bool quiet_error(int err) { return err == EAGAIN || err == EINTR || err == ETERM; }

// Whether only this machine can reach `endpoint`.
bool is_local_endpoint(const std::string &endpoint) {
    if (endpoint.rfind("ipc://", 0) == 0 || endpoint.rfind("inproc://", 0) == 0) return true;
    if (endpoint.rfind("tcp://", 0) != 0) return false;
    const std::string rest = endpoint.substr(6);
    // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:5555"
    // gives the host "[::1]".
    const size_t colon = rest.rfind(':');
    const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    if (host.find(';') != std::string::npos) return false; // a source address: judge the whole as remote
    return host.rfind("127.", 0) == 0 || host == "localhost" || host == "[::1]";
}

} // namespace

// ------------------------------------------------------------------ inbox queue

struct InboxQueueImpl {
    std::string endpoint;
    // The address ZeroMQ reports after the bind, with the real port where the configured one was
    // 0.
    std::string last_endpoint;
    IpcSocketFile ipc_file; // the bound ipc:// socket's file, removed once the socket is closed
    size_t item_size = 0;
    // A frame of this length or longer is refused, so a full recv_buf never counts as a valid
    // item.
    size_t recv_buf_size = 0;
    int rcvhwm = 1000;
    // The time-out last set on the socket. -2 means none yet: socket_timeout_ms returns nothing
    // below -1, so the first recv_one on a socket always sets the option.
    int rcvtimeo_ms = -2;
    std::vector<wd::WireFieldDesc> fields;
    void *ctx = nullptr;
    void *socket = nullptr;
    std::atomic<bool> running{false};
    // InboxItem::data points here, so the next recv_one may overwrite the bytes of the item handed
    // out before.
    std::vector<std::byte> decode_buf;
    std::vector<std::byte> recv_buf;
    std::string last_sender;
    bool has_last_sender = false;
    InboxItem item;
    std::atomic<uint64_t> recv_frame_error_count{0};
    std::atomic<uint64_t> ack_send_error_count{0};
    // Sums the missing sequence numbers, not the number of jumps.
    std::atomic<uint64_t> recv_gap_count{0};
    // Unpack errors that senders can repeat at will (recv_one's thread only).
    utils::LogThrottle unpack_warnings{kUnpackWarningInterval};

    // Next expected sequence number per sender, the most recently seen first
    // in `senders_by_recency`; at most kInboxMaxTrackedSenders entries.
    struct SenderSeq {
        uint64_t next_seq;
        std::list<std::string>::iterator recency;
    };
    // The map and the list hold the same senders; the iterator in each entry finds its list node
    // without a search.
    std::unordered_map<std::string, SenderSeq> next_seq_by_sender;
    std::list<std::string> senders_by_recency;

    void note_sequence(const std::string &sender, uint64_t seq);
    void close_socket();
    // Ends recv_one on a malformed message. Without the drain, the next receive would take a
    // leftover part for a sender id.
    const InboxItem *reject() {
        recv_frame_error_count.fetch_add(1);
        inbox_detail::drain_message(socket);
        return nullptr;
    }
};

// The first number from a sender only sets the expectation. After that, if 5 is expected and 8
// arrives, the gap count grows by 3 (5, 6 and 7) and 9 is expected next. A lower number adds
// nothing and sets the expectation to just after itself.
void InboxQueueImpl::note_sequence(const std::string &sender, uint64_t seq) {
    auto it = next_seq_by_sender.find(sender);
    if (it != next_seq_by_sender.end()) {
        if (it->second.next_seq < seq) recv_gap_count.fetch_add(seq - it->second.next_seq);
        it->second.next_seq = seq + 1;
        // splice relinks the node without copying it, so the stored iterator stays valid.
        senders_by_recency.splice(senders_by_recency.begin(), senders_by_recency, it->second.recency);
        return;
    }
    if (next_seq_by_sender.size() >= kInboxMaxTrackedSenders) {
        // The sender unseen for longest is forgotten; if it returns it counts as new, and what it
        // missed goes uncounted. The map entry goes first because its key is read from the list
        // node that pop_back destroys.
        next_seq_by_sender.erase(senders_by_recency.back());
        senders_by_recency.pop_back();
    }
    senders_by_recency.push_front(sender);
    next_seq_by_sender.emplace(sender, SenderSeq{seq + 1, senders_by_recency.begin()});
}

void InboxQueueImpl::close_socket() {
    inbox_detail::close_socket(ctx, socket);
    ipc_file.remove();
    // A new socket starts with ZeroMQ's default time-out, so the cached value must not match the
    // next request.
    rcvtimeo_ms = -2;
}

InboxQueue::InboxQueue(std::unique_ptr<InboxQueueImpl> impl) : pImpl(std::move(impl)) {}
InboxQueue::~InboxQueue() { stop(); }
InboxQueue::InboxQueue(InboxQueue &&other) noexcept : pImpl(std::move(other.pImpl)) {}
InboxQueue &InboxQueue::operator=(InboxQueue &&other) noexcept {
    // Assigning a queue to itself must not stop it; otherwise the socket held so far is closed
    // before its owner is replaced.
    if (this != &other) {
        stop();
        pImpl = std::move(other.pImpl);
    }
    return *this;
}

std::unique_ptr<InboxQueue> InboxQueue::bind_at(const std::string &endpoint_in, std::vector<ZmqSchemaField> schema,
                                                std::string packing, int rcvhwm) {
    // Port 0 lets the system pick a free loopback port, which actual_endpoint reports after start.
    // Nothing is bound in this function.
    const std::string endpoint = endpoint_in.empty() ? "tcp://127.0.0.1:0" : endpoint_in;
    std::optional<wd::FieldLayout> layout = inbox_detail::prepare_layout(endpoint, schema, packing);
    if (!layout) return nullptr;
    return inbox_detail::build_or_log("[hub::InboxQueue]", endpoint, layout->item_size, [&] {
        auto impl = std::make_unique<InboxQueueImpl>();
        impl->endpoint = endpoint;
        impl->item_size = layout->item_size;
        // Has to come before the next line, which moves the fields out of the layout.
        impl->recv_buf_size = wd::receive_buffer_size(layout->fields);
        impl->fields = std::move(layout->fields);
        impl->rcvhwm = rcvhwm;
        impl->decode_buf.resize(impl->item_size);
        impl->recv_buf.resize(impl->recv_buf_size);
        return std::unique_ptr<InboxQueue>(new InboxQueue(std::move(impl)));
    });
}

bool InboxQueue::start() {
    // The exchange claims the queue in one step, so a start on a running queue returns false and
    // leaves its socket alone.
    if (!pImpl || pImpl->running.exchange(true)) return false;
    InboxQueueImpl &q = *pImpl;
    // Undoes a partial start, closing whatever was opened and clearing the flag so that start can
    // be tried again.
    const auto fail = [&] {
        q.close_socket();
        q.running.store(false);
        return false;
    };
    if (!inbox_detail::open_socket(q.ctx, q.socket, ZMQ_ROUTER, "[hub::InboxQueue]", "ROUTER", q.endpoint)) {
        return fail();
    }
    // Set ahead of zmq_bind, because ZeroMQ applies this option and the size limit below only to
    // later binds.
    zmq_setsockopt(q.socket, ZMQ_RCVHWM, &q.rcvhwm, sizeof q.rcvhwm);
    // No part of an item message (sender id, delimiter, item frame) is longer
    // than the item frame, whose refusal length this is: a longer part is
    // dropped by ZeroMQ with its connection before it is read into memory.
    // The item frame and room for the frames around it.
    const int64_t max_part = static_cast<int64_t>(q.recv_buf_size) + 4096;
    zmq_setsockopt(q.socket, ZMQ_MAXMSGSIZE, &max_part, sizeof max_part);
    if (zmq_bind(q.socket, q.endpoint.c_str()) != 0) {
        utils::log_escaped<Level::ERROR>("[hub::InboxQueue] zmq_bind('{}') failed: {}", q.endpoint,
                                         zmq_strerror(zmq_errno()));
        return fail();
    }
    char buf[256] = {};
    size_t len = sizeof buf;
    if (zmq_getsockopt(q.socket, ZMQ_LAST_ENDPOINT, buf, &len) == 0) {
        q.last_endpoint.assign(buf, strnlen(buf, sizeof buf)); // the size counts the terminating NUL
    } else {
        utils::log_escaped<Level::WARN>("[hub::InboxQueue] zmq_getsockopt(ZMQ_LAST_ENDPOINT) failed for '{}': {}",
                                        q.endpoint, zmq_strerror(zmq_errno()));
        q.last_endpoint = q.endpoint;
    }
    q.ipc_file.take(q.last_endpoint);
    if (!is_local_endpoint(q.last_endpoint)) {
        utils::log_escaped<Level::WARN>(
            "[hub::InboxQueue] '{}': endpoint is not loopback; any process that reaches it can "
            "deliver items under any sender id",
            q.last_endpoint);
    }
    return true;
}

const InboxItem *InboxQueue::recv_one(std::chrono::milliseconds timeout) {
    if (!pImpl || pImpl->socket == nullptr) return nullptr;
    InboxQueueImpl &q = *pImpl;
    const int t = inbox_detail::socket_timeout_ms(timeout);
    if (t != q.rcvtimeo_ms) {
        zmq_setsockopt(q.socket, ZMQ_RCVTIMEO, &t, sizeof t);
        q.rcvtimeo_ms = t;
    }
    char id_buf[256] = {};
    // Only this read waits for the time-out: ZeroMQ delivers a multipart message whole, so the
    // other parts are there once the sender id is. Null therefore means either no message or a
    // refused one; recv_frame_error_count tells them apart.
    const int id_len = zmq_recv(q.socket, id_buf, 255, 0);
    if (id_len < 0) {
        const int err = zmq_errno();
        if (!quiet_error(err)) {
            utils::log_escaped<Level::WARN>("[hub::InboxQueue] recv identity failed: {}", zmq_strerror(err));
        }
        return nullptr;
    }
    // Built from the length, since ids that ZeroMQ generates start with a zero byte and would read
    // as empty C strings.
    const std::string identity(id_buf, static_cast<size_t>(std::min(id_len, 255)));
    if (!inbox_detail::has_more(q.socket)) return q.reject();
    char delim[4];
    if (zmq_recv(q.socket, delim, sizeof delim, 0) < 0 || !inbox_detail::has_more(q.socket)) return q.reject();
    const int n = zmq_recv(q.socket, q.recv_buf.data(), q.recv_buf.size(), 0);
    if (n < 0) {
        const int err = zmq_errno();
        if (!quiet_error(err)) {
            utils::log_escaped<Level::WARN>("[hub::InboxQueue] recv payload failed: {}", zmq_strerror(err));
        }
        return q.reject();
    }
    const auto size = static_cast<size_t>(n);
    // zmq_recv returns the full length of a part even when it cut the part to fit, so the first
    // test also catches frames longer than the buffer.
    if (size >= q.recv_buf_size || inbox_detail::has_more(q.socket)) return q.reject(); // too large, or parts appended

    const wd::DecodedFrame d = wd::decode_frame(q.recv_buf.data(), size, q.fields, q.decode_buf.data(), q.item_size);
    // Noted before the refusal check: a malformed item did arrive, so it must not appear as a gap
    // when the sender's next one comes.
    if (d.has_seq) {
        q.note_sequence(identity, d.seq);
        q.item.seq = d.seq;
    }
    if (!d.accepted()) {
        q.recv_frame_error_count.fetch_add(1);
        // Only this refusal carries an error text; the others are just counted.
        if (d.refusal == wd::FrameRefusal::Exception) {
            const auto admission = q.unpack_warnings.admit(d.error);
            if (admission.suppressed != 0) {
                utils::log_escaped<Level::WARN>("[hub::InboxQueue] {} more unpack errors in the last {} s",
                                                admission.suppressed, kUnpackWarningInterval.count());
            }
            if (admission.write) {
                utils::log_escaped<Level::WARN>("[hub::InboxQueue] unpack error from '{}': {}", identity, d.error);
            }
        }
        return nullptr;
    }
    // Set only for accepted items, so send_ack answers the sender of the last item recv_one
    // returned, even if a refused message came in between.
    q.last_sender = identity;
    q.has_last_sender = true;
    q.item.data = q.decode_buf.data();
    q.item.sender_id = identity;
    return &q.item;
}

// Mirrors the message received: the sender id, which ROUTER consumes to choose the connection, an
// empty delimiter and the code byte. A failed part stops the chain, so one answer adds at most one
// error.
void InboxQueue::send_ack(uint8_t code) {
    if (!pImpl || pImpl->socket == nullptr || !pImpl->has_last_sender) return;
    InboxQueueImpl &q = *pImpl;
    // ROUTER sends never block; a vanished client's answer is dropped by ZeroMQ.
    const bool ok = zmq_send(q.socket, q.last_sender.data(), q.last_sender.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
                    zmq_send(q.socket, nullptr, 0, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0 &&
                    zmq_send(q.socket, &code, 1, ZMQ_DONTWAIT) >= 0;
    if (!ok) q.ack_send_error_count.fetch_add(1);
}

void InboxQueue::stop() {
    // The destructor and move assignment come here too. The exchange lets only the first call
    // after a start close the socket, and a moved-from queue has no pImpl.
    if (!pImpl || !pImpl->running.exchange(false)) return;
    pImpl->close_socket();
}

std::string InboxQueue::actual_endpoint() const {
    if (!pImpl) return {};
    // Gives the configured endpoint until a bind has succeeded; after stop, the last bound address
    // remains.
    return pImpl->last_endpoint.empty() ? pImpl->endpoint : pImpl->last_endpoint;
}
bool InboxQueue::is_running() const { return pImpl && pImpl->running.load(); }
size_t InboxQueue::item_size() const { return pImpl ? pImpl->item_size : 0; }
uint64_t InboxQueue::recv_frame_error_count() const { return pImpl ? pImpl->recv_frame_error_count.load() : 0; }
uint64_t InboxQueue::ack_send_error_count() const { return pImpl ? pImpl->ack_send_error_count.load() : 0; }
uint64_t InboxQueue::recv_gap_count() const { return pImpl ? pImpl->recv_gap_count.load() : 0; }

} // namespace quorvane::hub
