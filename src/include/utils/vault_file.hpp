#pragma once
// The vault file: a password-encrypted secret document.
//
//   offset 0   24 bytes  nonce (random, fresh for every write)
//   offset 24  16 bytes  Poly1305 authenticator  } crypto_secretbox_easy
//   offset 40  n bytes   XSalsa20 ciphertext     } (combined mode)
//
// Key: Argon2id v1.3 (2 passes, 64 MiB, one lane, 32 bytes) over the password,
// salted with the 16-byte BLAKE2b digest of the uid; neither key nor uid is
// stored, so a reader needs both. Every failure is a std::runtime_error whose
// text begins "vault: "; the derived key is wiped on every exit.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "utils/export.hpp"

namespace quorvane::utils::detail {

inline constexpr std::size_t kVaultNonceSize = 24;
inline constexpr std::size_t kVaultMacSize = 16;
inline constexpr std::size_t kVaultKeySize = 32;

QUORVANE_API void vault_require_sodium();
// One Argon2id run (0.1-0.3 s, 64 MiB).
QUORVANE_API std::array<uint8_t, kVaultKeySize> vault_derive_key(const std::string &password, const std::string &uid);
// Replaces path atomically (temporary beside it, fsync, rename, folder fsync);
// the file is 0600 whatever the umask. A symbolic link is refused. On failure
// an existing vault stays as it was and no temporary stays.
QUORVANE_API void vault_write(const std::filesystem::path &path, const std::string &plaintext,
                              const std::string &password, const std::string &uid);
QUORVANE_API std::string vault_read(const std::filesystem::path &path, const std::string &password,
                                    const std::string &uid);

} // namespace quorvane::utils::detail
