#pragma once
// The per-channel peer sockets, made in the thread that calls
// Messenger::create_channel or Messenger::connect_channel (never on the
// worker). Both sockets of a producer's channel are CURVE servers of one
// key pair and bind ephemeral loopback ports; each socket of a consumer is a
// CURVE client with a key pair of its own when the producer has a public key.
// Secret keys are wiped from memory as soon as the sockets hold them.
//
// Socket creation, option and bind/connect failures throw zmq::error_t;
// sockets made so far are closed by their destructors.
#include <optional>
#include <string>

#include <zmq.hpp>

#include "hub/registration_records.hpp"

namespace quorvane::hub::internal {

// A CURVE key pair as two 40-character Z85 texts; the secret is zeroed when
// the pair is destroyed.
struct CurveKeyPair {
    std::string public_key;
    std::string secret_key;

    CurveKeyPair() = default;
    CurveKeyPair(const CurveKeyPair &) = delete;
    CurveKeyPair &operator=(const CurveKeyPair &) = delete;
    ~CurveKeyPair();

    // A fresh pair from zmq_curve_keypair; nullopt when that fails.
    static std::optional<CurveKeyPair> generate();
    CurveKeyPair(CurveKeyPair &&other) noexcept;
};

struct ProducerSockets {
    zmq::socket_t ctrl;
    zmq::socket_t data; // only when has_data
    bool has_data = false;
    std::string ctrl_endpoint;
    std::string data_endpoint; // empty for Bidir
};

// ROUTER control socket and, unless Bidir, XPUB (PubSub) or PUSH (Pipeline)
// data socket, each with linger 0, CURVE server, secret then public key,
// bound to "tcp://127.0.0.1:0".
ProducerSockets bind_producer_sockets(zmq::context_t &context, ChannelPattern pattern, const CurveKeyPair &keys);

struct ConsumerSockets {
    zmq::socket_t ctrl;
    zmq::socket_t data; // only when has_data
    bool has_data = false;
};

// DEALER control socket connected to the producer's control endpoint (when
// there is one) and, when the channel has a data endpoint and is not Bidir,
// SUB (subscribed to everything) or PULL data socket connected to it.
ConsumerSockets connect_consumer_sockets(zmq::context_t &context, const ConsumerInfo &info);

} // namespace quorvane::hub::internal
