#pragma once
// One role's (actor's) CURVE key pair and uid in a vault file at a path the
// caller names. The held secret key is wiped when the vault is destroyed or
// assigned over. Move-only; a moved-from vault is only fit for destruction or
// assignment.
#include <filesystem>
#include <memory>
#include <string>

#include "utils/export.hpp"

namespace quorvane::utils {

struct ActorVaultImpl;

class QUORVANE_API ActorVault {
public:
    ActorVault();
    ~ActorVault();
    ActorVault(ActorVault &&other) noexcept;
    ActorVault &operator=(ActorVault &&other) noexcept;
    ActorVault(const ActorVault &) = delete;
    ActorVault &operator=(const ActorVault &) = delete;

    // New key pair written to vault_path (missing parent folders are made).
    static ActorVault create(const std::filesystem::path &vault_path, const std::string &actor_uid,
                             const std::string &password);
    // Throws on a wrong password or uid, a bad file, or keys that are not
    // 40 characters long.
    static ActorVault open(const std::filesystem::path &vault_path, const std::string &actor_uid,
                           const std::string &password);

    const std::string &actor_uid() const;
    const std::string &public_key() const;
    const std::string &secret_key() const;

private:
    std::unique_ptr<ActorVaultImpl> pImpl;
};

} // namespace quorvane::utils
