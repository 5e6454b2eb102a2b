// Actor vault: one role's CURVE key pair and uid in a vault file.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/actor_vault.hpp"
#include "utils/vault/curve_keypair.hpp"
#include "utils/vault/secret_wipe.hpp"
#include "utils/vault_file.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;

// Makes and opens a vault that holds one actor's uid and CURVE key pair as an encrypted JSON
// document. create generates the keys, writes them through vault_write and returns the filled
// object; open reverses this through vault_read, parses the text and checks the key lengths. Scope
// guards wipe the JSON document and the plaintext, and this struct's destructor wipes the stored
// secret key.
struct ActorVaultImpl {
    std::string actor_uid;
    std::string public_key;
    std::string secret_key;

    ~ActorVaultImpl() { detail::wipe_string(secret_key); }
};

namespace {

// The accessors return references, so a moved-from vault, whose pImpl is null, needs a string that
// outlives the call.
const std::string &empty_actor_field() {
    static const std::string empty;
    return empty;
}

// A CURVE key has 32 bytes and Z85 writes 4 bytes as 5 characters: 32 / 4 * 5 = 40, without the
// terminating NUL.
constexpr std::size_t kZ85KeyLength = 40;

} // namespace

ActorVault::ActorVault() : pImpl(std::make_unique<ActorVaultImpl>()) {}
ActorVault::~ActorVault() = default;
ActorVault::ActorVault(ActorVault &&other) noexcept = default;
// The old state's destructor wipes its secret key.
ActorVault &ActorVault::operator=(ActorVault &&other) noexcept = default;

ActorVault ActorVault::create(const fs::path &vault_path, const std::string &actor_uid, const std::string &password) {
    detail::vault_require_sodium();
    ActorVault vault;
    auto keys = detail::make_curve_keypair("ActorVault: zmq_curve_keypair failed");
    vault.pImpl->actor_uid = actor_uid;
    vault.pImpl->public_key = std::move(keys.public_key);
    vault.pImpl->secret_key = std::move(keys.secret_key);

    // A bare file name such as "a.vault" has no parent and skips this step. Folders that already
    // exist are not an error for create_directories.
    if (vault_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(vault_path.parent_path(), ec);
        if (ec) {
            throw std::runtime_error("ActorVault: cannot create parent directory for '" + vault_path.string() +
                                     "': " + ec.message());
        }
    }
    nlohmann::json doc;
    // Declared after doc, so it is destroyed first and wipes the strings while they still exist,
    // also when dump or vault_write throws.
    detail::WipeJsonOnExit wipe_doc(doc);
    doc["actor_uid"] = actor_uid;
    doc["public_key"] = vault.pImpl->public_key;
    doc["secret_key"] = vault.pImpl->secret_key;
    std::string plaintext;
    detail::WipeOnExit wipe_plaintext(plaintext);
    plaintext = doc.dump();
    detail::vault_write(vault_path, plaintext, password, actor_uid);
    return vault;
}

ActorVault ActorVault::open(const fs::path &vault_path, const std::string &actor_uid, const std::string &password) {
    detail::vault_require_sodium();
    // The uid goes into the key derivation, so a uid other than the one used in create fails here
    // as a decryption error.
    std::string plaintext = detail::vault_read(vault_path, password, actor_uid);
    detail::WipeOnExit wipe_plaintext(plaintext);
    nlohmann::json doc;
    detail::WipeJsonOnExit wipe_doc(doc);
    ActorVault vault;
    try {
        doc = parse_json_bounded(plaintext);
        vault.pImpl->actor_uid = doc.at("actor_uid").get<std::string>();
        vault.pImpl->public_key = doc.at("public_key").get<std::string>();
        vault.pImpl->secret_key = doc.at("secret_key").get<std::string>();
    } catch (const nlohmann::json::parse_error &e) {
        // The parser quotes the text it read: here that is the secret.
        throw std::runtime_error("ActorVault: vault payload invalid: " + parse_error_without_text(e));
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(std::string("ActorVault: vault payload invalid: ") + e.what());
    }
    if (vault.pImpl->public_key.size() != kZ85KeyLength || vault.pImpl->secret_key.size() != kZ85KeyLength)
        throw std::runtime_error("ActorVault: vault contains invalid key lengths (expected 40-char Z85)");
    return vault;
}

const std::string &ActorVault::actor_uid() const { return pImpl ? pImpl->actor_uid : empty_actor_field(); }
const std::string &ActorVault::public_key() const { return pImpl ? pImpl->public_key : empty_actor_field(); }
const std::string &ActorVault::secret_key() const { return pImpl ? pImpl->secret_key : empty_actor_field(); }

} // namespace quorvane::utils
