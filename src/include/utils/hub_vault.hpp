#pragma once
// A hub's secrets in "hub.vault" of its hub directory: the broker's CURVE key
// pair (Z85, 40 characters each) and the admin token (64 lower-case hex
// characters). Keys and token are made at run time; the held secret key and
// token are wiped when the vault is destroyed or assigned over. Move-only; a
// moved-from vault is only fit for destruction or assignment.
#include <filesystem>
#include <memory>
#include <string>

#include "utils/export.hpp"

namespace quorvane::utils {

struct HubVaultImpl;

class QUORVANE_API HubVault {
public:
    HubVault();
    ~HubVault();
    HubVault(HubVault &&other) noexcept;
    HubVault &operator=(HubVault &&other) noexcept;
    HubVault(const HubVault &) = delete;
    HubVault &operator=(const HubVault &) = delete;

    // New key pair and token, written to hub_dir/"hub.vault" (hub_dir must
    // exist). Does not publish the public key.
    static HubVault create(const std::filesystem::path &hub_dir, const std::string &hub_uid,
                           const std::string &password);
    static HubVault open(const std::filesystem::path &hub_dir, const std::string &hub_uid,
                         const std::string &password);
    // Replaces hub_dir/"hub.pubkey" atomically with the 40 key characters,
    // no line end, mode 0644.
    void publish_public_key(const std::filesystem::path &hub_dir) const;
    // The same file with a key held elsewhere (a hub running without a vault
    // publishes its broker's key, or an empty file for plain TCP): the only
    // writer of "hub.pubkey". Throws std::runtime_error as above.
    static void publish_public_key(const std::filesystem::path &hub_dir, const std::string &public_key);

    const std::string &broker_curve_secret_key() const;
    const std::string &broker_curve_public_key() const;
    const std::string &admin_token() const;

private:
    std::unique_ptr<HubVaultImpl> pImpl;
};

} // namespace quorvane::utils
