#include "hub/zmq_queue.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "hub/endpoints/ipc_socket_file.hpp"
#include "hub/endpoints/item_frame.hpp"
#include "hub/endpoints/zmq_item_rings.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"
#include "utils/logging/log_throttle.hpp"

namespace quorvane::hub {

using utils::Logger;
using Level = Logger::Level;
namespace wd = wire_detail;

namespace {

constexpr int kRecvTimeoutMs = 100;
// A sender can make every frame malformed: its unpack errors are written once
// per interval, with the count of the ones held back.
constexpr std::chrono::seconds kFrameWarningInterval{5};
// Longest pause between two checks of the stop flag while a send is retried.
constexpr int kRetrySliceMs = 50;
// Waits longer than this are capped (a year): steady_clock arithmetic on
// milliseconds::max() would overflow.
constexpr std::chrono::milliseconds kMaxWait = std::chrono::hours(24 * 365);

std::chrono::milliseconds capped(std::chrono::milliseconds t) { return std::min(t, kMaxWait); }

// Whether a process listens on the file of an ipc:// address (a connection
// is accepted or queued). libzmq removes the file before it binds, so a bind
// would silently take the address from that process instead of failing as
// TCP does: its readers would then connect to the wrong one, or to nothing
// once the other closes. An abstract address ("ipc://@...") fails the bind
// by itself.
bool ipc_address_listened(const std::string &endpoint) {
    constexpr std::string_view kIpc = "ipc://";
    if (endpoint.rfind(kIpc, 0) != 0 || endpoint.size() == kIpc.size() || endpoint[kIpc.size()] == '@') return false;
    const std::string path = endpoint.substr(kIpc.size());
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool listened = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    ::close(fd);
    return listened;
}

// How long a waiting side polls before it sleeps on its condition variable:
// long enough to catch an item that follows closely, short because the
// caller shares its cores with the queue thread and ZeroMQ's I/O thread,
// and a longer poll takes the core from the thread that would bring the item.
constexpr std::chrono::microseconds kSpin{3};
// How long the receive thread holds a full ring for a reader that is
// waiting in read_acquire (its wake-up on a busy machine) before it drops.
constexpr std::chrono::microseconds kReaderGrace{2000};

using detail::cpu_pause;

// Polls `ready` for up to kSpin; true once it holds.
template <typename Ready> bool spin_until(Ready &&ready) {
    const auto end = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        cpu_pause();
        if ((i & 63) == 0 && std::chrono::steady_clock::now() > end) return false;
    }
}

const char *zmq_error_text(int err) { return zmq_strerror(err); }

} // namespace

// Writer side:                    Reader side:
//   caller --commit--> send_ring    socket --recv thread--> recv_ring
//   send thread --encode/send-->     caller <--read_acquire--
//     socket
// The rings are lock-free between their two threads (zmq_item_rings.hpp);
// the send thread encodes the head entries in place, which the writer cannot
// reach while they are counted. A side with nothing to do polls for kSpin,
// then parks on its side's condition variable with its `*_parked` flag set;
// the other side takes the mutex and notifies only when it sees the flag.
// No wake-up is lost: the parking side sets its flag (seq_cst) before it
// checks the ring under the mutex, and the other side changes the ring
// (seq_cst) before it reads the flag. The stop flags are written under their
// side's mutex and always notified. The counters and send_seq are atomic so
// that any thread may read them; `last_seq` is atomic because the caller's
// thread reads it.
struct ZmqQueueImpl {
    int mode = 0; // 0 reader (PULL), 1 writer (PUSH)
    std::string endpoint;
    std::string last_endpoint;
    IpcSocketFile ipc_file; // the bound ipc:// socket's file, removed once the socket is closed
    bool bind = false;
    size_t item_size = 0;
    size_t max_buffer_depth = kZmqDefaultBufferDepth;
    std::string name;
    int sndhwm = 0;
    std::optional<std::array<uint8_t, 8>> schema_tag;
    std::vector<wd::WireFieldDesc> fields;
    size_t recv_buf_size = 0;
    void *ctx = nullptr;
    void *socket = nullptr;

