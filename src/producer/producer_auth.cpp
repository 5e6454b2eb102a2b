// The role's key pair: loaded from its vault at start, wiped when dropped.
#include <sodium.h>

#include <cstdio>
#include <filesystem>

#include "producer_config.hpp"
#include "utils/actor_vault.hpp"
#include "utils/format_tools.hpp"

namespace quorvane::producer {

namespace {
// Zeroes capacity() bytes, not size(), so remnants of a longer earlier value go too; clear() alone
// only resets the length and leaves the characters in memory.
void wipe(std::string &s) noexcept {
    if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
    s.clear();
}
} // namespace

ProducerAuthConfig::~ProducerAuthConfig() { wipe(client_seckey); }

ProducerAuthConfig::ProducerAuthConfig(ProducerAuthConfig &&other) noexcept
    : keyfile(std::move(other.keyfile)), client_pubkey(std::move(other.client_pubkey)),
      client_seckey(std::move(other.client_seckey)) {
    wipe(other.client_seckey); // a short key may have stayed in the inline buffer
}

ProducerAuthConfig &ProducerAuthConfig::operator=(ProducerAuthConfig &&other) noexcept {
    // Without this check a self-move would wipe the key before it is moved.
    if (this != &other) {
        keyfile = std::move(other.keyfile);
        client_pubkey = std::move(other.client_pubkey);
        // Wiped before the assignment, which may free the old buffer without zeroing it.
        wipe(client_seckey);
        client_seckey = std::move(other.client_seckey);
        wipe(other.client_seckey);
    }
    return *this;
}

ProducerAuthConfig &ProducerAuthConfig::operator=(const ProducerAuthConfig &other) {
    if (this != &other) {
        keyfile = other.keyfile;
        client_pubkey = other.client_pubkey;
        // Copying a longer key may reallocate and release the old buffer, so its bytes must be
        // gone first.
        wipe(client_seckey);
        client_seckey = other.client_seckey;
    }
    return *this;
}

bool ProducerAuthConfig::keyfile_missing() const {
    // An empty path means no key file is configured, which is not a missing one, so no warning is
    // printed.
    if (keyfile.empty()) return false;
    // Throws std::filesystem::filesystem_error when the path cannot be examined.
    if (std::filesystem::exists(keyfile)) return false;
    std::fprintf(stderr, "[prod] WARN: auth.keyfile '%s' not found — using an ephemeral CURVE identity\n",
                 format_tools::printable(keyfile).c_str());
    return true;
}

bool ProducerAuthConfig::load_keypair(const std::string &uid, const std::string &password) {
    // The empty test is needed as well: keyfile_missing() returns false for an empty path, and the
    // vault would then be opened with no name.
    if (keyfile.empty() || keyfile_missing()) return false;
    // Opened before any member changes, so a throw here leaves the previous pair in place.
    const utils::ActorVault vault = utils::ActorVault::open(keyfile, uid, password);
    client_pubkey = vault.public_key();
    wipe(client_seckey);
    client_seckey = vault.secret_key();
    std::fprintf(stderr, "[prod] Loaded producer vault from '%s' (pubkey: %.8s...)\n",
                 format_tools::printable(keyfile).c_str(), client_pubkey.c_str());
    return true;
}

} // namespace quorvane::producer
