#pragma once
// Connections that stream large METRICS_REPORT_REQ bodies to a hub as fast as
// it takes them, each from a thread of its own, and the ~975 KB report they
// send: costly to read and to free, as a busy consumer's report would be;
// and the burst of small requests of a client that asks faster than it reads.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

namespace quorvane::test {

// A valid report of ~975 KB whose metrics are many small numbers.
inline std::string large_report(const std::string &channel, const std::string &uid) {
    nlohmann::json metrics = nlohmann::json::object();
    for (int i = 0; metrics.size() < 48'000; ++i) metrics["k" + std::to_string(100'000 + i)] = 1000.5 + i;
    return nlohmann::json{{"channel_name", channel}, {"uid", uid}, {"metrics", std::move(metrics)}}.dump();
}

// `connections` senders of `body`, back to back until stopped; a send that
// finds the connection full is tried again.
class BodyStreams {
public:
    BodyStreams(const std::string &endpoint, int connections, const std::string &body)
        : BodyStreams(endpoint, std::vector<std::string>(static_cast<std::size_t>(connections), body)) {}
    // One connection for each of `bodies`.
    BodyStreams(const std::string &endpoint, std::vector<std::string> bodies) : bodies_(std::move(bodies)) {
        for (const std::string &body : bodies_) {
            threads_.emplace_back([this, endpoint, &body] {
                zmq::context_t context(1);
                zmq::socket_t s(context, zmq::socket_type::dealer);
                s.set(zmq::sockopt::linger, 0);
                s.set(zmq::sockopt::sndhwm, 4);
                s.set(zmq::sockopt::sndtimeo, 50);
                s.connect(endpoint);
                while (!stop_.load()) {
                    if (!s.send(zmq::str_buffer("C"), zmq::send_flags::sndmore)) continue;
                    s.send(zmq::str_buffer("METRICS_REPORT_REQ"), zmq::send_flags::sndmore);
                    s.send(zmq::buffer(body), zmq::send_flags::none);
                    sent_.fetch_add(1);
                }
            });
        }
    }
    ~BodyStreams() { stop(); }
    BodyStreams(const BodyStreams &) = delete;
    BodyStreams &operator=(const BodyStreams &) = delete;
    void stop() {
        stop_.store(true);
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    long sent() const { return sent_.load(); }

private:
    const std::vector<std::string> bodies_; // read by the threads until they are joined
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::vector<std::thread> threads_;
};

// Up to `most` DISC_REQs of `body` in a row, as fast as the socket takes them
// without waiting: the flood of a client that asks faster than it reads.
// Returns how many went.
inline long send_disc_burst(zmq::socket_t &s, const std::string &body, int most) {
    long sent = 0;
    for (int k = 0; k < most; ++k) {
        if (!s.send(zmq::str_buffer("C"), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) break;
        s.send(zmq::str_buffer("DISC_REQ"), zmq::send_flags::sndmore);
        s.send(zmq::buffer(body), zmq::send_flags::none);
        ++sent;
    }
    return sent;
}

} // namespace quorvane::test