    // Receive side. The stop flags are written under their side's mutex (so
    // no waiter misses them) and read by the threads without it.
    std::atomic<bool> recv_stop{true};
    std::thread recv_thread;
    detail::LatestRing recv_ring;
    std::mutex recv_mu;
    std::condition_variable recv_cv;
    std::atomic<bool> reader_parked{false};  // the caller sleeps in read_acquire
    std::atomic<bool> reader_waiting{false}; // the caller is in read_acquire and has no item
    std::vector<std::byte> decode_buf;      // receive thread only
    std::vector<std::byte> read_buf;        // caller only

    // Send side.
    std::vector<std::byte> write_buf;
    size_t send_buffer_depth = kZmqDefaultBufferDepth;
    OverflowPolicy overflow_policy = OverflowPolicy::Drop;
    int send_retry_interval_ms = 10;
    detail::SendRing send_ring;
    std::mutex send_mu;
    std::condition_variable send_cv; // both directions: an item was added, room was freed
    std::atomic<bool> sender_parked{false}; // the send thread waits for an item
    std::atomic<bool> writer_parked{false}; // a Block writer waits for room
    std::atomic<bool> send_stop{true};
    std::thread send_thread;
    std::atomic<uint64_t> send_seq{0};

    std::atomic<uint64_t> recv_overflow_count{0};
    std::atomic<uint64_t> recv_frame_error_count{0};
    std::atomic<uint64_t> recv_gap_count{0};
    std::atomic<uint64_t> send_drop_count{0};
    std::atomic<uint64_t> send_retry_count{0};
    std::atomic<uint64_t> overrun_count{0};

    // Receive thread only, except last_seq.
    uint64_t expected_seq = 0;
    bool seq_seen = false;
    std::atomic<uint64_t> last_seq{0};
    utils::LogThrottle tag_warnings{std::chrono::seconds(1)};
    utils::LogThrottle frame_warnings{kFrameWarningInterval};

    std::atomic<bool> running{false};
    std::mutex life_mu; // start() and stop() one at a time

    bool is_writer() const { return mode == 1; }
    // Wakes the other side of a ring when it parked (see above). The waker
    // clears the flag, so a side that stays parked while items keep coming
    // costs one wake-up, not one per item; park() sets it again each time.
    // The fence orders the waker's ring change (a release store) before its
    // look at the flag, as the parking side's seq_cst flag store comes before
    // its look at the ring: one of the two sees the other. A fence here, not
    // a seq_cst store per item, because the receive thread offers a wake-up
    // once per run of items.
    static void wake_if_parked(std::atomic<bool> &parked, std::mutex &mu, std::condition_variable &cv) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!parked.load(std::memory_order_relaxed) || !parked.exchange(false)) return;
        { std::lock_guard lk(mu); } // the parked side is inside wait() or has not checked yet
        cv.notify_all();
    }
    // Sleeps on `cv` (with `lk` held) until `ready` holds or `deadline` (when
    // given) passes. The flag is set before each look at `ready`: a waker that
    // changed the ring after that look sees it and notifies.
    template <typename Ready>
    static void park(std::atomic<bool> &parked, std::unique_lock<std::mutex> &lk, std::condition_variable &cv,
                     const std::chrono::steady_clock::time_point *deadline, Ready &&ready) {
        for (;;) {
            parked.store(true);
            if (ready()) break;
            if (deadline == nullptr) {
                cv.wait(lk);
            } else if (cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
                break;
            }
        }
        parked.store(false);
    }

    bool start(const ZmqQueue::BindWait &wait);
    // start's steps; false after an ERROR line (or an abandoned bind).
    bool open_socket_();
    bool attach_(const ZmqQueue::BindWait &wait);
    void read_last_endpoint_();
    bool start_thread_();
    void stop();
    void close_socket();
    void run_send_thread_();
    void send_frame_(zmq_msg_t &msg);
    void wait_writable_();
    void run_recv_thread_();
    // Validates and decodes one frame into the ring; true when an item was added.
    bool accept_frame_(const void *data, size_t size);
    void wait_for_reader_();
    // One line with the count of unpack errors held back: `count`, or the
    // count that flush finds due.
    void report_held_frame_warnings_(uint64_t count);
    void report_held_frame_warnings_();
};

