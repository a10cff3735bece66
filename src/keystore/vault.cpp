#include "keystore/vault.hpp"

#include <algorithm>
#include <filesystem>
#include <locale>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "keystore/paths.hpp"
#include "keystore/records.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/private_read.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace qavix::keystore {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;
constexpr std::size_t kBlockBytes = 16;

std::shared_ptr<spdlog::logger> logger() { return log::get("qavix_daemon::keystore"); }

Result<Secret> decode_master_key(const Secret& master_key) {
    auto key = base64_decode(master_key);
    if (!key) return Err("Invalid master key base64: " + key.error());
    Secret bytes = Secret::take(*key);
    if (bytes.size() != kKeyBytes) return Err("Master key must be 32 bytes, got " + std::to_string(bytes.size()));
    return bytes;
}

// Letters and digits of any script count in names of the line format.
bool is_name_char(char32_t c) {
    if (c == U'_') return true;
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    static const std::optional<std::locale> unicode = []() -> std::optional<std::locale> {
        try {
            return std::locale("C.UTF-8");
        } catch (...) {
            return std::nullopt;
        }
    }();
    if (!unicode || sizeof(wchar_t) < 4) return false;
    return std::isalnum(static_cast<wchar_t>(c), *unicode);
}

bool is_valid_name(std::string_view name) {
    if (name.empty()) return false;
    std::size_t i = 0;
    while (i < name.size()) {
        auto b = static_cast<unsigned char>(name[i]);
        std::size_t w = b < 0x80 ? 1 : b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        if (i + w > name.size()) return false;
        char32_t c = w == 1 ? b : (b & (0x7f >> w));
        for (std::size_t k = 1; k < w; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3f);
        if (!is_name_char(c)) return false;
        i += w;
    }
    return true;
}

SecretMap parse_lines(std::string_view text) {
    SecretMap out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_whitespace(line);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim_whitespace(line.substr(0, eq));
        if (!is_valid_name(name)) continue;
        out[std::string(name)] = Secret(line.substr(eq + 1));
    }
    return out;
}

// The vault's MAC key, and the master key's public name (which tells a
// vault written under another key from a changed one); both derived from the
// master key, under names of their own.
struct VaultKeys {
    Secret mac_key;
    std::string key_id;
};

constexpr std::string_view kMacKeyInfo = "qavix vault mac key v1";
constexpr std::string_view kKeyIdInfo = "qavix vault key id v1";
constexpr std::size_t kMacBytes = 32;
constexpr std::size_t kKeyIdBytes = 16;
// Master keys remembered as having written a vault with a MAC.
constexpr std::size_t kRememberedKeys = 8;
constexpr std::size_t kMaxIntegrityFileBytes = 4096;

Result<VaultKeys> derive_vault_keys(const Secret& key) {
    auto mac_key = crypto::hkdf_sha256(key.span(), {}, kMacKeyInfo, kMacBytes);
    if (!mac_key) return Err("Key derivation failed: " + mac_key.error());
    auto id = crypto::hkdf_sha256(key.span(), {}, kKeyIdInfo, kKeyIdBytes);
    if (!id) return Err("Key derivation failed: " + id.error());
    return VaultKeys{std::move(mac_key).value(), hex_encode(Bytes(id->bytes(), id->bytes() + id->size()))};
}

// After a load refused the vault as changed, no write goes over it until a
// load succeeds (a copy was put back) or a new vault replaces it.
std::mutex refusal_mutex;
std::optional<std::string> refusal;

const char* const kWayBack =
    " It was left as it is, and no change is written over it: put back a copy of it you kept and unlock "
    "again, or read what it holds with the backup key (README, 'Setting up again') and start a new vault "
    "with 'qavix setup'.";

// Notes the refusal and gives its message, which says the way back.
std::string refuse(std::string why, std::string_view more = {}) {
    why += kWayBack;
    why += more;
    logger()->error("{}", why);
    std::lock_guard lock(refusal_mutex);
    refusal = why;
    return why;
}

void clear_refusal() {
    std::lock_guard lock(refusal_mutex);
    refusal.reset();
}

