#pragma once
// A BrokerServiceImpl running its loop on a thread of the test, and raw DEALER
// clients that speak to it in request/reply steps.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "broker/broker_service_impl.hpp"
#include "support/hub_process.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test {

// Started by the constructor, stopped and joined by the destructor.
class LiveBroker {
public:
    explicit LiveBroker(broker::BrokerService::Config cfg) {
        if (cfg.broker_endpoint == broker::BrokerService::Config{}.broker_endpoint)
            cfg.broker_endpoint = "tcp://127.0.0.1:0";
        std::promise<std::string> ready;
        auto bound = ready.get_future();
        cfg.on_ready = [&ready](const std::string &endpoint, const std::string &) { ready.set_value(endpoint); };
        impl_ = std::make_unique<broker::BrokerServiceImpl>(std::move(cfg));
        thread_ = std::thread([this] {
            try {
                impl_->run();
            } catch (const std::exception &e) {
                ADD_FAILURE() << "broker loop ended: " << e.what();
            }
        });
        EXPECT_EQ(bound.wait_for(quorvane::test::scaled(std::chrono::seconds(20))), std::future_status::ready);
        endpoint_ = bound.get();
        impl_->cfg.on_ready = nullptr; // refers to this frame's promise
    }
    ~LiveBroker() {
        impl_->stop_requested.store(true);
        thread_.join();
    }
    LiveBroker(const LiveBroker &) = delete;
    LiveBroker &operator=(const LiveBroker &) = delete;

    const std::string &endpoint() const { return endpoint_; }
    const std::string &server_key() const { return impl_->server_public_z85; }
    broker::BrokerServiceImpl &impl() { return *impl_; }
    // Status text of a channel, or "absent"; read between passes.
    std::string status_of(const std::string &channel) {
        for (const auto &row : impl_->query_channel_snapshot())
            if (row.name == channel) return row.status;
        return "absent";
    }

private:
    std::unique_ptr<broker::BrokerServiceImpl> impl_;
    std::thread thread_;
    std::string endpoint_;
};

// A DEALER with a routing identity of its own, speaking typed JSON bodies.
class Client {
public:
    Client(const std::string &endpoint, const std::string &routing_id, const std::string &server_key = {})
        : dealer_(endpoint, server_key, routing_id) {}
    void send(const std::string &type, const nlohmann::json &body) { dealer_.send({"C", type, body.dump()}); }
    void send_text(const std::string &type, const std::string &text) { dealer_.send({"C", type, text}); }
    // The next message as {type, body text}; nullopt after `timeout`.
    // The bound stretches under the sanitizers: an answer that takes longer
    // is a failure, a quicker one returns at once.
    std::optional<std::pair<std::string, std::string>> next(
        std::chrono::milliseconds timeout = quorvane::test::scaled(std::chrono::milliseconds(5000))) {
        const auto frames = dealer_.recv(timeout);
        if (!frames) return std::nullopt;
        EXPECT_EQ(frames->size(), 3u);
        EXPECT_EQ(frames->at(0), "C");
        return std::make_pair(frames->at(1), frames->size() > 2 ? frames->at(2) : std::string());
    }
    std::pair<std::string, std::string> ask(const std::string &type, const nlohmann::json &body) {
        send(type, body);
        auto reply = next();
        EXPECT_TRUE(reply) << type << " unanswered";
        return reply ? *reply : std::pair<std::string, std::string>{};
    }
    // True when nothing arrives for `quiet` and the broker still answers.
    bool quiet_then_answers(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
        if (const auto extra = next(quiet)) {
            ADD_FAILURE() << "unexpected " << extra->first << " " << extra->second;
            return false;
        }
        return probe_answers(dealer_, "probe");
    }
    // A heartbeat, followed by a query on the same connection: when this
    // returns, the broker has taken the heartbeat.
    void beat(const std::string &channel) {
        send("HEARTBEAT_REQ", nlohmann::json{{"channel_name", channel}});
        EXPECT_EQ(ask("CHANNEL_LIST_REQ", nlohmann::json::object()).first, "CHANNEL_LIST_ACK");
    }
    RawDealer &dealer() { return dealer_; }

private:
    RawDealer dealer_;
};

// One client message ("C", type, body) on a socket of the test's own, for
// clients shaped by socket options the Client below does not set.
inline void send_raw(zmq::socket_t &s, std::string_view type, const nlohmann::json &body) {
    const std::string text = body.dump();
    s.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
    s.send(zmq::buffer(type), zmq::send_flags::sndmore);
    s.send(zmq::buffer(text), zmq::send_flags::none);
}

// {type, body} of the next message on such a socket, or nullopt after `timeout`.
inline std::optional<std::pair<std::string, std::string>> recv_raw(zmq::socket_t &s,
                                                                   std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) return std::nullopt;
    std::vector<zmq::message_t> frames;
    (void)zmq::recv_multipart(s, std::back_inserter(frames));
    if (frames.size() != 3) return std::make_pair(std::string("?"), std::string());
    return std::make_pair(frames[1].to_string(), frames[2].to_string());
}

} // namespace quorvane::test
