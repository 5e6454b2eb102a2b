// Vault file writer and reader over libsodium (Argon2id, XSalsa20-Poly1305,
// BLAKE2b). Stateless; nothing is cached between calls.
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "utils/platform/replace_file.hpp"
#include "utils/regular_file.hpp"
#include "utils/vault_file.hpp"

namespace quorvane::utils::detail {

namespace fs = std::filesystem;

namespace {

// Encrypts a plaintext into a vault file and decrypts it again under a key made from password and
// uid. The file is nonce, then MAC, then ciphertext, with no header, so the salt and cost settings
// are not stored: vault_read has to derive the same key from the same constants. Both directions
// go through VaultKey, which calls vault_derive_key and wipes the key at the end of its scope.
constexpr std::size_t kVaultSaltSize = 16; // BLAKE2b with a 16-byte digest, not a cut 32-byte one
// Changing either limit yields another key for the same password, and existing vaults no longer
// open. The memory limit is 64 * 1024 * 1024 = 67108864 bytes.
constexpr unsigned long long kVaultOpsLimit = 2;
constexpr std::size_t kVaultMemLimit = 64u * 1024u * 1024u;

// The libsodium calls take no length for salt, nonce or secretbox key, so a mismatch has to stop
// the build rather than overrun a buffer.
static_assert(kVaultSaltSize == crypto_pwhash_SALTBYTES);
static_assert(kVaultNonceSize == crypto_secretbox_NONCEBYTES);
static_assert(kVaultMacSize == crypto_secretbox_MACBYTES);
static_assert(kVaultKeySize == crypto_secretbox_KEYBYTES);

// The derived key, wiped when it goes out of scope.
struct VaultKey {
    std::array<uint8_t, kVaultKeySize> bytes;
    VaultKey(const std::string &password, const std::string &uid) : bytes(vault_derive_key(password, uid)) {}
    ~VaultKey() { sodium_memzero(bytes.data(), bytes.size()); }
    VaultKey(const VaultKey &) = delete;
    VaultKey &operator=(const VaultKey &) = delete;
};

} // namespace

void vault_require_sodium() {
    // sodium_init returns 1 when the library is already initialised, so only -1 is a failure and
    // repeated calls are fine.
    if (sodium_init() == -1) throw std::runtime_error("vault: sodium_init() failed");
}

std::array<uint8_t, kVaultKeySize> vault_derive_key(const std::string &password, const std::string &uid) {
    vault_require_sodium();
    uint8_t salt[kVaultSaltSize];
    // The hash is unkeyed and deterministic: the same uid gives the same salt, so nothing needs to
    // be saved to reopen the vault.
    crypto_generichash(salt, sizeof salt, reinterpret_cast<const unsigned char *>(uid.data()), uid.size(), nullptr,
                       0);
    std::array<uint8_t, kVaultKeySize> key{};
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt, kVaultOpsLimit,
                      kVaultMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        sodium_memzero(key.data(), key.size());
        throw std::runtime_error("vault: Argon2id key derivation failed (insufficient memory?)");
    }
    return key;
}

void vault_write(const fs::path &path, const std::string &plaintext, const std::string &password,
                 const std::string &uid) {
    vault_require_sodium();
    std::string image(kVaultNonceSize + kVaultMacSize + plaintext.size(), '\0');
    auto *out = reinterpret_cast<unsigned char *>(image.data());
    {
        const VaultKey key(password, uid);
        // The key is the same for each write with this password and uid, so the nonce must be
        // fresh; a repeated one would reuse the keystream.
        randombytes_buf(out, kVaultNonceSize);
        crypto_secretbox_easy(out + kVaultNonceSize, reinterpret_cast<const unsigned char *>(plaintext.data()),
                              plaintext.size(), out, key.bytes.data());
    }
    const platform::ReplaceResult written = platform::replace_file(path, image, 0600);
    if (written.ok()) return;
    if (written.not_started()) throw std::runtime_error("vault: cannot write: " + path.string());
    throw std::runtime_error("vault: write failed: " + path.string() + ": " + std::strerror(written.error));
}

std::string vault_read(const fs::path &path, const std::string &password, const std::string &uid) {
    vault_require_sodium();
    // A folder, FIFO or device is refused at once instead of read (or waited on).
    std::error_code read_ec;
    const std::optional<std::string> image = platform::read_regular_file(path, &read_ec);
    if (!image) {
        if (read_ec == std::errc::invalid_argument || read_ec == std::errc::no_such_file_or_directory ||
            read_ec == std::errc::permission_denied || read_ec == std::errc::is_a_directory)
            throw std::runtime_error("vault: cannot open: " + path.string());
        throw std::runtime_error("vault: read failed: " + path.string());
    }
    const std::string_view data(*image);
    // With a 24-byte nonce and a 16-byte MAC the smallest accepted file has 41 bytes. The check
    // also keeps the size subtractions below from wrapping around.
    if (data.size() < kVaultNonceSize + kVaultMacSize + 1)
        throw std::runtime_error("vault: file too small or corrupted: " + path.string());

    const VaultKey key(password, uid);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
    std::string plaintext(data.size() - kVaultNonceSize - kVaultMacSize, '\0');
    // The MAC is verified before decryption, and a different uid fails here just like a wrong
    // password.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plaintext.data()), bytes + kVaultNonceSize,
                                   data.size() - kVaultNonceSize, bytes, key.bytes.data()) != 0) {
        throw std::runtime_error("vault: decryption failed \u2014 wrong password or corrupted file: " +
                                 path.string());
    }
    return plaintext;
}

} // namespace quorvane::utils::detail
