// Hub vault: the broker's CURVE key pair and the admin token in hub.vault,
// and the published public key in hub.pubkey.
#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/hub_vault.hpp"
#include "utils/platform/replace_file.hpp"
#include "utils/vault/curve_keypair.hpp"
#include "utils/vault/secret_wipe.hpp"
#include "utils/vault_file.hpp"
#include "utils/bounded_json.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;
using detail::wipe_string;

// Keeps a hub's broker key pair and admin token in an encrypted hub.vault and publishes the public
// key separately as plain text. create generates the values, arranges them as JSON under "admin"
// and "broker" and writes them through vault_write; open reads the same layout back, so the key
// names in both must match. Publishing is a separate step that neither of them takes. The
// accessors serve the values from memory.
struct HubVaultImpl {
    std::string broker_curve_secret_key;
    std::string broker_curve_public_key;
    std::string admin_token;

    // The public key is left out because it is meant to be published.
    ~HubVaultImpl() {
        wipe_string(broker_curve_secret_key);
        wipe_string(admin_token);
    }
};

namespace {

// Returned by the accessors when pImpl is null after a move; it is static, so the reference stays
// valid.
const std::string &empty_hub_field() {
    static const std::string empty;
    return empty;
}

std::string make_admin_token() {
    // 32 random bytes become 64 hex digits and sodium_bin2hex adds a NUL, hence the 65-byte
    // buffer. Both buffers are wiped: raw here, hex inside take_secret.
    unsigned char raw[32];
    char hex[65];
    randombytes_buf(raw, sizeof raw);
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    return detail::take_secret(hex, 64, sizeof hex);
}

fs::path hub_vault_path(const fs::path &hub_dir) { return hub_dir / "hub.vault"; }

} // namespace

HubVault::HubVault() : pImpl(std::make_unique<HubVaultImpl>()) {}
HubVault::~HubVault() = default;
HubVault::HubVault(HubVault &&other) noexcept = default;
// The old state's destructor wipes its secrets.
HubVault &HubVault::operator=(HubVault &&other) noexcept = default;

HubVault HubVault::create(const fs::path &hub_dir, const std::string &hub_uid, const std::string &password) {
    detail::vault_require_sodium();
    HubVault vault;
    auto keys = detail::make_curve_keypair("HubVault: zmq_curve_keypair failed");
    vault.pImpl->broker_curve_public_key = std::move(keys.public_key);
    vault.pImpl->broker_curve_secret_key = std::move(keys.secret_key);
    vault.pImpl->admin_token = make_admin_token();

    nlohmann::json doc;
    // Each guard stands below the object it refers to: locals are destroyed in reverse order, so
    // the wipe runs before the document or string is freed.
    detail::WipeJsonOnExit wipe_doc(doc);
    doc["admin"]["token"] = vault.pImpl->admin_token;
    doc["broker"]["curve_secret_key"] = vault.pImpl->broker_curve_secret_key;
    doc["broker"]["curve_public_key"] = vault.pImpl->broker_curve_public_key;
    std::string plaintext;
    detail::WipeOnExit wipe_plaintext(plaintext);
    plaintext = doc.dump();
    detail::vault_write(hub_vault_path(hub_dir), plaintext, password, hub_uid);
    return vault;
}

HubVault HubVault::open(const fs::path &hub_dir, const std::string &hub_uid, const std::string &password) {
    detail::vault_require_sodium();
    std::string plaintext = detail::vault_read(hub_vault_path(hub_dir), password, hub_uid);
    detail::WipeOnExit wipe_plaintext(plaintext);
    nlohmann::json doc;
    detail::WipeJsonOnExit wipe_doc(doc);
    HubVault vault;
    try {
        doc = parse_json_bounded(plaintext);
        vault.pImpl->broker_curve_secret_key = doc.at("broker").at("curve_secret_key").get<std::string>();
        vault.pImpl->broker_curve_public_key = doc.at("broker").at("curve_public_key").get<std::string>();
        vault.pImpl->admin_token = doc.at("admin").at("token").get<std::string>();
    } catch (const nlohmann::json::parse_error &e) {
        // The parser quotes the text it read: here that is the secret.
        throw std::runtime_error("HubVault: vault payload invalid: " + parse_error_without_text(e));
    } catch (const nlohmann::json::exception &e) {
        // Missing keys and wrong types end up here. Those messages name the key or the type rather
        // than the stored value, so e.what() can be passed on.
        throw std::runtime_error(std::string("HubVault: vault payload invalid: ") + e.what());
    }
    return vault;
}

void HubVault::publish_public_key(const fs::path &hub_dir) const {
    publish_public_key(hub_dir, broker_curve_public_key());
}

void HubVault::publish_public_key(const fs::path &hub_dir, const std::string &public_key) {
    const fs::path path = hub_dir / "hub.pubkey";
    // Mode 0644 lets other users read the key, in contrast to the 0600 that vault_write asks for.
    const platform::ReplaceResult written = platform::replace_file(path, public_key, 0644);
    if (written.ok()) return;
    if (written.not_started()) throw std::runtime_error("HubVault: cannot write hub.pubkey: " + path.string());
    // Only this branch adds the system's error text, taken from written.error.
    throw std::runtime_error("HubVault: write failed: " + path.string() + ": " + std::strerror(written.error));
}

const std::string &HubVault::broker_curve_secret_key() const {
    return pImpl ? pImpl->broker_curve_secret_key : empty_hub_field();
}
const std::string &HubVault::broker_curve_public_key() const {
    return pImpl ? pImpl->broker_curve_public_key : empty_hub_field();
}
const std::string &HubVault::admin_token() const { return pImpl ? pImpl->admin_token : empty_hub_field(); }

} // namespace quorvane::utils
