#include "hub/messaging/channel_sockets.hpp"

#include <cstring>

#include <sodium.h>

namespace quorvane::hub::internal {

CurveKeyPair::~CurveKeyPair() {
    if (!secret_key.empty()) {
        sodium_memzero(secret_key.data(), secret_key.size());
    }
}

CurveKeyPair::CurveKeyPair(CurveKeyPair &&other) noexcept
    : public_key(std::move(other.public_key)), secret_key(std::move(other.secret_key)) {
    other.secret_key.clear();
}

std::optional<CurveKeyPair> CurveKeyPair::generate() {
    char pub[41] = {};
    char sec[41] = {};
    if (zmq_curve_keypair(pub, sec) != 0) {
        sodium_memzero(sec, sizeof(sec));
        return std::nullopt;
    }
    CurveKeyPair keys;
    keys.public_key.assign(pub, 40);
    keys.secret_key.assign(sec, 40);
    sodium_memzero(sec, sizeof(sec));
    return keys;
}

namespace {

// The bound endpoint, e.g. "tcp://127.0.0.1:41234" (the option's size
// counts the terminating NUL, which is dropped).
std::string last_endpoint(zmq::socket_t &socket) {
    char buf[1024] = {};
    size_t size = sizeof(buf);
    if (zmq_getsockopt(socket.handle(), ZMQ_LAST_ENDPOINT, buf, &size) != 0) {
        throw zmq::error_t();
    }
    return std::string(buf, strnlen(buf, sizeof(buf)));
}

zmq::socket_t make_server_socket(zmq::context_t &context, zmq::socket_type type, const CurveKeyPair &keys,
                                 std::string &endpoint) {
    zmq::socket_t socket(context, type);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::curve_server, 1);
    socket.set(zmq::sockopt::curve_secretkey, keys.secret_key);
    socket.set(zmq::sockopt::curve_publickey, keys.public_key);
    socket.bind("tcp://127.0.0.1:0");
    endpoint = last_endpoint(socket);
    return socket;
}

// CURVE client options with a fresh key pair of the socket's own; without a
// key pair the socket stays plain (the producer will not accept it).
void make_curve_client(zmq::socket_t &socket, const std::string &server_key) {
    if (server_key.empty()) {
        return;
    }
    const auto keys = CurveKeyPair::generate();
    if (!keys) {
        return;
    }
    socket.set(zmq::sockopt::curve_serverkey, server_key);
    socket.set(zmq::sockopt::curve_publickey, keys->public_key);
    socket.set(zmq::sockopt::curve_secretkey, keys->secret_key);
}

} // namespace

ProducerSockets bind_producer_sockets(zmq::context_t &context, ChannelPattern pattern, const CurveKeyPair &keys) {
    ProducerSockets out;
    out.ctrl = make_server_socket(context, zmq::socket_type::router, keys, out.ctrl_endpoint);
    if (pattern != ChannelPattern::Bidir) {
        const auto type = pattern == ChannelPattern::Pipeline ? zmq::socket_type::push : zmq::socket_type::xpub;
        out.data = make_server_socket(context, type, keys, out.data_endpoint);
        out.has_data = true;
    }
    return out;
}

ConsumerSockets connect_consumer_sockets(zmq::context_t &context, const ConsumerInfo &info) {
    ConsumerSockets out;
    out.ctrl = zmq::socket_t(context, zmq::socket_type::dealer);
    out.ctrl.set(zmq::sockopt::linger, 0);
    // Queue only to a completed connection: a control message to a producer
    // that is not (or no longer) there is refused by the handle's bounded
    // send instead of waiting unseen in the pipe.
    out.ctrl.set(zmq::sockopt::immediate, 1);
    make_curve_client(out.ctrl, info.zmq_pubkey);
    if (!info.zmq_ctrl_endpoint.empty()) {
        out.ctrl.connect(info.zmq_ctrl_endpoint);
    }
    if (!info.zmq_data_endpoint.empty() && info.channel_pattern != ChannelPattern::Bidir) {
        const bool pubsub = info.channel_pattern == ChannelPattern::PubSub;
        out.data = zmq::socket_t(context, pubsub ? zmq::socket_type::sub : zmq::socket_type::pull);
        out.data.set(zmq::sockopt::linger, 0);
        make_curve_client(out.data, info.zmq_pubkey);
        if (pubsub) {
            out.data.set(zmq::sockopt::subscribe, "");
        }
        out.data.connect(info.zmq_data_endpoint);
        out.has_data = true;
    }
    return out;
}

} // namespace quorvane::hub::internal