// D/vault-integrity.state: the ids of the master keys that wrote a vault with
// a MAC, newest first. A vault under one of them without its MAC has had it
// taken off. Missing: none.
Result<std::vector<std::string>> checked_keys() {
    const auto path = vault_integrity_path();
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::vector<std::string>{};
    auto text = read_private_text_file(path, kMaxIntegrityFileBytes);
    if (!text) return Err(text.error());
    std::vector<std::string> ids;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = trim_whitespace(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.size() == 2 * kKeyIdBytes && line.find_first_not_of("0123456789abcdef") == std::string_view::npos)
            ids.emplace_back(line);
    }
    return ids;
}

// Best effort: the vault is written already, and a missing entry only leaves
// the check's removal unnoticed until the next write.
void note_checked_key(const std::string& key_id) {
    auto ids = checked_keys();
    if (!ids) {
        logger()->warn("Cannot note the vault's integrity check: {}", ids.error());
        return;
    }
    if (!ids->empty() && ids->front() == key_id) return;
    std::erase(*ids, key_id);
    ids->insert(ids->begin(), key_id);
    if (ids->size() > kRememberedKeys) ids->resize(kRememberedKeys);
    std::string text =
        "# The master keys (by a name derived from each) whose vault carries an integrity check, newest first.\n"
        "# A vault under one of them that comes without its check is refused.\n";
    for (const auto& id : *ids) text += id + "\n";
    if (auto s = write_file_atomic(vault_integrity_path(), text); !s)
        logger()->warn("Cannot note the vault's integrity check in {}: {}", vault_integrity_path().string(), s.error());
}

// The MAC, before anything is decrypted; a vault without one is accepted
// unless its key wrote it with one.
Status check_integrity(const EncryptedEnv& env, const Bytes& blob, const VaultKeys& keys) {
    const auto path = vault_file_path().string();
    if (env.mac) {
        if (env.key_id && !crypto::constant_time_equal(*env.key_id, keys.key_id))
            return Err("Decryption failed: the vault was written under another master key");
        auto want = crypto::hmac_sha256(keys.mac_key.span(), blob);
        if (!want) return Err("Decryption failed: " + want.error());
        auto have = base64_decode(*env.mac);
        const auto as_text = [](const Bytes& b) {
            return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        };
        if (!have || !crypto::constant_time_equal(as_text(*have), as_text(*want)))
            return Err(refuse("The vault file " + path +
                              " failed its integrity check: it was changed or damaged since it was written."));
        return {};
    }
    auto ids = checked_keys();
    if (!ids)
        return Err("Cannot tell whether the vault must carry an integrity check: " + ids.error());
    if (std::find(ids->begin(), ids->end(), keys.key_id) != ids->end())
        return Err(refuse("The vault file " + path +
                              " has lost its integrity check, which vaults under this master key carry: it was "
                              "changed since it was written.",
                          " A copy from before integrity checks that you put back yourself is read once you "
                          "delete " + vault_integrity_path().string() + "."));
    return {};
}

}  // namespace

SecretMap parse_vault_plaintext(std::string_view text) {
    if (auto map = parse_string_map(text)) return std::move(map).value();
    return parse_lines(text);
}

