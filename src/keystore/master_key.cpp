/*
 * Makes the master key and keeps it on disk only in sealed form, under a passkey's PRF output, in
 * one JSON record per key slot. Opening it takes two reads of that record: load_prf_salt first
 * gives the salt, with which the passkey can produce the same PRF output again, and
 * unwrap_master_key then decrypts with that output. No state is kept between the calls, and
 * failures come back as error text.
 */
#include "keystore/master_key.hpp"

#include "keystore/records.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/private_read.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace qavix::keystore {

namespace {

constexpr std::size_t kMasterKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kPrfBytes = 32;
constexpr std::size_t kSaltBytes = 32;

}  // namespace

// The base64 text, not the 32 raw bytes, is what save_master_key seals and unwrap_master_key gives
// back; the vault code decodes it before using it as a cipher key.
Secret generate_master_key() {
    Secret key = crypto::random_secret(kMasterKeyBytes);
    return Secret::take(base64_encode(key.bytes(), key.size()));
}

Status save_master_key(KeySlot slot, const Secret& master_key, ByteView prf_output, const Bytes& prf_salt,
                       const std::optional<std::string>& credential_id) {
    // Drawn anew for each save: one passkey and salt give the same PRF output again, and GCM loses
    // its guarantees when a nonce repeats under one key.
    Bytes nonce = crypto::random_bytes(kNonceBytes);
    // The PRF output is itself the AES-256 key, so another length is refused here, before the file
    // on disk is touched.
    if (prf_output.size() != kPrfBytes) return Err("AES-GCM init failed: Invalid Length");
    auto sealed = crypto::aes256_gcm_encrypt(prf_output, nonce, master_key.span());
    if (!sealed) return Err("AES-GCM encrypt failed: " + sealed.error());

    MasterKeyFile record;
    record.version = 2;
    // Salt and nonce are stored unencrypted because both are needed before the key can be
    // unwrapped. The salt has to be 32 bytes: load_prf_salt refuses a record with another length.
    record.salt = base64_encode(prf_salt);
    record.nonce = base64_encode(nonce);
    record.ciphertext = base64_encode(*sealed);
    record.auth_method = AuthMethod::WebAuthnPrf;
    record.webauthn_credential_id = credential_id;
    std::string text = to_pretty_json(record);

    const auto path = master_key_path(slot);
    if (auto s = create_private_dirs(path.parent_path()); !s)
        return Err("Failed to create config directory: " + s.error());
    // Written through a temporary file and a rename: a crash or a full disk
    // never leaves the only wrapped copy of the key half-written.
    if (auto s = write_file_atomic(path, text); !s) return Err("Failed to write master key file: " + s.error());
    log::get("qavix_daemon::keystore")->info("Master key saved (WebAuthn PRF + AES-256-GCM protected)");
    return {};
}

Result<Secret> unwrap_master_key(KeySlot slot, ByteView prf_output) {
    auto text = read_private_text_file(master_key_path(slot));
    if (!text) return Err("Failed to read master key file: " + text.error() + ". Run 'qavix setup' first.");
    auto record = parse_master_key_file(*text);
    if (!record) return Err("Invalid master key file: " + record.error());
    // An Argon2id record parses well but is not sealed under a PRF output, so it gets an error of
    // its own instead of failing as a wrong passkey.
    if (record->auth_method != AuthMethod::WebAuthnPrf)
        return Err("Master key file uses a different auth method (expected WebAuthnPrf)");
    auto nonce = base64_decode(record->nonce);
    if (!nonce) return Err("Invalid nonce: " + nonce.error());
    auto ciphertext = base64_decode(record->ciphertext);
    if (!ciphertext) return Err("Invalid ciphertext: " + ciphertext.error());
    if (prf_output.size() != kPrfBytes) return Err("AES-GCM init failed: Invalid Length");
    if (nonce->size() != kNonceBytes)
        return Err("Invalid nonce length: expected 12 bytes, got " + std::to_string(nonce->size()));
    // GCM verifies its tag while decrypting, so a wrong PRF output and an altered nonce or
    // ciphertext end in the same error.
    auto plain = crypto::aes256_gcm_decrypt(prf_output, *nonce, *ciphertext);
    if (!plain) return Err("WebAuthn authentication failed (wrong PRF output)");
    if (auto bad = utf8_error(*plain)) return Err("Decrypted master key is not valid UTF-8: " + *bad);
    return plain;
}

// Needs no passkey, as the salt is not encrypted; the auth method is left for unwrap_master_key to
// check.
Result<Bytes> load_prf_salt(KeySlot slot) {
    auto text = read_private_text_file(master_key_path(slot));
    if (!text) return Err("Failed to read master key file: " + text.error());
    auto record = parse_master_key_file(*text);
    if (!record) return Err("Invalid master key file: " + record.error());
    auto salt = base64_decode(record->salt);
    if (!salt) return Err("Invalid salt: " + salt.error());
    if (salt->size() != kSaltBytes) return Err("PRF salt must be 32 bytes, got " + std::to_string(salt->size()));
    return salt;
}

}  // namespace qavix::keystore