// ------------------------------------------------------------------ factories

namespace {

struct Validated {
    wd::FieldLayout layout;
    bool ok = false;
};

// The factories' checks, in their order; `what` is "push_to" or "pull_from".
Validated validate(const char *what, const std::string &endpoint, const std::vector<ZmqSchemaField> &schema,
                   const std::string &packing, size_t depth) {
    if (schema.empty()) {
        utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} '{}': schema must not be empty", what, endpoint);
        return {};
    }
    if (depth == 0) {
        utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} '{}': {} must be > 0", what, endpoint,
                                         std::strcmp(what, "push_to") == 0 ? "send_buffer_depth" : "max_buffer_depth");
        return {};
    }
    if (packing != "aligned" && packing != "packed") {
        utils::log_escaped<Level::ERROR>(
            "[hub::ZmqQueue] {} '{}': invalid packing '{}' (must be \"aligned\" or \"packed\")", what, endpoint,
            packing);
        return {};
    }
    if (const std::string bad = find_invalid_type(schema); !bad.empty()) {
        utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} '{}': invalid type_str '{}'", what, endpoint, bad);
        return {};
    }
    for (const ZmqSchemaField &f : schema) {
        const bool bytes = f.type_str == "string" || f.type_str == "bytes";
        if (bytes && f.length == 0) {
            utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} '{}': string/bytes field has length=0", what,
                                             endpoint);
            return {};
        }
        if (!bytes && f.count == 0) {
            utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} '{}': numeric/array field count must be >= 1", what,
                                             endpoint);
            return {};
        }
    }
    Validated v;
    v.layout = wd::compute_field_layout(schema, packing);
    for (const wd::WireFieldDesc &f : v.layout.fields) {
        if (f.is_blob && f.byte_size > wd::kMaxBlobBytes) { // no bin carries it
            utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} '{}': field too large ({} bytes)", what, endpoint,
                                             f.byte_size);
            return {};
        }
    }
    v.ok = true;
    return v;
}

void log_allocation_failure(const char *what, const std::string &endpoint, size_t depth, size_t item_size) {
    utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} '{}': cannot allocate buffers (depth {}, item size {} bytes)",
                                     what, endpoint, depth, item_size);
}

} // namespace

ZmqQueue::ZmqQueue(std::unique_ptr<ZmqQueueImpl> impl) : pImpl(std::move(impl)) {}

std::unique_ptr<QueueWriter> ZmqQueue::push_to(const std::string &endpoint, std::vector<ZmqSchemaField> schema,
                                               std::string packing, bool bind,
                                               std::optional<std::array<uint8_t, 8>> schema_tag, int sndhwm,
                                               size_t send_buffer_depth, OverflowPolicy policy,
                                               int send_retry_interval_ms) {
    Validated v = validate("push_to", endpoint, schema, packing, send_buffer_depth);
    if (!v.ok) return nullptr;
    try {
        auto impl = std::make_unique<ZmqQueueImpl>();
        impl->mode = 1;
        impl->endpoint = endpoint;
        impl->name = endpoint;
        impl->bind = bind;
        impl->item_size = v.layout.item_size;
        impl->recv_buf_size = wd::receive_buffer_size(v.layout.fields);
        impl->fields = std::move(v.layout.fields);
        impl->schema_tag = schema_tag;
        impl->sndhwm = sndhwm;
        impl->send_buffer_depth = send_buffer_depth;
        impl->overflow_policy = policy;
        impl->send_retry_interval_ms = send_retry_interval_ms;
        impl->send_ring.init(send_buffer_depth, impl->item_size);
        impl->write_buf.resize(impl->item_size);
        return std::unique_ptr<QueueWriter>(new ZmqQueue(std::move(impl)));
    } catch (const std::exception &) { // bad_alloc, length_error
        log_allocation_failure("push_to", endpoint, send_buffer_depth, v.layout.item_size);
        return nullptr;
    }
}

