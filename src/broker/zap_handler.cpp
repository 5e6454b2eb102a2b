/*
 * Answers libzmq's authentication requests on a REP socket served by one background thread. The
 * constructor binds the socket, then starts the thread. A request with a 32-byte CURVE key gets
 * status 200 with the key's Z85 text as user id; others get 400. stop() shuts down the shared
 * context, which makes the blocked receive throw, so the loop ends and the thread can be joined.
 */
#include "zap_handler.hpp"

#include <array>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include <zmq_addon.hpp>

#include "broker_log.hpp"

namespace quorvane::broker::internal {

namespace {

constexpr const char *kZapEndpoint = "inproc://zeromq.zap.01";
constexpr std::size_t kCurveKeyBytes = 32;

// The reply frames: version, request id, status code, text, user id, metadata.
void reply(zmq::socket_t &socket, const zmq::message_t &request_id, const char *code, const char *text,
           const std::string &user_id) {
    socket.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
    socket.send(zmq::const_buffer(request_id.data(), request_id.size()), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(std::string_view(code)), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(std::string_view(text)), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(user_id), zmq::send_flags::sndmore);
    // The empty metadata frame goes without sndmore and so completes the reply; REP cannot receive
    // the next request before that.
    socket.send(zmq::const_buffer(nullptr, 0), zmq::send_flags::none);
}

} // namespace

ZapHandler::ZapHandler(zmq::context_t &context) : context_(context), socket_(context, zmq::socket_type::rep) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind(kZapEndpoint);
    // Started last, because the loop needs the bound socket at once.
    thread_ = std::thread([this] { serve_(); });
}

ZapHandler::~ZapHandler() { stop(); }

void ZapHandler::stop() {
    // A second call, such as the destructor's after an explicit stop(), finds the thread already
    // joined and returns.
    if (!thread_.joinable()) return;
    context_.shutdown();
    thread_.join();
}

void ZapHandler::serve_() {
    // Request: version, request id, domain, address, routing id, mechanism, credentials.
    for (;;) {
        std::vector<zmq::message_t> frames;
        try {
            if (!zmq::recv_multipart(socket_, std::back_inserter(frames))) continue;
            if (frames.size() < 6) {
                // A REP must answer what it read; a short request gets a refusal.
                const zmq::message_t none;
                reply(socket_, frames.size() > 1 ? frames[1] : none, "400", "Malformed request", {});
                continue;
            }
            // The count is tested before frames[6] is read: six frames pass the check above but
            // hold no credentials.
            const bool curve = frames[5].to_string_view() == "CURVE" && frames.size() >= 7 &&
                               frames[6].size() == kCurveKeyBytes;
            if (!curve) {
                reply(socket_, frames[1], "400", "CURVE only", {});
                continue;
            }
            // Z85 writes 5 characters for every 4 bytes, so 32 bytes give 40, plus the terminating
            // NUL.
            std::array<char, 41> z85{};
            zmq_z85_encode(z85.data(), static_cast<const uint8_t *>(frames[6].data()), kCurveKeyBytes);
            reply(socket_, frames[1], "200", "OK", std::string(z85.data(), 40));
        } catch (const zmq::error_t &e) {
            // ETERM is the normal end, caused by the shutdown in stop().
            if (e.num() == ETERM) break;
            if (e.num() == EINTR) continue;
            blog<LogLevel::ERROR>("Broker: ZAP handler stopped: {}", e.what());
            break;
        }
    }
    // Closed by the thread that used it; terminating the context would wait for a socket left
    // open.
    socket_.close();
}

} // namespace quorvane::broker::internal
