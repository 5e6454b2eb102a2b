#pragma once
// A stand-in for the broker in client tests: a ROUTER socket owned by the
// test, in a ZeroMQ context of its own, served by one thread. It records every
// message it receives (identity first) and answers from a script: a handler
// per message type returns the replies to send back to the sender. The test
// can also push messages to a connected client, and close the socket to make
// the broker "go away".
//
// Like the real broker, it copies a request's non-empty "correlation_id" into
// the scripted success replies of REG_REQ, DEREG_REQ, CONSUMER_REG_REQ,
// CONSUMER_DEREG_REQ, DISC_REQ and SCHEMA_REQ and into every scripted "ERROR"
// (unless the scripted body carries one of its own). Pushed messages are sent
// as given.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::test {

class ScriptedBroker {
public:
    // One message as the ROUTER received it: the routing identity and the
    // frames after it (kind, type, body for a control message).
    struct Received {
        std::string identity;
        std::vector<std::string> frames;

        std::string type() const { return frames.size() > 1 ? frames[1] : std::string(); }
        std::string body_text() const { return frames.size() > 2 ? frames[2] : std::string(); }
        nlohmann::json body() const { return nlohmann::json::parse(body_text()); }
        // A request's "correlation_id"; empty when it carries none.
        std::string correlation_id() const { return body().value("correlation_id", std::string()); }
        // A request's body without its "correlation_id", as its builder wrote it.
        nlohmann::json request_body() const {
            auto b = body();
            b.erase("correlation_id");
            return b;
        }
        std::string request_body_text() const { return request_body().dump(); }
    };

    // Frames to send after the identity.
    using Frames = std::vector<std::string>;
    // Answers to one received message (none, one or several).
    using Handler = std::function<std::vector<Frames>(const Received &)>;

    // "C", type, compact body.
    static Frames control(const std::string &type, const nlohmann::json &body);

    // Binds on "tcp://127.0.0.1:0"; with `curve` the ROUTER is a CURVE server
    // with a fresh key pair. `small_pipe`: receive high-water mark 1 and a
    // 4 KiB kernel receive buffer.
    explicit ScriptedBroker(bool curve = false, bool small_pipe = false);
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker &) = delete;
    ScriptedBroker &operator=(const ScriptedBroker &) = delete;

    const std::string &endpoint() const { return endpoint_; }
    // Z85 public key (40 characters); empty for plain TCP.
    const std::string &public_key() const { return public_key_; }

    // Sets (or, with an empty handler, removes) the script for a type.
    void on(const std::string &type, Handler handler);
    // Replies with a fixed control message to every message of `type`.
    void reply_to(const std::string &type, const std::string &reply_type, const nlohmann::json &body);

    // Stops reading (true) or reads again: while paused, what clients send
    // stays in the pipe. Returns once the broker's thread has seen it, so
    // nothing sent after a pause is read. With a small pipe (see the
    // constructor) the clients' send pipes then fill quickly.
    void pause_reading(bool paused);

    // The reply frames with the correlation id of `request` copied in, as the
    // broker does (see above).
    static Frames with_correlation(const Received &request, Frames reply);

    // Sends frames to `identity`, or to the last client seen when empty.
    void push(const Frames &frames, const std::string &identity = {});
    void push(const std::string &type, const nlohmann::json &body, const std::string &identity = {});

    std::vector<Received> received() const;
    std::vector<Received> received_of(const std::string &type) const;
    // Waits until at least `count` messages of `type` (any type when empty)
    // have arrived; false after `timeout`.
    bool wait_for(const std::string &type, size_t count, std::chrono::milliseconds timeout) const;
    // Waits until some client has sent anything (so push has a target).
    bool wait_for_client(std::chrono::milliseconds timeout) const;

    // Closes the ROUTER socket and ends the thread: connected clients see the
    // connection drop. Idempotent; the destructor calls it.
    void stop();

private:
    void run_();
    size_t count_of_(const std::string &type) const;

    struct State;
    std::shared_ptr<State> state_;
    std::string endpoint_;
    std::string public_key_;
    std::thread thread_;
};

} // namespace quorvane::test