std::unique_ptr<QueueReader> ZmqQueue::pull_from(const std::string &endpoint, std::vector<ZmqSchemaField> schema,
                                                 std::string packing, bool bind, size_t max_buffer_depth,
                                                 std::optional<std::array<uint8_t, 8>> schema_tag) {
    Validated v = validate("pull_from", endpoint, schema, packing, max_buffer_depth);
    if (!v.ok) return nullptr;
    try {
        auto impl = std::make_unique<ZmqQueueImpl>();
        impl->mode = 0;
        impl->endpoint = endpoint;
        impl->name = endpoint;
        impl->bind = bind;
        impl->item_size = v.layout.item_size;
        impl->recv_buf_size = wd::receive_buffer_size(v.layout.fields);
        impl->fields = std::move(v.layout.fields);
        impl->schema_tag = schema_tag;
        impl->max_buffer_depth = max_buffer_depth;
        impl->recv_ring.init(max_buffer_depth, impl->item_size);
        impl->decode_buf.resize(impl->item_size);
        impl->read_buf.resize(impl->item_size);
        return std::unique_ptr<QueueReader>(new ZmqQueue(std::move(impl)));
    } catch (const std::exception &) {
        log_allocation_failure("pull_from", endpoint, max_buffer_depth, v.layout.item_size);
        return nullptr;
    }
}

ZmqQueue::~ZmqQueue() {
    if (pImpl) pImpl->stop();
}

ZmqQueue::ZmqQueue(ZmqQueue &&other) noexcept : QueueReader(), QueueWriter(), pImpl(std::move(other.pImpl)) {}

ZmqQueue &ZmqQueue::operator=(ZmqQueue &&other) noexcept {
    if (this != &other) {
        if (pImpl) pImpl->stop();
        pImpl = std::move(other.pImpl);
    }
    return *this;
}

// ------------------------------------------------------------------ lifecycle

bool ZmqQueueImpl::start(const ZmqQueue::BindWait &wait) {
    std::lock_guard life(life_mu);
    if (running.exchange(true)) return false;
    if (open_socket_() && attach_(wait) && start_thread_()) return true;
    close_socket();
    running.store(false);
    return false;
}

bool ZmqQueueImpl::open_socket_() {
    ctx = zmq_ctx_new();
    if (ctx == nullptr) {
        utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] zmq_ctx_new() failed for '{}'", name);
        return false;
    }
    zmq_ctx_set(ctx, ZMQ_BLOCKY, 0);
    socket = zmq_socket(ctx, is_writer() ? ZMQ_PUSH : ZMQ_PULL);
    if (socket == nullptr) {
        utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] zmq_socket() failed for '{}'", name);
        return false;
    }
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (is_writer() && sndhwm > 0) zmq_setsockopt(socket, ZMQ_SNDHWM, &sndhwm, sizeof sndhwm);
    if (!is_writer()) {
        // A frame this long is refused by the decoder anyway: ZeroMQ drops a
        // longer one (and its connection) before reading it into memory.
        const int64_t max_frame = static_cast<int64_t>(recv_buf_size);
        zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &max_frame, sizeof max_frame);
    }
    return true;
}

// Binds or connects, trying a bind refused with EADDRINUSE again within
// `wait.limit`; then reads back the bound address. With a limit, an ipc://
// file another process listens on counts as an address in use.
bool ZmqQueueImpl::attach_(const ZmqQueue::BindWait &wait) {
    constexpr auto kBindRetryStep = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + capped(wait.limit);
    const bool ipc_in_use_check = bind && wait.limit.count() > 0;
    for (bool told = false;;) {
        if (wait.abandon && wait.abandon()) return false;
        int err = EADDRINUSE;
        if (!(ipc_in_use_check && ipc_address_listened(endpoint))) {
            if ((bind ? zmq_bind(socket, endpoint.c_str()) : zmq_connect(socket, endpoint.c_str())) == 0) break;
            err = zmq_errno();
        }
        if (!bind || err != EADDRINUSE || std::chrono::steady_clock::now() >= deadline) {
            utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] {} failed for '{}': {}",
                                             bind ? "zmq_bind" : "zmq_connect", endpoint, zmq_error_text(err));
            return false;
        }
        if (!std::exchange(told, true) && wait.on_wait) wait.on_wait();
        std::this_thread::sleep_for(kBindRetryStep);
    }
    last_endpoint = endpoint;
    if (bind) {
        read_last_endpoint_();
        ipc_file.take(last_endpoint);
    }
    return true;
}

