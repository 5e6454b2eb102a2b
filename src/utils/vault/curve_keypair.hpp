#pragma once
// A fresh CURVE key pair as Z85 text, with the generator's buffers wiped.
#include <sodium.h>
#include <zmq.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "utils/vault/secret_wipe.hpp"

namespace quorvane::utils::detail {

struct CurveKeyPair {
    std::string public_key;
    std::string secret_key;
};

// Throws std::runtime_error(failure_text) when libzmq cannot make a pair.
inline CurveKeyPair make_curve_keypair(const char *failure_text) {
    char pub[41] = {};
    char sec[41] = {};
    if (zmq_curve_keypair(pub, sec) != 0) {
        sodium_memzero(sec, sizeof sec);
        throw std::runtime_error(failure_text);
    }
    CurveKeyPair pair;
    try {
        pair.public_key = take_secret(pub, 40, sizeof pub);
    } catch (...) {
        sodium_memzero(sec, sizeof sec);
        throw;
    }
    pair.secret_key = take_secret(sec, 40, sizeof sec);
    return pair;
}

} // namespace quorvane::utils::detail
