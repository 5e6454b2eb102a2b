// libsodium start-up, random bytes and unkeyed 32-byte BLAKE2b digests.
// Lock-free and allocation-free on the success path: the checksum functions
// run on every data-block slot commit and verified read.
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "utils/crypto_utils.hpp"
#include "utils/platform/crypto_internal.hpp"
#include "utils/platform/diagnostics.hpp"

namespace quorvane::crypto {

using platform::DiagLevel;
using platform::diagnose;

namespace {

// Set after the first successful sodium_init of this process, never reset.
// Relaxed is enough: sodium_init is itself safe to call concurrently and
// repeatedly, the flag only saves the call.
std::atomic<bool> g_sodium_initialized{false};

} // namespace

namespace detail {

bool ensure_sodium() {
    if (g_sodium_initialized.load(std::memory_order_relaxed)) return true;
    const int rc = sodium_init();
    if (rc < 0) return false;
    g_sodium_initialized.store(true, std::memory_order_relaxed);
    if (rc == 0) diagnose(DiagLevel::Info, "[CryptoUtils] libsodium initialized successfully");
    return true;
}

void log_init_failure() { diagnose(DiagLevel::Error, "[CryptoUtils] FATAL: sodium_init() failed!"); }

} // namespace detail

using detail::ensure_sodium;
using detail::log_init_failure;

void generate_random_bytes(uint8_t *out, size_t count) {
    if (out == nullptr) {
        diagnose(DiagLevel::Error, "[CryptoUtils] generate_random_bytes: null output pointer");
        return;
    }
    if (!ensure_sodium()) {
        log_init_failure();
        diagnose(DiagLevel::Error,
                 "[CryptoUtils] FATAL: Cannot generate random bytes, libsodium not initialized!");
        if (count > 0) std::memset(out, 0, count);
        return;
    }
    randombytes_buf(out, count);
}

uint64_t generate_random_u64() {
    uint64_t value = 0;
    generate_random_bytes(reinterpret_cast<uint8_t *>(&value), sizeof value);
    return value;
}

std::array<uint8_t, kSharedSecretSize> generate_shared_secret() {
    std::array<uint8_t, kSharedSecretSize> secret{};
    generate_random_bytes(secret.data(), secret.size());
    return secret;
}

bool compute_blake2b(uint8_t *out, const void *data, size_t len) {
    if (!ensure_sodium()) {
        log_init_failure();
        return false;
    }
    // A null data pointer is refused even for length 0.
    if (out == nullptr || data == nullptr) {
        diagnose(DiagLevel::Error, "[CryptoUtils] compute_blake2b: null pointer argument");
        return false;
    }
    if (crypto_generichash(out, kBlake2bSize, static_cast<const unsigned char *>(data), len, nullptr, 0) != 0) {
        diagnose(DiagLevel::Error, "[CryptoUtils] crypto_generichash failed (should never happen)");
        return false;
    }
    return true;
}

bool verify_blake2b(const uint8_t *expected, const void *data, size_t len) {
    if (!ensure_sodium()) {
        log_init_failure();
        return false;
    }
    if (expected == nullptr || data == nullptr) {
        diagnose(DiagLevel::Error, "[CryptoUtils] verify_blake2b: null pointer argument");
        return false;
    }
    uint8_t actual[kBlake2bSize] = {};
    if (!compute_blake2b(actual, data, len)) return false;
    // Constant time: the comparison must not reveal where a forged digest
    // starts to differ. A mismatch is an ordinary result, not logged.
    return sodium_memcmp(expected, actual, kBlake2bSize) == 0;
}

bool verify_blake2b(const std::array<uint8_t, kBlake2bSize> &expected, const void *data, size_t len) {
    return verify_blake2b(expected.data(), data, len);
}

std::array<uint8_t, kBlake2bSize> compute_blake2b_array(const void *data, size_t len) {
    std::array<uint8_t, kBlake2bSize> digest{};
    if (!compute_blake2b(digest.data(), data, len)) digest.fill(0); // never a partial digest
    return digest;
}

} // namespace quorvane::crypto
