#pragma once
// The ZAP handler of a CURVE broker: admits every CURVE client and hands its
// Z85 public key to the broker as the connection's User-Id, which is how the
// broker tells one peer hub from another. Lives on its own thread, on the
// broker's own context; stop() (or the destructor) ends it before the context
// is terminated.
#include <thread>

#include <zmq.hpp>

namespace quorvane::broker::internal {

class ZapHandler {
public:
    // Binds "inproc://zeromq.zap.01" on `context` before returning, so a
    // socket bound afterwards is already covered; throws zmq::error_t.
    explicit ZapHandler(zmq::context_t &context);
    ~ZapHandler();
    ZapHandler(const ZapHandler &) = delete;
    ZapHandler &operator=(const ZapHandler &) = delete;

    // Shuts the context down (every blocking call on it returns) and joins.
    // The caller has closed its own sockets first.
    void stop();

private:
    void serve_();
    zmq::context_t &context_;
    zmq::socket_t socket_;
    std::thread thread_;
};

} // namespace quorvane::broker::internal
