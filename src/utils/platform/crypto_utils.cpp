// libsodium start-up, random bytes and unkeyed 32-byte BLAKE2b digests.
// Lock-free and allocation-free on the success path: the checksum functions
// run on every data-block slot commit and verified read.
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "utils/crypto_utils.hpp"
#include "utils/logger.hpp"

namespace quorvane::crypto {

namespace {

using Level = utils::Logger::Level;

// Set after the first successful sodium_init of this process, never reset.
// Relaxed is enough: sodium_init is itself safe to call concurrently and
// repeatedly, the flag only saves the call.
std::atomic<bool> g_sodium_initialized{false};

// True when libsodium is usable. sodium_init returns 0 when this call started
// it, 1 when it was already started, -1 on failure.
bool ensure_sodium() {
    if (g_sodium_initialized.load(std::memory_order_relaxed)) return true;
    const int rc = sodium_init();
    if (rc < 0) return false;
    g_sodium_initialized.store(true, std::memory_order_relaxed);
    if (rc == 0) utils::Logger::instance().log_fmt<Level::INFO>("[CryptoUtils] libsodium initialized successfully");
    return true;
}

void log_init_failure() { utils::Logger::instance().log_fmt<Level::ERROR>("[CryptoUtils] FATAL: sodium_init() failed!"); }

void crypto_startup(const char *) {
    auto &log = utils::Logger::instance();
    log.log_fmt<Level::DEBUG>("[CryptoUtils] Module starting up...");
    if (!ensure_sodium()) {
        log_init_failure();
        log.log_fmt<Level::ERROR>("[CryptoUtils] FATAL: Failed to initialize libsodium!");
        std::abort();
    }
    log.log_fmt<Level::INFO>("[CryptoUtils] Module initialized successfully");
}

// Releases nothing: the functions keep working after the module stopped.
void crypto_shutdown(const char *) {
    auto &log = utils::Logger::instance();
    log.log_fmt<Level::DEBUG>("[CryptoUtils] Module shutting down...");
    log.log_fmt<Level::INFO>("[CryptoUtils] Module shutdown complete");
}

} // namespace

utils::ModuleDef GetLifecycleModule() {
    utils::ModuleDef def("CryptoUtils");
    def.set_startup(crypto_startup);
    def.set_shutdown(crypto_shutdown, std::chrono::milliseconds{1000});
    return def;
}

void generate_random_bytes(uint8_t *out, size_t count) {
    if (out == nullptr) {
        utils::Logger::instance().log_fmt<Level::ERROR>("[CryptoUtils] generate_random_bytes: null output pointer");
        return;
    }
    if (!ensure_sodium()) {
        log_init_failure();
        utils::Logger::instance().log_fmt<Level::ERROR>(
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
        utils::Logger::instance().log_fmt<Level::ERROR>("[CryptoUtils] compute_blake2b: null pointer argument");
        return false;
    }
    if (crypto_generichash(out, kBlake2bSize, static_cast<const unsigned char *>(data), len, nullptr, 0) != 0) {
        utils::Logger::instance().log_fmt<Level::ERROR>("[CryptoUtils] crypto_generichash failed (should never happen)");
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
        utils::Logger::instance().log_fmt<Level::ERROR>("[CryptoUtils] verify_blake2b: null pointer argument");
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