void ZmqQueueImpl::read_last_endpoint_() {
    char buf[256] = {};
    size_t len = sizeof buf;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buf, &len) == 0) {
        last_endpoint.assign(buf, strnlen(buf, sizeof buf)); // the size counts the terminating NUL
    } else {
        utils::log_escaped<Level::WARN>(
            "[hub::ZmqQueue] zmq_getsockopt(ZMQ_LAST_ENDPOINT) failed for '{}': {}; actual_endpoint() may be "
            "inaccurate",
            name, zmq_error_text(zmq_errno()));
    }
}

bool ZmqQueueImpl::start_thread_() {
    try {
        if (is_writer()) {
            {
                std::lock_guard lk(send_mu);
                send_stop.store(false);
            }
            send_thread = std::thread([this] { run_send_thread_(); });
        } else {
            {
                std::lock_guard lk(recv_mu);
                recv_stop.store(false);
            }
            recv_thread = std::thread([this] { run_recv_thread_(); });
        }
    } catch (const std::system_error &e) {
        utils::log_escaped<Level::ERROR>("[hub::ZmqQueue] cannot start the thread of '{}': {}", name, e.what());
        send_stop.store(true);
        recv_stop.store(true);
        return false;
    }
    return true;
}

void ZmqQueueImpl::stop() {
    std::lock_guard life(life_mu);
    if (!running.exchange(false)) return;
    {
        std::lock_guard lk(recv_mu);
        recv_stop.store(true);
    }
    {
        std::lock_guard lk(send_mu);
        send_stop.store(true);
    }
    recv_cv.notify_all();
    send_cv.notify_all();
    if (send_thread.joinable()) send_thread.join();
    if (recv_thread.joinable()) recv_thread.join();
    close_socket();
}

void ZmqQueueImpl::close_socket() {
    if (socket != nullptr) zmq_close(socket);
    if (ctx != nullptr) zmq_ctx_term(ctx); // the listener is closed when this returns
    socket = nullptr;
    ctx = nullptr;
    ipc_file.remove();
}

// ------------------------------------------------------------------ send thread

void ZmqQueueImpl::run_send_thread_() {
    static constexpr std::array<uint8_t, 8> kNoTag{};
    const wd::FrameTag &tag = schema_tag ? *schema_tag : kNoTag;
    for (;;) {
        const auto ready = [&] { return send_ring.pending() || send_stop.load(); };
        if (!send_ring.pending()) {
            // Out of entries: a writer that parked on a full ring while this
            // thread's give-backs were not yet visible to it is woken now.
            wake_if_parked(writer_parked, send_mu, send_cv);
        }
        if (!send_ring.pending() && !spin_until(ready)) {
            std::unique_lock lk(send_mu);
            // Entries still in the ring when stop is asked are each tried once.
            park(sender_parked, lk, send_cv, nullptr, ready);
        }
        if (!send_ring.pending()) return; // stopped with the ring empty
        // The head entry stays counted until given back, so the writer does not reach it.
        const std::byte *entry = send_ring.peek(0);
        // Every frame built takes a number, dropped ones too: the receiver counts them as gaps.
        const uint64_t seq = send_seq.load(std::memory_order_relaxed); // this thread alone writes it
        send_seq.store(seq + 1, std::memory_order_relaxed);
        // The frame is written straight into the message ZeroMQ sends
        // (one copy of the item, as zmq_send of a ready buffer makes).
        zmq_msg_t msg;
        if (zmq_msg_init_size(&msg, wd::frame_size(tag, seq, fields, entry)) != 0) { // out of memory
            send_drop_count.fetch_add(1);
        } else {
            wd::encode_frame_to(zmq_msg_data(&msg), tag, seq, fields, entry);
            send_frame_(msg);
        }
        send_ring.give_back(1);
        // A Block writer waiting for room is woken once half the ring is free
        // (or before this thread waits on the socket): it then refills many
        // entries per wake-up instead of a few. The flag is read without a
        // fence: a read too early is caught by the next item's, or by the
        // fenced look before this thread waits.
        if (writer_parked.load(std::memory_order_relaxed) && send_ring.count() <= send_buffer_depth / 2)
            wake_if_parked(writer_parked, send_mu, send_cv);
    }
}

