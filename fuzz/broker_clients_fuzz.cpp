// The broker on arbitrary client messages, through a connection it refuses and
// through one it serves. It runs in this process with max_connections 1 on an
// abstract ipc:// endpoint named after the process (nothing is left on disk,
// even when a finding ends the process); one honest connection holds the one
// place, so every fresh connection is past it.
//
// An input is one client message. Its first byte gives the number of frames
// (low three bits, plus one) and, in its top bit, asks for a large body: the
// body frame (the third, else the last) is padded in front with spaces to
// 64 KiB, which leaves a JSON text the same document. The next bytes are the
// lengths of every frame but the last, which takes the rest.
//
// Each input is sent as a fresh connection's first message, then on the honest
// connection. Properties: the fresh connection is told that it is refused, in
// an ERROR whose correlation id, when present, is text; nothing a client sends
// ends or stops the broker: after every input the honest connection is still
// answered.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "broker/broker_service.hpp"

namespace {

using nlohmann::json;
using Frames = std::vector<std::string>;

// An answer takes milliseconds; this is for a loaded machine under the
// sanitizers, and passing it is the finding.
constexpr std::chrono::seconds kAnswerBound{20};
constexpr std::size_t kLargeBody = 64 * 1024; // the broker reads such a body aside
constexpr std::size_t kMaxInput = 1024 * 1024;

[[noreturn]] void finding(const std::string &what) {
    std::fprintf(stderr, "broker_clients: %s\n", what.c_str());
    std::abort();
}

Frames frames_of(const uint8_t *data, std::size_t size) {
    Frames frames;
    if (size == 0) return frames;
    const std::size_t count = (data[0] & 0x07) + 1;
    const bool large = (data[0] & 0x80) != 0;
    std::size_t pos = 1 + (count - 1);
    if (pos > size) pos = size;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::size_t want = 1 + i < size ? data[1 + i] : 0;
        const std::size_t len = std::min(want, size - pos);
        frames.emplace_back(reinterpret_cast<const char *>(data + pos), len);
        pos += len;
    }
    frames.emplace_back(reinterpret_cast<const char *>(data + pos), size - pos);
    if (large) {
        std::string &body = frames[frames.size() >= 3 ? 2 : frames.size() - 1];
        if (body.size() < kLargeBody) body.insert(0, kLargeBody - body.size(), ' ');
    }
    return frames;
}

void send_frames(zmq::socket_t &s, const Frames &frames) {
    for (std::size_t i = 0; i < frames.size(); ++i)
        (void)s.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

std::optional<Frames> receive(zmq::socket_t &s, std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
    if (left.count() <= 0 || zmq::poll(&item, 1, left) <= 0) return std::nullopt;
    std::vector<zmq::message_t> parts;
    (void)zmq::recv_multipart(s, std::back_inserter(parts));
    Frames frames;
    for (const auto &p : parts) frames.push_back(p.to_string());
    return frames;
}

std::string shown(const Frames &frames) {
    std::string text;
    for (const auto &f : frames) text += "[" + (f.size() > 200 ? f.substr(0, 200) + "..." : f) + "]";
    return text;
}

// The broker on a thread of its own and the clients' context; stopped at exit.
class Rig {
public:
    Rig() {
        quorvane::broker::BrokerService::Config cfg;
        cfg.broker_endpoint = "ipc://@quorvane-fuzz-broker-" + std::to_string(::getpid());
        cfg.use_curve = false;
        cfg.max_connections = 1;
        std::promise<std::string> bound;
        auto endpoint = bound.get_future();
        cfg.on_ready = [&bound](const std::string &at, const std::string &) { bound.set_value(at); };
        broker_ = std::make_unique<quorvane::broker::BrokerService>(std::move(cfg));
        thread_ = std::thread([this] {
            try {
                broker_->run();
            } catch (const std::exception &e) {
                finding(std::string("the broker loop ended: ") + e.what());
            }
        });
        if (endpoint.wait_for(kAnswerBound) != std::future_status::ready) finding("the broker did not bind");
        endpoint_ = endpoint.get();
        honest_ = socket_();
        honest_->set(zmq::sockopt::routing_id, "fuzz-honest");
        honest_->connect(endpoint_);
        // Its first message makes it the one connection served.
        check_honest_answered();
    }
    ~Rig() {
        honest_.reset();
        broker_->stop();
        thread_.join();
    }

    // A fresh connection sends `frames`, then a well-formed request: exactly
    // one of the two is its first message as the broker reads it (fewer than
    // four frames with the routing id are dropped before that), and only that
    // one is answered.
    void send_refused(const Frames &frames) {
        auto fresh = socket_();
        fresh->connect(endpoint_);
        send_frames(*fresh, frames);
        send_frames(*fresh, {"C", "DISC_REQ", R"({"channel_name":"fuzz.trailer","correlation_id":"trailer"})"});
        const auto answer = receive(*fresh, std::chrono::steady_clock::now() + kAnswerBound);
        if (!answer) finding("a refused connection was not told why");
        if (answer->size() != 3 || (*answer)[0] != "C" || (*answer)[1] != "ERROR")
            finding("a refused connection got " + shown(*answer));
        const json body = json::parse((*answer)[2], nullptr, false);
        if (!body.is_object() || body.value("message", "").find("max_connections") == std::string::npos)
            finding("a refused connection was told " + shown(*answer));
        if (body.contains("correlation_id") && !body["correlation_id"].is_string())
            finding("a refusal carries a correlation id that is not text: " + shown(*answer));
    }

    void send_honest(const Frames &frames) { send_frames(*honest_, frames); }

    // A well-formed request on the honest connection is answered; what else
    // arrives meanwhile (answers to earlier inputs, notices) is passed over.
    void check_honest_answered() {
        const std::string id = "probe-" + std::to_string(++probes_);
        send_frames(*honest_, {"C", "DISC_REQ", json{{"channel_name", "fuzz.probe"}, {"correlation_id", id}}.dump()});
        const auto until = std::chrono::steady_clock::now() + kAnswerBound;
        for (;;) {
            const auto got = receive(*honest_, until);
            if (!got) finding("the honest connection is no longer answered (" + id + ")");
            if (got->size() != 3) continue;
            const json body = json::parse((*got)[2], nullptr, false);
            if (body.is_object() && body.value("correlation_id", json()) == id) return;
        }
    }

private:
    std::unique_ptr<zmq::socket_t> socket_() {
        auto s = std::make_unique<zmq::socket_t>(ctx_, zmq::socket_type::dealer);
        s->set(zmq::sockopt::linger, 0);
        return s;
    }

    std::unique_ptr<quorvane::broker::BrokerService> broker_;
    std::thread thread_;
    std::string endpoint_;
    zmq::context_t ctx_;
    std::unique_ptr<zmq::socket_t> honest_;
    uint64_t probes_ = 0;
};

Rig *the_rig = nullptr;

// Made on first use and ended at exit, before the statics made before it:
// the broker thread is stopped while what it uses still stands.
Rig &rig() {
    if (the_rig == nullptr) {
        the_rig = new Rig();
        std::atexit([] {
            delete the_rig;
            the_rig = nullptr;
        });
    }
    return *the_rig;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A frame past the hub's frame bound ends its connection by design.
    if (size > kMaxInput) return 0;
    const Frames frames = frames_of(data, size);
    if (frames.empty()) return 0;
    Rig &r = rig();
    r.send_refused(frames);
    r.send_honest(frames);
    r.check_honest_answered();
    return 0;
}