Status save_secrets(const SecretMap& secrets, const Secret& master_key) {
    if (auto why = write_refusal()) return Err("No change was saved. " + *why);
    auto key = decode_master_key(master_key);
    if (!key) return Err(key.error());
    auto keys = derive_vault_keys(*key);
    if (!keys) return Err(keys.error());
    json::Value plain_tree = json::Value::from_map(secrets);
    std::string compact;
    compact.reserve(json::compact_size(plain_tree));  // never regrown: no stale copies
    json::append_compact(compact, plain_tree);
    Secret plaintext = Secret::take(compact);
    Bytes iv = crypto::random_bytes(kIvBytes);
    auto sealed = crypto::aes256_cbc_encrypt(key->span(), iv, plaintext.span());
    if (!sealed) return Err("Encryption failed: " + sealed.error());

    Bytes blob = iv;
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    auto mac = crypto::hmac_sha256(keys->mac_key.span(), blob);
    if (!mac) return Err("Encryption failed: " + mac.error());
    EncryptedEnv env;
    env.data = base64_encode(blob);
    env.mac = base64_encode(*mac);
    env.key_id = keys->key_id;
    std::string text = to_compact_json(env);

    const auto path = vault_file_path();
    if (text.size() > kMaxVaultWriteBytes) {
        return Err("The vault would grow to " + std::to_string(text.size()) + " bytes, more than the " +
                   std::to_string(kMaxVaultWriteBytes) + " it may hold; nothing was changed. Remove secrets or " +
                   "store large values in files instead");
    }
    if (auto s = create_private_dirs(path.parent_path()); !s)
        return Err("Failed to create vault directory: " + s.error());
    // Temporary file and rename: an interrupted write leaves the previous
    // vault in place instead of a truncated one.
    if (auto s = write_file_atomic(path, text); !s) return Err("Failed to write secrets file: " + s.error());
    note_checked_key(keys->key_id);
    logger()->info("Persisted secrets to disk");
    return {};
}

Result<SecretMap> load_secrets(const Secret& master_key) {
    const auto path = vault_file_path();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kMaxVaultReadBytes) {
        return Err("Failed to read secrets file: " + path.string() + " is " + std::to_string(size) +
                   " bytes, more than the " + std::to_string(kMaxVaultReadBytes) +
                   " this version reads. Move it aside to start with an empty vault (its secrets stay in it, " +
                   "for a version that reads it)");
    }
    auto text = read_private_text_file(path, kMaxVaultReadBytes);
    if (!text) return Err("Failed to read secrets file: " + text.error());
    auto env = parse_encrypted_env(trim_whitespace(*text));
    if (!env) return Err("Invalid env JSON: " + env.error());
    auto key = decode_master_key(master_key);
    if (!key) return Err(key.error());
    auto blob = base64_decode(env->data);
    if (!blob) return Err("Invalid encrypted data base64: " + blob.error());
    if (blob->size() <= kIvBytes) return Err("Encrypted data too short (need at least IV + 1 block)");
    auto keys = derive_vault_keys(*key);
    if (!keys) return Err(keys.error());
    // Checked before anything is decrypted.
    if (auto checked = check_integrity(*env, *blob, *keys); !checked) return Err(checked.error());

    const ByteView iv = ByteView(*blob).first(kIvBytes);
    const ByteView ciphertext = ByteView(*blob).subspan(kIvBytes);
    auto plain = ciphertext.size() % kBlockBytes == 0 ? crypto::aes256_cbc_decrypt(key->span(), iv, ciphertext)
                                                       : Result<Secret>(Err("UnpadError"));
    if (!plain) return Err("Decryption failed: " + plain.error());
    if (auto bad = utf8_error(*plain)) return Err("Decrypted data is not valid UTF-8: " + *bad);
    SecretMap secrets = parse_vault_plaintext(*plain);
    // Text that is neither JSON nor holds a single NAME=VALUE line is a
    // damaged vault, not an empty one: taken for empty, the next change
    // would write the loss for good.
    if (secrets.empty() && !trim_whitespace(plain->view()).empty() && !parse_string_map(plain->view()))
        return Err(refuse("The vault file " + path.string() +
                          " decrypted to text that holds no secret: it was changed or damaged since it was "
                          "written."));
    clear_refusal();
    return secrets;
}

Status reset_vault(const Secret& master_key) {
    // A vault that was refused is only ever replaced once the caller moved
    // it aside (a new setup does); otherwise it stays as it is.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(vault_file_path(), ec))) clear_refusal();
    // The empty vault replaces the old file in one rename; the old file is
    // never deleted first, so a failed write leaves it where it was.
    if (auto s = save_secrets({}, master_key); !s) return s;
    logger()->info("Reset encrypted env to empty store");
    return {};
}

std::optional<std::string> write_refusal() {
    std::lock_guard lock(refusal_mutex);
    return refusal;
}

}  // namespace qavix::keystore