void ZmqQueueImpl::send_frame_(zmq_msg_t &msg) {
    for (;;) {
        if (socket == nullptr) break;
        if (zmq_msg_send(&msg, socket, ZMQ_DONTWAIT) >= 0) return; // ZeroMQ owns the message now
        const int err = zmq_errno();
        if (err == EAGAIN) {
            if (send_stop.load()) {
                send_drop_count.fetch_add(1);
                break;
            }
            send_retry_count.fetch_add(1);
            if (send_ring.count() < send_buffer_depth) wake_if_parked(writer_parked, send_mu, send_cv);
            wait_writable_();
            continue;
        }
        if (err != ETERM) {
            utils::log_escaped<Level::WARN>("[hub::ZmqQueue] send error on '{}': {}", name, zmq_error_text(err));
        }
        send_drop_count.fetch_add(1);
        break;
    }
    zmq_msg_close(&msg);
}

// The pause before a retry: up to send_retry_interval_ms, ended early once
// the socket can take a message (so a peer that catches up is fed at once)
// and checked against the stop flag every kRetrySliceMs.
void ZmqQueueImpl::wait_writable_() {
    int left = send_retry_interval_ms;
    while (left > 0 && !send_stop.load()) {
        const int slice = std::min(left, kRetrySliceMs);
        zmq_pollitem_t item{socket, 0, ZMQ_POLLOUT, 0};
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = zmq_poll(&item, 1, slice);
        if (rc > 0) return;
        if (rc < 0 && zmq_errno() != EINTR) return;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        left -= std::max<int>(1, static_cast<int>(spent.count())); // an interrupted pause is resumed
    }
}

// ------------------------------------------------------------------ receive thread

void ZmqQueueImpl::run_recv_thread_() {
    const int timeout = kRecvTimeoutMs;
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    // A parked reader is woken once per run of frames that were already
    // waiting in the socket (at most a quarter of the ring), not per item:
    // it then takes the run without parking in between. Large items too:
    // a wake per item puts a third thread on the process's cores for every
    // item, and it preempts ZeroMQ's I/O thread in mid-stream.
    const size_t wake_every = std::max<size_t>(1, max_buffer_depth / 4);
    size_t unwoken = 0; // items added since the reader was last offered a wake-up
    while (!recv_stop.load() && socket != nullptr) {
        if (zmq_msg_recv(&msg, socket, unwoken != 0 ? ZMQ_DONTWAIT : 0) < 0) {
            const int err = zmq_errno();
            if (err == EAGAIN && unwoken != 0) {
                unwoken = 0;
                wake_if_parked(reader_parked, recv_mu, recv_cv);
                continue;
            }
            if (err == EAGAIN) report_held_frame_warnings_();
            if (err == EAGAIN || err == EINTR) continue;
            if (err != ETERM) {
                utils::log_escaped<Level::WARN>("[hub::ZmqQueue] recv error on '{}': {}", name, zmq_error_text(err));
            }
            break;
        }
        const size_t size = zmq_msg_size(&msg);
        if (size >= recv_buf_size) {
            recv_frame_error_count.fetch_add(1);
            continue;
        }
        if (accept_frame_(zmq_msg_data(&msg), size) && ++unwoken >= wake_every) {
            unwoken = 0;
            wake_if_parked(reader_parked, recv_mu, recv_cv);
        }
    }
    zmq_msg_close(&msg);
    {
        std::lock_guard lk(recv_mu); // a reader between its check and its wait still sees the wake-up
    }
    recv_cv.notify_all();
}

