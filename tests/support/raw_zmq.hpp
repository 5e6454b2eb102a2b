#pragma once
// Pieces of the ZeroMQ queue and inbox tests: a raw libzmq socket with its
// own context, frames built by the codec, waiting for a condition, and the
// open descriptors and threads of this process.
#include <dirent.h>
#include <zmq.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_timing.hpp"
#include "hub/endpoints/item_frame.hpp"
#include "hub/item_schema.hpp"

namespace quorvane::test::zmq {

using Bytes = std::vector<uint8_t>;

// Items of the tests: an id and a check value derived from it.
struct TestItem {
    uint64_t id;
    uint32_t check;
};
inline std::vector<hub::ZmqSchemaField> test_schema() { return {{"uint64", 1, 0}, {"uint32", 1, 0}}; }
inline uint32_t check_of(uint64_t id) { return static_cast<uint32_t>(id * 2654435761U + 17); }

// The frame of `item` for `schema` (aligned).
inline Bytes frame_of(const std::vector<hub::ZmqSchemaField> &schema, const void *item, uint64_t seq,
                      const hub::wire_detail::FrameTag &tag = {}) {
    const auto layout = hub::wire_detail::compute_field_layout(schema, "aligned");
    msgpack::sbuffer buf;
    hub::wire_detail::encode_frame(buf, tag, seq, layout.fields, item);
    return Bytes(buf.data(), buf.data() + buf.size());
}

inline Bytes test_frame(uint64_t id, uint64_t seq, const hub::wire_detail::FrameTag &tag = {}) {
    const TestItem item{id, check_of(id)};
    return frame_of(test_schema(), &item, seq, tag);
}

// A libzmq socket with a context of its own.
class RawSocket {
public:
    explicit RawSocket(int type) : ctx_(zmq_ctx_new()), sock_(zmq_socket(ctx_, type)) {
        const int linger = 0;
        zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
        const int wait_ms = static_cast<int>(quorvane::test::scaled(std::chrono::seconds(5)).count());
        set_int(ZMQ_RCVTIMEO, wait_ms);
        set_int(ZMQ_SNDTIMEO, wait_ms);
    }
    ~RawSocket() {
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    void *get() const { return sock_; }
    void set_int(int option, int value) { zmq_setsockopt(sock_, option, &value, sizeof value); }
    void set_bytes(int option, const std::string &value) {
        zmq_setsockopt(sock_, option, value.data(), value.size());
    }
    // Binds and returns the endpoint with the chosen port.
    std::string bind(const std::string &endpoint) {
        EXPECT_EQ(zmq_bind(sock_, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
        char buf[256] = {};
        size_t len = sizeof buf;
        zmq_getsockopt(sock_, ZMQ_LAST_ENDPOINT, buf, &len);
        return buf;
    }
    void connect(const std::string &endpoint) { EXPECT_EQ(zmq_connect(sock_, endpoint.c_str()), 0); }
    bool send(const Bytes &b, int flags = 0) { return zmq_send(sock_, b.data(), b.size(), flags) >= 0; }
    bool send(const std::string &s, int flags = 0) { return zmq_send(sock_, s.data(), s.size(), flags) >= 0; }
    // One message part; false on time-out.
    bool recv(Bytes &out) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        const int n = zmq_msg_recv(&msg, sock_, 0);
        if (n >= 0) {
            const auto *p = static_cast<const uint8_t *>(zmq_msg_data(&msg));
            out.assign(p, p + zmq_msg_size(&msg));
        }
        zmq_msg_close(&msg);
        return n >= 0;
    }
    bool more() const {
        int more = 0;
        size_t len = sizeof more;
        zmq_getsockopt(sock_, ZMQ_RCVMORE, &more, &len);
        return more != 0;
    }

private:
    void *ctx_;
    void *sock_;
};

using quorvane::test::eventually;

inline size_t entries_in(const char *dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}
inline size_t open_fds() { return entries_in("/proc/self/fd"); }
inline size_t thread_count() { return entries_in("/proc/self/task"); }

} // namespace quorvane::test::zmq
