#include "keystore/vault.hpp"

#include <filesystem>
#include <locale>
#include <optional>
#include <string_view>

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

}  // namespace

SecretMap parse_vault_plaintext(std::string_view text) {
    if (auto map = parse_string_map(text)) return std::move(map).value();
    return parse_lines(text);
}

Status save_secrets(const SecretMap& secrets, const Secret& master_key) {
    auto key = decode_master_key(master_key);
    if (!key) return Err(key.error());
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
    EncryptedEnv env;
    env.data = base64_encode(blob);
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
    const ByteView iv = ByteView(*blob).first(kIvBytes);
    const ByteView ciphertext = ByteView(*blob).subspan(kIvBytes);
    auto plain = ciphertext.size() % kBlockBytes == 0 ? crypto::aes256_cbc_decrypt(key->span(), iv, ciphertext)
                                                       : Result<Secret>(Err("UnpadError"));
    if (!plain) return Err("Decryption failed: " + plain.error());
    if (auto bad = utf8_error(*plain)) return Err("Decrypted data is not valid UTF-8: " + *bad);
    return parse_vault_plaintext(*plain);
}

Status reset_vault(const Secret& master_key) {
    // The empty vault replaces the old file in one rename; the old file is
    // never deleted first, so a failed write leaves it where it was.
    if (auto s = save_secrets({}, master_key); !s) return s;
    logger()->info("Reset encrypted env to empty store");
    return {};
}

}  // namespace qavix::keystore