bool ZmqQueueImpl::accept_frame_(const void *data, size_t size) {
    const wd::DecodedFrame d = wd::decode_frame(data, size, fields, decode_buf.data(), item_size);
    if (d.has_tag && schema_tag && d.tag != *schema_tag) {
        recv_frame_error_count.fetch_add(1);
        if (tag_warnings.admit({}).write) {
            utils::log_escaped<Level::WARN>(
                "[hub::ZmqQueue] schema tag mismatch on '{}' (suppressing further warnings for {}s)", name, 1);
        }
        return false;
    }
    if (d.has_seq) {
        // A lower or repeated number (a restarted sender) is accepted and counts no gap.
        if (seq_seen && expected_seq < d.seq) recv_gap_count.fetch_add(d.seq - expected_seq);
        expected_seq = d.seq + 1;
        seq_seen = true;
        last_seq.store(d.seq, std::memory_order_relaxed); // a figure; the item is published by the ring
    }
    if (!d.accepted()) {
        recv_frame_error_count.fetch_add(1);
        if (d.refusal == wd::FrameRefusal::Exception) {
            // One budget per error text: each kind of fault is seen once.
            const auto admission = frame_warnings.admit(d.error);
            if (admission.suppressed != 0) report_held_frame_warnings_(admission.suppressed);
            if (admission.write)
                utils::log_escaped<Level::WARN>("[hub::ZmqQueue] unpack error on '{}': {}", name, d.error);
        }
        return false;
    }
    if (recv_ring.full()) {
        wake_if_parked(reader_parked, recv_mu, recv_cv); // its items may not have been announced yet
        wait_for_reader_();
    }
    if (recv_ring.push(decode_buf)) recv_overflow_count.fetch_add(1); // full: the oldest entry went
    return true;
}

// The ring is full. A reader that waits inside read_acquire found it empty
// a moment ago and is being woken (or is spinning): it gets up to
// kReaderGrace, the core handed over, before its oldest entry is dropped.
// A reader busy elsewhere is slower than the stream; its oldest entry goes
// at once.
void ZmqQueueImpl::wait_for_reader_() {
    const auto end = std::chrono::steady_clock::now() + kReaderGrace;
    while (recv_ring.full() && reader_waiting.load() && !recv_stop.load()) {
        if (std::chrono::steady_clock::now() > end) return;
        std::this_thread::yield();
    }
}

void ZmqQueueImpl::report_held_frame_warnings_(uint64_t count) {
    utils::log_escaped<Level::WARN>("[hub::ZmqQueue] {} more unpack errors on '{}' in the last {} s", count, name,
                                    kFrameWarningInterval.count());
}

void ZmqQueueImpl::report_held_frame_warnings_() {
    frame_warnings.flush([this](std::string_view, uint64_t count) { report_held_frame_warnings_(count); });
}

// ------------------------------------------------------------------ operations

bool ZmqQueue::start() { return start(BindWait{}); }
bool ZmqQueue::start(const BindWait &wait) { return pImpl ? pImpl->start(wait) : false; }
void ZmqQueue::stop() {
    if (pImpl) pImpl->stop();
}
bool ZmqQueue::is_running() const { return pImpl && pImpl->running.load(); }

void *ZmqQueue::write_acquire(std::chrono::milliseconds timeout) {
    if (!pImpl || !pImpl->is_writer() || pImpl->send_stop.load()) return nullptr;
    ZmqQueueImpl &q = *pImpl;
    // Only this thread adds entries: room seen here stays until its commit.
    const auto room = [&] { return q.send_ring.has_room(); };
    if (room()) return q.write_buf.data();
    if (q.overflow_policy == OverflowPolicy::Block && timeout.count() > 0) {
        // No polling here: the send thread, which frees the room, needs the core.
        const auto deadline = std::chrono::steady_clock::now() + capped(timeout);
        std::unique_lock lk(q.send_mu);
        ZmqQueueImpl::park(q.writer_parked, lk, q.send_cv, &deadline, [&] { return room() || q.send_stop.load(); });
        if (room() && !q.send_stop.load()) return q.write_buf.data();
    }
    q.overrun_count.fetch_add(1);
    return nullptr;
}

