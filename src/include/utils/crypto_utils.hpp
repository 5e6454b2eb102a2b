#pragma once
// Thin layer over libsodium: random bytes and unkeyed 32-byte BLAKE2b digests.
// Never throws; each function starts libsodium itself on first use.
#include <array>
#include <cstddef>
#include <cstdint>

#include "utils/export.hpp"

namespace quorvane::utils {
class ModuleDef; // utils/module_def.hpp, one layer up
}

namespace quorvane::crypto {

inline constexpr size_t kBlake2bSize = 32;
inline constexpr size_t kSharedSecretSize = 64;

// The lifecycle module "CryptoUtils": forces libsodium's start-up early and
// aborts the process when it cannot start. Callers include
// utils/module_def.hpp (or utils/lifecycle.hpp) to use the definition.
QUORVANE_API utils::ModuleDef GetLifecycleModule();
QUORVANE_API void generate_random_bytes(uint8_t *out, size_t count);
QUORVANE_API uint64_t generate_random_u64();
QUORVANE_API std::array<uint8_t, kSharedSecretSize> generate_shared_secret();
QUORVANE_API bool compute_blake2b(uint8_t *out, const void *data, size_t len);
QUORVANE_API bool verify_blake2b(const uint8_t *expected, const void *data, size_t len);
QUORVANE_API bool verify_blake2b(const std::array<uint8_t, kBlake2bSize> &expected, const void *data, size_t len);
QUORVANE_API std::array<uint8_t, kBlake2bSize> compute_blake2b_array(const void *data, size_t len);

} // namespace quorvane::crypto