void ZmqQueue::write_commit() {
    if (!pImpl || !pImpl->is_writer()) return;
    ZmqQueueImpl &q = *pImpl;
    if (!q.send_ring.has_room()) {
        utils::log_escaped<Level::ERROR>(
            "[hub::ZmqQueue] write_commit on '{}': ring full — violated single-acquire contract; item dropped", q.name);
        q.overrun_count.fetch_add(1);
        return;
    }
    // Only this thread adds: the room seen above is still there.
    q.send_ring.push(q.write_buf);
    ZmqQueueImpl::wake_if_parked(q.sender_parked, q.send_mu, q.send_cv);
}

void ZmqQueue::write_discard() {}
void ZmqQueue::read_release() {}
void ZmqQueue::set_checksum_options(bool, bool) {}
void ZmqQueue::set_verify_checksum(bool, bool) const {}

const void *ZmqQueue::read_acquire(std::chrono::milliseconds timeout) {
    if (!pImpl || pImpl->is_writer()) return nullptr;
    ZmqQueueImpl &q = *pImpl;
    // The caller's previous item goes back to the ring as a free entry.
    if (q.recv_ring.pop(q.read_buf)) return q.read_buf.data();
    if (timeout.count() <= 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + capped(timeout);
    const auto ready = [&] { return q.recv_ring.count() > 0 || q.recv_stop.load(); };
    q.reader_waiting.store(true);
    const void *item = nullptr;
    for (;;) {
        if (!spin_until(ready)) {
            std::unique_lock lk(q.recv_mu);
            ZmqQueueImpl::park(q.reader_parked, lk, q.recv_cv, &deadline, ready);
        }
        if (q.recv_ring.pop(q.read_buf)) {
            item = q.read_buf.data();
            break;
        }
        // Seen and gone: a drop of the oldest entry can leave a one-entry
        // ring empty until the receive thread has published the newer item.
        // Only a stop or the deadline ends the wait.
        if (q.recv_stop.load() || std::chrono::steady_clock::now() >= deadline) break;
        cpu_pause();
    }
    q.reader_waiting.store(false);
    return item;
}

uint64_t ZmqQueue::last_seq() const { return pImpl ? pImpl->last_seq.load() : 0; }

size_t ZmqQueue::capacity() const {
    if (!pImpl) return 0;
    return pImpl->is_writer() ? pImpl->send_buffer_depth : pImpl->max_buffer_depth;
}

std::string ZmqQueue::policy_info() const {
    if (!pImpl) return "zmq_unconnected";
    if (!pImpl->is_writer()) return "zmq_pull_ring_" + std::to_string(pImpl->max_buffer_depth);
    return pImpl->overflow_policy == OverflowPolicy::Drop ? "zmq_push_drop" : "zmq_push_block";
}

size_t ZmqQueue::item_size() const { return pImpl ? pImpl->item_size : 0; }
std::string ZmqQueue::name() const { return pImpl ? pImpl->name : "(null)"; }

QueueMetrics ZmqQueue::metrics() const {
    if (!pImpl) return {};
    return QueueMetrics{pImpl->recv_overflow_count.load(), pImpl->recv_frame_error_count.load(),
                        pImpl->recv_gap_count.load(),      pImpl->send_drop_count.load(),
                        pImpl->send_retry_count.load(),    pImpl->overrun_count.load()};
}

std::string ZmqQueue::actual_endpoint() const {
    if (!pImpl) return {};
    std::lock_guard life(pImpl->life_mu);
    return pImpl->last_endpoint.empty() ? pImpl->endpoint : pImpl->last_endpoint;
}

uint64_t ZmqQueue::recv_overflow_count() const { return pImpl ? pImpl->recv_overflow_count.load() : 0; }
uint64_t ZmqQueue::recv_frame_error_count() const { return pImpl ? pImpl->recv_frame_error_count.load() : 0; }
uint64_t ZmqQueue::recv_gap_count() const { return pImpl ? pImpl->recv_gap_count.load() : 0; }
uint64_t ZmqQueue::send_drop_count() const { return pImpl ? pImpl->send_drop_count.load() : 0; }
uint64_t ZmqQueue::send_retry_count() const { return pImpl ? pImpl->send_retry_count.load() : 0; }
uint64_t ZmqQueue::overrun_count() const { return pImpl ? pImpl->overrun_count.load() : 0; }

} // namespace quorvane::hub
